// Hosts holding collection candidates of every class, and the collector's
// requests: what the plan, apply and crash tests of the collector share.
#pragma once

#include "common/sqlite.h"
#include "two_hosts.h"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::integration {

class CollectorHosts : public RestoreHosts {
 protected:
  static json plan_request(const std::string& op, json extra = json::object()) { return plan_request_for(op, extra); }

 public:
  static json plan_request_for(const std::string& op, const json& extra) {
    json r{{"operation", "garbage_collect_plan"}, {"operation_id", op}, {"authorization_ref", "gc ticket 1"}};
    r.update(extra);
    return r;
  }
  static json apply_request(const std::string& op, const std::string& plan_op, const json& candidates,
                            json extra = json::object()) {
    json r{{"operation", "garbage_collect_apply"},
           {"operation_id", op},
           {"authorization_ref", "gc ticket 2"},
           {"plan_operation_id", plan_op},
           {"candidates", candidates}};
    r.update(extra);
    return r;
  }
  static json reservation_target(const char* cls, const std::string& u) {
    return json{{"class", cls}, {"universe_uuid", u}};
  }
  static json claim_target(const std::string& u, const std::string& id) {
    return json{{"class", "failed_restore_claim"}, {"universe_uuid", u}, {"authorization_id", id}};
  }
  static const json* candidate(const json& plan, const std::string& key) {
    for (const json& c : plan["candidates"])
      if (c["key"] == key) return &c;
    return nullptr;
  }

  // Class 1 on the source: the destination declined the handoff and the
  // source completed the transfer as not restored.
  std::string not_restored(const std::string& u) {
    const std::string id = handed_over(u);
    ok(*destination_, abort_request(u, id, "decline-" + u.substr(32), false));
    completed_on_source(u, id, "cmp-" + u.substr(32));
    return id;
  }
  // Class 2 on the source: checkpointed, never authorized, its container
  // since removed outside the daemon.
  void container_gone(const std::string& u) {
    checkpointed(u);
    Host::Run removed = source_->run_in_host({"/usr/bin/podman", "rm", name_of(u)});
    ASSERT_EQ(removed.code, 0) << removed.err;
  }
  // The state database of a host, for facts a daemon never writes itself.
  static void sql(Host& host, const std::string& statement) {
    auto db = db::Connection::open((host.state_dir() / "state.sqlite").string());
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto done = db->exec(statement);
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
  static std::string sql_text(Host& host, const std::string& query) {
    auto db = db::Connection::open((host.state_dir() / "state.sqlite").string());
    if (!db) return "error: " + db.error().message;
    auto text = db::query_text(*db, "SELECT CAST((" + query + ") AS TEXT)");
    if (!text) return "error: " + text.error().message;
    return text->value_or("<none>");
  }
};

}  // namespace zandrel::integration
