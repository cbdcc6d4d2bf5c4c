// A simulated host with running universes and the requests of the migration
// source (preflight and checkpoint): what the migration tests share, with
// readers of what the daemon keeps (reservations, their history, the
// artifact directories) that go around the daemon.
#pragma once

#include "common/files.h"
#include "common/text.h"
#include "host/sha256.h"
#include "lifecycle_support.h"
#include "shared_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zandrel::integration {

class MigrationTest : public LifecycleTest {
 public:
  struct Universe {
    std::string uuid, id;
  };

  // The arrangements of table-driven cases act through the fixture.
  using LifecycleTest::host;
  using LifecycleTest::image;
  using LifecycleTest::inspect_doc;
  using LifecycleTest::ok;
  using LifecycleTest::sim;
  using LifecycleTest::sql;
  using LifecycleTest::state;
  using LifecycleTest::status_of;
  using LifecycleTest::world;

 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_uuid_ = ok(json{{"operation", "identity"}}).value("host_uuid", std::string());
    ASSERT_FALSE(host_uuid_.empty());
  }

 public:
  // A running universe whose application has the given process image.
  Universe running(int n, const json& options = {{"process_image", "musl"}}) {
    Universe u{universe(n), ""};
    sim().set_container_options(name_of(u.uuid), options);
    make_universe(u.uuid, /*running=*/true);
    u.id = inspect_doc(name_of(u.uuid)).value("Id", std::string());
    EXPECT_EQ(u.id.size(), 64u) << "universe " << n << " did not start";
    return u;
  }

  // A preflight or checkpoint request bound to the universe as it runs here.
  json source_request(const char* operation, const Universe& u, const std::string& op) {
    json r = journaled(operation, op, u.uuid);
    r["container_id"] = u.id;
    r["image"] = image();
    r["source_host_uuid"] = host_uuid_;
    r["destination_host_uuid"] = kOther;
    return r;
  }
  json preflight_request(const Universe& u, const std::string& op) {
    return source_request("migration_preflight", u, op);
  }
  json checkpoint_request(const Universe& u, const std::string& op) {
    return source_request("migration_checkpoint", u, op);
  }

  // Replaces what Podman's inspect says of the universe for the daemon's lookup.
  void inspect_says(const Universe& u, const std::function<void(json&)>& change) {
    json doc = inspect_doc(name_of(u.uuid));
    change(doc);
    sim().add_hook(Hook("podman", {"container", "inspect", name_of(u.uuid)}).exit(0, json::array({doc}).dump()));
  }

  std::string scope_dir(const Universe& u) { return "/sys/fs/cgroup/machine.slice/libpod-" + u.id + ".scope"; }
  void freeze(const Universe& u, bool frozen) {
    ASSERT_EQ(host()
                  .run_in_host({"/bin/sh", "-c",
                                std::string("echo ") + (frozen ? "1" : "0") + " > " + scope_dir(u) + "/cgroup.freeze"})
                  .code,
              0);
  }
  // The lowest PID in the universe's container cgroup.
  std::string first_pid(const Universe& u) {
    auto listed = host().run_in_host({"/bin/sh", "-c", "sort -n " + scope_dir(u) + "/cgroup.procs | head -n 1"});
    return std::string(trim(listed.out));
  }

  // Where the daemon keeps the artifacts of an operation, as this machine sees it.
  std::filesystem::path migrations() { return host().state_dir() / "migrations"; }
  std::filesystem::path artifacts(const std::string& op) { return migrations() / op; }
  // Where the simulated Podman keeps a container's own files (StaticDir).
  std::filesystem::path static_dir(const std::string& container_id) {
    return host().root() / "storage/overlay-containers" / container_id / "userdata";
  }
  static std::string unit_of(const std::string& op) { return "zandrel-checkpoint-" + op + ".scope"; }

  // One text answer of the state database ("" for no row or NULL).
  std::string query(const std::string& sql) {
    auto db = state();
    auto answer = db::query_text(db, sql);
    EXPECT_TRUE(answer.ok()) << sql << ": " << (answer.ok() ? "" : answer.error().message);
    return answer.ok() ? answer->value_or("") : std::string();
  }
  // The universe's live reservation as stored (its detail parsed), or null.
  json reservation(const std::string& universe_uuid) {
    const std::string row = query(
        "SELECT json_object('operation_id',operation_id,'container_id',container_id,'image_id',image_id,"
        "'source_host_uuid',source_host_uuid,'destination_host_uuid',destination_host_uuid,"
        "'container_started_at',container_started_at,'state',state,'created_at',created_at,'updated_at',updated_at,"
        "'detail',json(detail)) FROM migration_reservations WHERE universe_uuid='" +
        universe_uuid + "'");
    return row.empty() ? json(nullptr) : json::parse(row);
  }
  // The universe's archived reservations, oldest first.
  json history(const std::string& universe_uuid) {
    const std::string rows = query(
        "SELECT json_group_array(json_object('operation_id',operation_id,'state',state,'detail',json(detail),"
        "'archived_by_operation',archived_by_operation)) FROM (SELECT * FROM migration_reservation_history "
        "WHERE universe_uuid='" +
        universe_uuid + "' ORDER BY id)");
    return rows.empty() ? json::array() : json::parse(rows);
  }
  // Stores a reservation as another operation would have left it.
  void put_reservation(const Universe& u, const std::string& op, const std::string& reservation_state,
                       const json& detail = nullptr) {
    sql("INSERT INTO migration_reservations VALUES('" + u.uuid + "','" + op + "','" + u.id + "','" + image().substr(7) +
        "','" + host_uuid_ + "','" + kOther + "','2024-01-01T00:00:00Z','" + reservation_state + "',100,100," +
        (detail.is_null() ? std::string("NULL") : "'" + detail.dump() + "'") + ")");
  }
  // The attempt rows of an operation, oldest first.
  std::vector<std::int64_t> attempts(const std::string& op) {
    const std::string ids =
        query("SELECT json_group_array(id) FROM (SELECT id FROM operation_attempts WHERE operation_id='" + op +
              "' ORDER BY id)");
    return json::parse(ids.empty() ? "[]" : ids).get<std::vector<std::int64_t>>();
  }
  std::int64_t last_attempt(const std::string& op) {
    const auto all = attempts(op);
    EXPECT_FALSE(all.empty()) << "no attempt of " << op;
    return all.empty() ? -1 : all.back();
  }

  static std::string read(const std::filesystem::path& path) {
    auto bytes = read_file(path.string());
    return bytes ? *bytes : std::string();
  }
  static json read_json(const std::filesystem::path& path) { return json::parse(read(path), nullptr, false); }
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::string sha256_of(const std::filesystem::path& path) {
    auto digest = host::sha256(path.string());
    return digest ? *digest : std::string();
  }
  static std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string host_uuid_;
};

}  // namespace zandrel::integration
