// Load on the one-at-a-time server: 10,000 requests from 8 concurrent
// clients. Every request is answered exactly once, every one is logged once,
// none is lost. The throughput is printed, never judged.

#include "common/json.h"
#include "common/sqlite.h"
#include "fixture/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zandrel {
namespace {

using testhost::Host;

constexpr int kClients = 8;
constexpr int kPerClient = 1250;

// Every fourth request is an `identity`; the others carry an operation name
// of their own, refused as unsupported, so the log shows each exactly once.
std::string unique_name(int client, int n) { return "load-" + std::to_string(client) + "-" + std::to_string(n); }
bool is_identity(int n) { return n % 4 == 0; }

TEST(Load, EveryRequestOfEightClientsIsAnsweredAndLoggedExactlyOnce) {
  if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
  Host host(testhost::HostOptions::named("load"));
  ASSERT_TRUE(host.ok()) << host.setup_error();
  ASSERT_TRUE(host.start()) << host.stderr_text();
  const std::string host_uuid = host.request({{"operation", "identity"}})["data"]["host_uuid"];

  std::vector<std::vector<std::string>> problems(kClients);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int n = 0; n < kPerClient; ++n) {
        const json req = is_identity(n) ? json{{"operation", "identity"}} : json{{"operation", unique_name(c, n)}};
        const std::string raw = host.send_raw(dump_compact(req) + "\n");
        auto reply = raw.size() > 1 && raw.find('\n') == raw.size() - 1 ? parse_json(raw.substr(0, raw.size() - 1))
                                                                        : Result<json>(error("not one line"));
        const bool as_expected =
            reply && (is_identity(n) ? (*reply)["ok"] == true && (*reply)["data"]["host_uuid"] == host_uuid
                                     : (*reply)["error"] == "Unsupported operation");
        if (!as_expected) problems[c].push_back(unique_name(c, n) + ": " + raw);
      }
    });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int total = kClients * kPerClient;
  std::cout << "[ load ] " << total << " requests from " << kClients << " clients in " << seconds
            << " s: " << static_cast<int>(total / seconds) << " requests/s\n";
  for (const auto& p : problems) EXPECT_TRUE(p.empty()) << p.size() << " bad replies, first: " << p.front();
  EXPECT_TRUE(host.running()) << host.stderr_text();

  auto db = db::Connection::open((host.state_dir() / "state.sqlite").string());
  ASSERT_TRUE(db.ok());
  std::map<std::string, int> logged;
  auto stmt = db::Statement::prepare(*db, "SELECT operation FROM observations");
  ASSERT_TRUE(stmt.ok());
  while (*stmt->step()) ++logged[*stmt->text(0)];
  int identities = 1, unique = 0;  // the identity asked before the load, then the load itself
  for (int c = 0; c < kClients; ++c)
    for (int n = 0; n < kPerClient; ++n)
      if (is_identity(n)) {
        ++identities;
      } else {
        EXPECT_EQ(logged[unique_name(c, n)], 1) << unique_name(c, n);
        ++unique;
      }
  EXPECT_EQ(logged["identity"], identities);
  EXPECT_EQ(logged.size(), static_cast<std::size_t>(unique + 1)) << "nothing else was logged";
}

}  // namespace
}  // namespace zandrel
