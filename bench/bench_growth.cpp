// Growth: the cost of each request kind of a fixed mix (lifecycle requests
// and the migration road's, answered or refused) with the state database
// pre-filled to 10^4, 10^5 and 10^6 rows in `operations`,
// `operation_attempts` and `observations`, against the empty database, and the
// query plan of every statement the mix runs, naming those that scan a whole
// table. Needs root (the instant Podman stand-in is bound in a private mount
// namespace).
//
//   bench_growth [ROUNDS] [LARGEST]     (default 100 rounds, sizes up to 1000000)
#include "support.h"

#include "api/handle.h"
#include "common/sqlite.h"
#include "host/podman.h"
#include "journal/operation.h"
#include "journal/request_identity.h"
#include "store/schema.h"
#include "store/state.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace zandrel;
using namespace zandrel::bench;

namespace {

const std::string kImage = "sha256:" + std::string(64, 'a');
constexpr std::uint64_t kOwned = 1ull << 40;  // the universe the mix starts again and again

json create_request(const std::string& op, std::uint64_t u) {
  return json{{"operation", "create"},        {"operation_id", op}, {"universe_uuid", universe(u)},
              {"authorization_ref", "bench"}, {"image", kImage},    {"command", {"/bin/sleep", "1000"}}};
}
json start_request(const std::string& op, std::uint64_t u) {
  return json{{"operation", "start"},
              {"operation_id", op},
              {"universe_uuid", universe(u)},
              {"authorization_ref", "bench"},
              {"observe_seconds", 0}};
}

// The request kinds of the mix; `n` numbers fresh operation IDs.
struct Kind {
  const char* name;
  bool succeeds;
  json (*make)(std::uint64_t n);
};
const Kind kMix[] = {
    {"identity", true,
     [](std::uint64_t) {
       return json{{"operation", "identity"}};
     }},
    {"observations", true,
     [](std::uint64_t) {
       return json{{"operation", "observations"}};
     }},
    {"refused (ID reused)", false, [](std::uint64_t n) { return start_request("setup", n); }},
    {"replay of verified", true, [](std::uint64_t) { return create_request("setup", kOwned); }},
    {"start (owned)", true, [](std::uint64_t n) { return start_request(operation_id("start", n), kOwned); }},
    {"create (new)", true, [](std::uint64_t n) { return create_request(operation_id("create", n), (1ull << 41) + n); }},
    {"migration_status", true, [](std::uint64_t) { return road_request("migration_status", "", kOwned); }},
    {"source preflight", false,
     [](std::uint64_t n) { return road_request("migration_preflight", operation_id("preflight", n), kOwned); }},
    {"authorize (refused)", false,
     [](std::uint64_t n) { return road_request("migration_authorize_transfer", operation_id("auth", n), kOwned); }},
    {"release (refused)", false,
     [](std::uint64_t n) { return road_request("migration_release", operation_id("release", n), kOwned); }},
    {"destination preflight", false,
     [](std::uint64_t n) { return road_request("migration_destination_preflight", operation_id("dpre", n), kOwned); }},
    {"restore abort (refused)", false,
     [](std::uint64_t n) { return road_request("migration_restore_abort", operation_id("abort", n), kOwned); }},
    {"collection plan", true,
     [](std::uint64_t n) { return road_request("garbage_collect_plan", operation_id("plan", n), kOwned); }},
};

// Rows shaped like the journal's and the log's own, `rows` in each table.
Status prefill(const db::Connection& db, std::uint64_t rows) {
  ZANDREL_ASSIGN(auto tx, db::Transaction::begin(db));
  ZANDREL_ASSIGN(auto op, db::Statement::prepare(db, "INSERT INTO operations VALUES(?1,?2,?3,?4)"));
  ZANDREL_ASSIGN(auto attempt,
                 db::Statement::prepare(db,
                                        "INSERT INTO operation_attempts(operation_id,started_at,finished_at,outcome,"
                                        "detail) VALUES(?1,?2,?3,?4,?5)"));
  ZANDREL_ASSIGN(auto log,
                 db::Statement::prepare(db, "INSERT INTO observations(observed_at,operation,result) VALUES(?1,?2,?3)"));
  const std::string failure = R"({"details":null,"error":"Universe is not present"})";
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::string id = operation_id("fill", i);
    ZANDREL_ASSIGN(std::string request, journal::request_identity(start_request(id, i)));
    const bool verified = i % 2 == 0;
    const std::string result =
        verified ? R"({"container_id":")" + std::string(64, 'c') + R"(","status":"verified"})" : failure;
    ZANDREL_TRY(op.reset());
    ZANDREL_TRY(op.bind_all(id, request, verified ? "verified" : "failed", result).run());
    ZANDREL_TRY(attempt.reset());
    ZANDREL_TRY(attempt
                    .bind_all(id, std::int64_t{1700000000}, std::int64_t{1700000001}, verified ? "verified" : "failed",
                              verified ? std::optional<std::string>() : std::optional<std::string>(failure))
                    .run());
    ZANDREL_TRY(log.reset());
    ZANDREL_TRY(
        log.bind_all(
               std::int64_t{1700000000}, "identity",
               R"({"data":{"host_uuid":"0f0e0d0c-0b0a-4908-8706-050403020100"},"observed_at":1700000000,"ok":true})")
            .run());
  }
  return tx.commit();
}

// Every data statement `handle` runs for one round of the mix, traced in
// this process on a small state.
std::set<std::string> statements_of_the_mix(const std::string& dir) {
  static std::set<std::string> seen;
  auto opened = store::open_state(dir + "/state");
  if (!opened) {
    std::fprintf(stderr, "bench_growth: %s\n", opened.error().message.c_str());
    std::exit(1);
  }
  const store::State& state = *opened;
  const db::Connection& db = state.db;
  const host::Podman podman(state.layout.podman_tmp());
  const journal::Context ctx{db, state.layout, podman};
  (void)prefill(db, 1);
  sqlite3_trace_v2(
      db.raw(), SQLITE_TRACE_STMT,
      [](unsigned, void*, void* p, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (sql) seen.insert(sql);
        return 0;
      },
      nullptr);
  json setup = api::handle(ctx, create_request("setup", kOwned));
  if (setup["ok"] != true) std::fprintf(stderr, "bench_growth: setup create failed: %s\n", setup.dump().c_str());
  for (const Kind& kind : kMix) {
    json reply = api::handle(ctx, kind.make(1));
    if (kind.succeeds && reply["ok"] != true)
      std::fprintf(stderr, "bench_growth: %s failed: %s\n", kind.name, reply.dump().c_str());
  }
  sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);

  std::set<std::string> data;
  for (const std::string& sql : seen)
    for (const char* verb : {"SELECT", "INSERT", "UPDATE", "DELETE"})
      if (sql.rfind(verb, 0) == 0) data.insert(sql);
  return data;
}

void print_plans(const std::string& dir) {
  std::set<std::string> statements = statements_of_the_mix(dir);
  auto db = db::Connection::open(dir + "/state/state.sqlite");
  std::printf("query plans of the %zu data statements the mix runs; whole-table scans:\n", statements.size());
  int scans = 0;
  for (const std::string& sql : statements) {
    auto plan = db::Statement::prepare(*db, "EXPLAIN QUERY PLAN " + sql);
    if (!plan) continue;
    while (*plan->step()) {
      const std::string detail = *plan->text(3);
      // A step on a table without " USING " reads it row by row ("SEARCH t"
      // is shown for a MIN/MAX aggregate without an index); "SCAN t USING
      // INDEX" walks an index. A rowid walk with LIMIT stops early: its cost
      // is in the figures below.
      const bool table_step = detail.rfind("SCAN ", 0) == 0 || detail.rfind("SEARCH ", 0) == 0;
      if (table_step && detail.find(" USING ") == std::string::npos && detail != "SCAN CONSTANT ROW") {
        std::printf("  %-28s %s\n", detail.c_str(), sql.c_str());
        ++scans;
      }
    }
  }
  if (!scans) std::printf("  none\n");
}

// The statements that take longer than a millisecond in one more round of
// the mix, run in this process on the largest state once the daemon is gone.
void print_slow_statements(const std::string& dir, std::uint64_t n) {
  static std::map<std::string, std::pair<int, double>> slow;  // calls, milliseconds
  auto opened = store::open_state(dir + "/state");
  if (!opened) return;
  const store::State& state = *opened;
  const db::Connection& db = state.db;
  const host::Podman podman(state.layout.podman_tmp());
  const journal::Context ctx{db, state.layout, podman};
  ::setenv("ZANDREL_STANDIN_DIR", (dir + "/store").c_str(), 1);
  sqlite3_trace_v2(
      db.raw(), SQLITE_TRACE_PROFILE,
      [](unsigned, void*, void* p, void* x) {
        const double ms = *static_cast<sqlite3_int64*>(x) / 1e6;
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (sql && ms > 1) {
          auto& [calls, total] = slow[sql];
          ++calls;
          total += ms;
        }
        return 0;
      },
      nullptr);
  for (const Kind& kind : kMix) (void)api::handle(ctx, kind.make(n));
  sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
  std::printf("statements over 1 ms in one round of the mix at the largest size:\n");
  for (const auto& [sql, figures] : slow)
    std::printf("  %8.1f ms in %d call(s)  %s\n", figures.second, figures.first, sql.c_str());
  if (slow.empty()) std::printf("  none\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::uint64_t largest = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  if (auto s = enter_standin_namespace(BENCH_STANDIN_PATH); !s) {
    std::fprintf(stderr, "bench_growth: %s\n", s.error().message.c_str());
    return 1;
  }
  {
    const std::string dir = temp_dir("plans");
    std::filesystem::create_directories(dir + "/store");
    ::setenv("ZANDREL_STANDIN_DIR", (dir + "/store").c_str(), 1);
    print_plans(dir);
  }

  std::vector<std::uint64_t> sizes{0};
  for (std::uint64_t s = 10000; s <= largest; s *= 10) sizes.push_back(s);
  std::map<std::uint64_t, std::vector<double>> micros;  // per size, per kind
  for (std::uint64_t size : sizes) {
    const std::string dir = temp_dir("growth");
    {
      auto daemon = daemon_on_filled_state(ZANDRELD_PATH, "bench_growth", dir,
                                           [&](const db::Connection& db) { return prefill(db, size); });
      request(daemon->socket(), create_request("setup", kOwned));
      for (const Kind& kind : kMix) {
        request(daemon->socket(), kind.make(0), kind.succeeds);  // warm-up
        const auto start = std::chrono::steady_clock::now();
        for (int r = 1; r <= rounds; ++r) request(daemon->socket(), kind.make(r), kind.succeeds);
        micros[size].push_back(seconds_since(start) * 1e6 / rounds);
      }
    }
    if (size == sizes.back()) print_slow_statements(dir, rounds + 1);
    std::filesystem::remove_all(dir);
  }

  std::printf("\nper-request cost by database size (microseconds, mean of %d requests)\n", rounds);
  std::printf("  %-22s", "rows in each table");
  for (std::uint64_t size : sizes) std::printf(" %10llu", static_cast<unsigned long long>(size));
  std::printf("   largest/empty\n");
  for (std::size_t k = 0; k < std::size(kMix); ++k) {
    std::printf("  %-22s", kMix[k].name);
    for (std::uint64_t size : sizes) std::printf(" %10.0f", micros[size][k]);
    std::printf("   %.2f\n", micros[sizes.back()][k] / micros[0][k]);
  }
  return 0;
}
