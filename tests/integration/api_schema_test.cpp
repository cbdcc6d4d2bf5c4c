// The published JSON Schemas against the daemon's real answers: every
// operation the daemon lists is driven to success and, where a client can
// make it fail, to a failure, on two simulated hosts along the whole
// migration road; then every request and the whole answer the hosts logged
// for it go through the schema checker, whose findings fail the test.
#include "collector_support.h"
#include "common/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

namespace zandrel::integration {
namespace {

// Operations that no request can make fail: they report unknowns instead.
const std::set<std::string> kSchemaNeverFailing = {"capabilities", "identity", "observations", "host_resource_metrics"};

class ApiSchema : public CollectorHosts {
 protected:
  // Each request sent to the host paired with the whole answer its
  // observation log holds, in the order they were sent.
  json exchanges(Host& host) {
    json pairs = json::array();
    auto db = db::Connection::open((host.state_dir() / "state.sqlite").string());
    EXPECT_TRUE(db.ok()) << db.error().message;
    if (!db.ok()) return pairs;
    auto rows = db::Statement::prepare(*db, "SELECT operation, result FROM observations ORDER BY id");
    const std::vector<json> sent = host.requests_sent();
    for (std::size_t i = 0;; ++i) {
      auto row = rows->step();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !row.value()) {
        EXPECT_EQ(i, sent.size()) << "requests sent and observations logged differ in number";
        break;
      }
      if (i >= sent.size()) {
        ADD_FAILURE() << "more observations than requests sent";
        break;
      }
      const std::string name = string_member(sent[i], "operation").value_or("");
      EXPECT_EQ(rows->text(0).value(), name) << "observation " << i << " pairs with another request";
      pairs.push_back({{"request", sent[i]}, {"answer", json::parse(rows->text(1).value())}});
    }
    return pairs;
  }

  json status_request(const std::string& u) { return json{{"operation", "migration_status"}, {"universe_uuid", u}}; }
  json source_facts(const char* operation, const std::string& op, const std::string& u) {
    json r = journaled(operation, op, u);
    r["container_id"] = source_->sim().container(name_of(u)).value()["id"];
    r["image"] = "sha256:" + image_;
    r["source_host_uuid"] = source_uuid_;
    r["destination_host_uuid"] = destination_uuid_;
    return r;
  }
  static json on_checkpoint(const char* operation, const std::string& op, const std::string& u) {
    json r = journaled(operation, op, u);
    r["checkpoint_operation_id"] = "ckpt-" + u.substr(32);
    return r;
  }
};

TEST_F(ApiSchema, EveryAnswerOfEveryOperationMatchesThePublishedSchemas) {
  Host& src = *source_;
  Host& dst = *destination_;
  const std::string unknown_authorization = "a0000000-0000-4000-8000-00000000dead";

  // The reports, and requests no operation takes.
  for (const char* name : {"capabilities", "identity", "inventory", "observations", "host_resource_metrics"})
    ok(src, {{"operation", name}});
  src.sim().add_hook(Hook("podman", {"ps"}).nth(1).exit(125, "", "Error: store locked\n"));
  refused(src, {{"operation", "inventory"}});
  src.sim().clear_hooks();
  src.sim().add_hook(Hook("podman", {"info"}).nth(1).exit(125, "", "Error: no store\n"));
  ok(src, {{"operation", "host_resource_metrics"}});  // storage reported unknown
  src.sim().clear_hooks();
  refused(src, {{"operation", "no_such_operation"}});
  refused(src, json::array({1, 2}));

  // The lifecycle, with one replay and a failure of each.
  const std::string a = universe(1), b = universe(2);
  const json made = ok(src, create_request("create-a", a, "sha256:" + image_));
  ok(src, create_request("create-a", a, "sha256:" + image_));
  refused(src, create_request("create-bad", b, "sha256:1234"));
  ok(src, {{"operation", "container_details"}, {"container_path", {made.value("container_id", "")}}});
  refused(src, {{"operation", "container_details"}, {"container_path", {std::string(64, 'f')}}});
  refused(src, {{"operation", "container_details"}});
  ok(src, start_request("start-a", a, 0));
  refused(src, delete_request("delete-running", a));
  refused(src, start_request("start-b", b, 31));
  refused(src, start_request("start-b", b, 0));
  ok(src, stop_request("stop-a", a));
  refused(src, stop_request("stop-b", b));
  ok(src, clone_request("clone-b", b, a));
  refused(src, clone_request("clone-bad", a, a));
  ok(src, delete_request("delete-b", b));
  ok(src, delete_request("delete-b-again", b));  // already absent

  // The migration road, source to destination and back.
  const std::string m = universe(3);
  src.sim().set_container_options(name_of(m), {{"process_image", "musl"}});  // what the runtime can checkpoint
  ok(src, create_request("create-" + m, m, "sha256:" + image_));
  ok(src, start_request("start-" + m, m, 0));
  ok(src, source_facts("migration_preflight", "pre-m", m));
  json bad_facts = source_facts("migration_preflight", "pre-bad", m);
  bad_facts["container_id"] = "ABC";
  refused(src, bad_facts);
  const std::string id = handed_over(m);
  ok(src, authorize_request(m, "auth-" + m.substr(32)));  // a replay with its outbox check
  refused(src, source_facts("migration_checkpoint", "ckpt-again", m));
  refused(src, authorize_request(universe(9), "auth-bad"));
  ok(src, status_request(m));
  refused(src, status_request("not-a-uuid"));
  ok(dst, preflight_request(m, id, "dpre-m"));
  refused(dst, preflight_request(m, unknown_authorization, "dpre-none"));
  refused(dst, preflight_request(m, "not-a-uuid", "dpre-bad"));
  ok(dst, restore_request(m, id, "restore-m"));
  ok(dst, restore_request(m, id, "restore-m"));  // a replay with its outcome check
  refused(dst, restore_request(m, unknown_authorization, "restore-bad"));
  refused(dst, abort_request(m, id, "abort-restored", false));
  completed_on_source(m, id, "complete-m");
  refused(src, on_authorization("migration_complete_transfer", m, unknown_authorization, "complete-bad"));
  ok(src, on_authorization("migration_retire_source", m, id, "retire-m"));
  refused(src, on_authorization("migration_retire_source", universe(9), unknown_authorization, "retire-bad"));
  ok(src, status_request(m));

  // A handoff the destination declines.
  const std::string d = universe(4);
  not_restored(d);

  // Failed restores on the destination: one closed by the restore abort,
  // first refused while its processes survive, then with them reclaimed;
  // one left for the collector.
  const std::string f = universe(7), g = universe(8);
  const std::string failed_id = handed_over(f), collected_id = handed_over(g);
  failed_restore(f, failed_id, "restore-f", "fail_leaving_processes");
  refused(dst, abort_request(f, failed_id, "abort-f", false));
  ok(dst, abort_request(f, failed_id, "abort-f-reclaim", true));
  failed_restore(g, collected_id, "restore-g", "fail");
  ok(dst, plan_request("plan-g"));
  ok(dst, apply_request("apply-g", "plan-g", json::array({claim_target(g, collected_id)})));

  // Recovery on the source: release and a local restore, and an abandon.
  const std::string r = universe(5), gone = universe(6);
  checkpointed(r);
  ok(src, status_request(r));
  ok(src, on_checkpoint("migration_release", "release-r", r));
  refused(src, on_checkpoint("migration_release", "release-bad", universe(9)));
  ok(src, on_checkpoint("migration_restore_local", "local-r", r));
  refused(src, on_checkpoint("migration_restore_local", "local-bad", universe(9)));
  container_gone(gone);
  refused(src, on_checkpoint("migration_release", "release-gone", gone));
  ok(src, on_checkpoint("migration_abandon", "abandon-gone", gone));
  refused(src, on_checkpoint("migration_abandon", "abandon-bad", universe(9)));

  // Collection: a plan, its apply, a replay of each, and refusals.
  ok(src, plan_request("plan-1"));
  ok(src, plan_request("plan-1"));
  refused(src, plan_request("plan-bad", {{"max_candidates", 101}}));
  const json targets = json::array({reservation_target("terminal_reservation_all_authorizations_not_restored", d)});
  ok(src, apply_request("apply-1", "plan-1", targets));
  ok(src, apply_request("apply-1", "plan-1", targets));
  refused(src, apply_request("apply-bad", "plan-1", json::array()));
  ok(dst, plan_request("plan-d"));

  // Every exchange of both hosts through the checker.
  json all = exchanges(src);
  for (json& pair : exchanges(dst)) all.push_back(std::move(pair));
  std::set<std::string> succeeded, failed;
  for (const json& pair : all) {
    const std::string name = string_member(pair["request"], "operation").value_or("");
    (pair["answer"].value("ok", false) ? succeeded : failed).insert(name);
  }
  json listed = ok(src, {{"operation", "capabilities"}});
  std::vector<std::string> names = listed["operations"];
  for (const json& name : listed["experimental_operations"]) names.push_back(name.get<std::string>());
  for (const std::string& name : names) {
    EXPECT_TRUE(succeeded.count(name)) << name << " was never answered with success";
    EXPECT_TRUE(failed.count(name) || kSchemaNeverFailing.count(name)) << name << " was never refused";
  }

  // Kept when the checker disagrees, to see the whole answers.
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("api-schema-exchanges-" + std::to_string(getpid()) + ".jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    for (const json& pair : all) out << pair.dump() << '\n';
    // The replies the daemon writes itself, before any dispatch.
    for (const std::string& bytes : {std::string("\n"), std::string("{"), std::string(4097, ' ')})
      out << json{{"wire_answer", json::parse(src.send_raw(bytes), nullptr, false)}}.dump() << '\n';
  }
  auto checked = zandrel::run(Command(ZANDREL_PYTHON_PATH, {SCHEMA_CHECKER_PATH, SCHEMA_DIR, file.string()}));
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_TRUE(checked->status.success()) << checked->out << checked->err << "(the exchanges are in " << file << ")";
  if (checked->status.success()) std::filesystem::remove(file);
  std::cout << checked->out << names.size() << " operations listed, " << all.size() << " logged exchanges\n";
}

}  // namespace
}  // namespace zandrel::integration
