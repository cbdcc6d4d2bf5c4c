// Crash and retry of the recovery operations on the source: release,
// abandon, and the local restore in place and from the preserved archive.
// An uninterrupted run of each is recorded first (its Podman invocations and
// its durable writes); then, for each Podman invocation, the daemon is
// SIGKILLed just before it (it never acts) or just after it, and for each
// durable write at the entry of its sync. The daemon is restarted, the
// operation's scope waited out, and the same request repeated. It must end
// where the uninterrupted run ended: the same answer (or the journal's
// replay of it) and the same world. A local restore whose interrupted
// attempt recorded its start but never ran its command is verified by the
// retry and found not restored; that failure is recorded and the next retry
// of the same operation restores (counted apart). At no point does more than
// one copy of the universe run.
#include "checkpoint_support.h"
#include "crash_support.h"
#include "fixture/sync_kill.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

namespace zandrel::integration {
namespace {

using testhost::SyncKill;

class RecoveryCrash : public CheckpointTest {
 protected:
  struct RecoveryPoint {
    Universe u;
    std::string checkpoint, op;
    json request;
  };
  struct RecoveryRecord {
    RecoveryPoint point;
    json result, world;
    std::vector<std::vector<std::string>> podman;
    std::vector<std::string> syncs;
  };
  struct RecoveryTally {
    int tried = 0, converged = 0;
    std::map<std::string, int> ways;
  };
  using Prepare = std::function<RecoveryPoint(int k)>;
  // The world a point left, comparable across points once renamed.
  using WorldOf = std::function<json(const RecoveryPoint&)>;
  // The answer of a point without what differs between runs.
  using Comparable = std::function<json(json)>;

  struct Operation {
    const char* name;
    Prepare prepare;
    WorldOf world;
    Comparable comparable;
    bool scoped = false;  // a local restore: its scope is waited out before the retry
  };

  int points_ = 0;

  static std::string masked_attempts(std::string text) {
    for (size_t at = text.find("attempt-"); at != std::string::npos; at = text.find("attempt-", at + 1)) {
      size_t end = at + 8;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end > at + 8) text.replace(at + 8, end - at - 8, "#");
    }
    return text;
  }

  // Without the values each run draws anew (digests of its own archive, and
  // every moment: the keys ending in "_at") and with attempt numbers masked.
  static std::string run_free(json value, const Renames& names) {
    std::function<void(json&)> drop = [&](json& v) {
      if (v.is_object()) {
        for (const char* key : {"archive_sha256", "manifest_sha256", "restore_log_sha256"}) v.erase(key);
        std::vector<std::string> moments;
        for (auto& [key, inner] : v.items())
          if (ends_with(key, "_at")) moments.push_back(key);
        for (const std::string& key : moments) v.erase(key);
        for (auto& [key, inner] : v.items()) drop(inner);
      } else if (v.is_array()) {
        for (json& inner : v) drop(inner);
      }
    };
    drop(value);
    return masked_attempts(replaced(value.dump(), names));
  }

  std::string restored_id(const RecoveryPoint& p) {
    auto c = sim().container(name_of(p.u.uuid));
    return c ? c->value("id", "") : "";
  }

  Renames to_recorded(const RecoveryPoint& p, const RecoveryPoint& recorded) {
    Renames names{{p.u.uuid, recorded.u.uuid}, {p.checkpoint, recorded.checkpoint}, {p.op, recorded.op}};
    names.emplace_back(p.u.id, "<reserved>");
    const std::string now_there = restored_id(p);
    if (!now_there.empty() && now_there != p.u.id) names.emplace_back(now_there, "<restored>");
    return names;
  }

  std::string operation_status(const std::string& op) {
    return query("SELECT status FROM operations WHERE id='" + op + "'");
  }

  // How many copies of the universe run: containers under its label whose
  // record says running.
  int running_copies(const std::string& u) {
    int copies = 0;
    for (const json& c : sim().podman_state().value("containers", json::array())) {
      const json labels = c.value("labels", json::object());
      if (labels.is_object() && labels.value("io.zandrel.universe", "") == u && c.value("status", "") == "running")
        ++copies;
    }
    return copies;
  }

  RecoveryPoint settle_point(int base, int k, const char* operation, const char* role) {
    RecoveryPoint p;
    p.u = running(base + k);
    p.checkpoint = crash_id("ckpt", base + k);
    ok(checkpoint_request(p.u, p.checkpoint));
    p.op = crash_id(role, k);
    p.request = journaled(operation, p.op, p.u.uuid);
    p.request["checkpoint_operation_id"] = p.checkpoint;
    return p;
  }

  RecoveryRecord record(const Operation& o) {
    const RecoveryPoint warm_up = o.prepare(900);
    ok(warm_up.request);
    RecoveryRecord r;
    r.point = o.prepare(0);
    sim().clear_calls();
    {
      SyncKill tracer(host().daemon_pid(), 0, host().root() / "syncs");
      EXPECT_TRUE(tracer.attached());
      r.result = ok(r.point.request);
      r.syncs = tracer.seen();
    }
    r.podman = calls();
    r.world = o.world(r.point);
    return r;
  }

  void restart(const Operation& o, const RecoveryPoint& p) {
    host().wait_exit();
    sim().clear_hooks();
    EXPECT_TRUE(host().start()) << host().stderr_text();
    if (o.scoped) {
      EXPECT_TRUE(host().wait_unit_gone("zandrel-restore-local-" + p.op + ".scope", std::chrono::seconds(60)));
    }
  }

  // The retry after the crash, and how it ended.
  void retried(const Operation& o, const RecoveryRecord& r, const RecoveryPoint& p, RecoveryTally& t) {
    ++t.tried;
    EXPECT_LE(running_copies(p.u.uuid), 1);
    // What the interrupted attempt left decides how the retry finishes.
    std::string way = "as recorded";
    const json held = reservation(p.u.uuid);
    if (o.scoped && held.is_null() && operation_status(p.op) != "verified")
      way = "answered from the reservation the interrupted attempt archived";
    else if (o.scoped && held.is_object() && held["detail"].value("local_restore_operation", "") == p.op &&
             operation_status(p.op) != "verified")
      way = "by verifying the interrupted attempt's restore";
    json reply = host().request(p.request);
    if (!reply.value("ok", false) &&
        reply.value("error", "").rfind("The local restore could not be verified: ", 0) == 0) {
      // The interrupted attempt never restored: its failure is on record and
      // the same operation restores on its next attempt.
      EXPECT_EQ(reservation(p.u.uuid)["detail"]["local_restore_failed"], reply["details"]);
      EXPECT_EQ(running_copies(p.u.uuid), 0);
      way = "after the interrupted attempt was found not restored";
      reply = host().request(p.request);
    }
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    if (!reply.value("ok", false)) return;
    json result = reply["data"];
    if (result.value("replayed", false)) {
      way = "replayed";
      result = result["original_result"];
    }
    const Renames names = to_recorded(p, r.point);
    const Renames recorded_names = to_recorded(r.point, r.point);
    const std::string mine = run_free(o.comparable(result), names);
    const std::string theirs = run_free(o.comparable(r.result), recorded_names);
    EXPECT_EQ(mine, theirs);
    const std::string world = run_free(o.world(p), names);
    const std::string recorded_world = run_free(r.world, recorded_names);
    EXPECT_EQ(world, recorded_world);
    EXPECT_LE(running_copies(p.u.uuid), 1);
    if (mine == theirs && world == recorded_world && running_copies(p.u.uuid) <= 1) {
      ++t.converged;
      ++t.ways[way];
    }
  }

  RecoveryTally at_every_podman_invocation(const Operation& o, const RecoveryRecord& r) {
    RecoveryTally t;
    for (size_t i = 0; i < r.podman.size(); ++i)
      std::printf("[ podman %2zu] %s\n", i + 1, json(r.podman[i]).dump().c_str());
    for (size_t i = 0; i < r.podman.size(); ++i)
      for (const bool before : {true, false}) {
        SCOPED_TRACE("daemon killed " + std::string(before ? "before" : "after") + " Podman invocation " +
                     std::to_string(i + 1) + " " + json(r.podman[i]).dump());
        const RecoveryPoint p = o.prepare(++points_);
        sim().clear_calls();
        Renames from_recorded{{r.point.u.uuid, p.u.uuid}, {r.point.checkpoint, p.checkpoint}, {r.point.op, p.op}};
        sim().add_hook(kill_at(r.podman, i, from_recorded, before));
        EXPECT_TRUE(host().request(p.request).contains("fixture_error"));
        restart(o, p);
        retried(o, r, p, t);
      }
    return t;
  }

  RecoveryTally at_every_durable_write(const Operation& o, const RecoveryRecord& r) {
    RecoveryTally t;
    for (size_t i = 0; i < r.syncs.size(); ++i) std::printf("[ write %2zu ] %s\n", i + 1, r.syncs[i].c_str());
    for (size_t i = 0; i < r.syncs.size(); ++i) {
      SCOPED_TRACE("daemon killed at durable write " + std::to_string(i + 1) + " (" + r.syncs[i] + ")");
      const RecoveryPoint p = o.prepare(++points_);
      sim().clear_calls();
      std::vector<std::string> seen;
      {
        SyncKill tracer(host().daemon_pid(), static_cast<long>(i) + 1, host().root() / "syncs");
        EXPECT_TRUE(tracer.attached());
        EXPECT_TRUE(host().request(p.request).contains("fixture_error"));
        seen = tracer.seen();
      }
      // The same write of the same run: only the names differ.
      EXPECT_EQ(seen.size(), i + 1);
      if (!seen.empty()) {
        const Renames names{{p.u.uuid, r.point.u.uuid}, {p.checkpoint, r.point.checkpoint}, {p.op, r.point.op}};
        EXPECT_EQ(masked_attempts(replaced(seen.back(), names)), masked_attempts(r.syncs[i]));
      }
      restart(o, p);
      retried(o, r, p, t);
    }
    return t;
  }

  static void report(const char* what, const char* where, const RecoveryTally& t) {
    std::string ways;
    for (const auto& [way, n] : t.ways) ways += (ways.empty() ? "" : ", ") + std::to_string(n) + " " + way;
    std::printf("[ crash    ] %s, at every %s: %d crash points tried, %d converged (%s)\n", what, where, t.tried,
                t.converged, ways.c_str());
    EXPECT_EQ(t.converged, t.tried);
  }

  void crash_everywhere(const Operation& o) {
    const RecoveryRecord r = record(o);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(r.podman.empty());
    ASSERT_FALSE(r.syncs.empty());
    report(o.name, "Podman invocation", at_every_podman_invocation(o, r));
    report(o.name, "durable write", at_every_durable_write(o, r));
  }

  // --- The operations ----------------------------------------------------------

  json reservation_world(const RecoveryPoint& p, std::initializer_list<const char*> times) {
    json held = reservation(p.u.uuid);
    if (held.is_object()) {
      for (const char* key : {"created_at", "updated_at", "container_started_at"}) held.erase(key);
      for (const char* key : times) held["detail"].erase(key);
    }
    const json doc = inspect_doc(name_of(p.u.uuid));
    return json{{"reservation", held},
                {"operation", operation_status(p.op)},
                {"container", doc.is_object() ? json{{"id", doc["Id"]},
                                                     {"status", doc["State"]["Status"]},
                                                     {"checkpointed", doc["State"].value("Checkpointed", false)}}
                                              : json(nullptr)},
                {"artifacts", names_in(artifacts(p.checkpoint))}};
  }

  Operation release_operation() {
    return Operation{"release", [this](int k) { return settle_point(1000, k, "migration_release", "rel"); },
                     [this](const RecoveryPoint& p) {
                       json world = reservation_world(p, {"released_at"});
                       if (world["reservation"].is_object())
                         world["reservation"]["detail"]["observed_at_release"].erase("observed_at");
                       return world;
                     },
                     [](json result) {
                       result["source_observed"].erase("observed_at");
                       return result;
                     }};
  }

  Operation abandon_operation() {
    return Operation{"abandon",
                     [this](int k) {
                       RecoveryPoint p = settle_point(2000, k, "migration_abandon", "abd");
                       EXPECT_EQ(world({"rm", "--force", name_of(p.u.uuid)}).code, 0);
                       return p;
                     },
                     [this](const RecoveryPoint& p) { return reservation_world(p, {"abandoned_at"}); },
                     [](json result) { return result; }};
  }

  Operation restore_local_operation(bool from_archive) {
    const int base = from_archive ? 4000 : 3000;
    return Operation{
        from_archive ? "restore_local from the archive" : "restore_local in place",
        [this, base, from_archive](int k) {
          RecoveryPoint p = settle_point(base, k, "migration_restore_local", "loc");
          ok(release_request(p));
          if (from_archive) ok(delete_request("del-" + p.op, p.u.uuid));
          return p;
        },
        [this](const RecoveryPoint& p) {
          const json doc = inspect_doc(name_of(p.u.uuid));
          json archived = json::array();
          for (json entry : history(p.u.uuid)) {
            for (const char* key : {"restored_at", "local_restore_started_at", "local_restore_attempt", "released_at",
                                    "prevention", "restore_log_sha256", "local_restore_failed", "observed_at_release"})
              entry["detail"].erase(key);
            archived.push_back(entry);
          }
          std::vector<std::string> files;
          for (const std::string& name : names_in(artifacts(p.checkpoint)))
            if (name.find("-attempt-") == std::string::npos) files.push_back(name);
          return json{{"reservation", reservation(p.u.uuid)},
                      {"history", archived},
                      {"operation", operation_status(p.op)},
                      {"running_copies", running_copies(p.u.uuid)},
                      {"container", doc.is_object() ? json{{"id", doc["Id"]},
                                                           {"status", doc["State"]["Status"]},
                                                           {"restored", doc["State"].value("Restored", false)}}
                                                    : json(nullptr)},
                      {"artifacts", files}};
        },
        [](json result) {
          for (const char* key : {"prevention", "restored_observed", "restored_at"}) result.erase(key);
          result["restore_log"].erase("sha256");
          return result;
        },
        true};
  }

  json release_request(const RecoveryPoint& p) {
    json r = journaled("migration_release", "rel-" + p.op, p.u.uuid);
    r["checkpoint_operation_id"] = p.checkpoint;
    return r;
  }
};

TEST_F(RecoveryCrash, ReleaseAtEveryPodmanInvocationAndDurableWrite) { crash_everywhere(release_operation()); }

TEST_F(RecoveryCrash, AbandonAtEveryPodmanInvocationAndDurableWrite) { crash_everywhere(abandon_operation()); }

TEST_F(RecoveryCrash, RestoreLocalInPlaceAtEveryPodmanInvocationAndDurableWrite) {
  crash_everywhere(restore_local_operation(false));
}

TEST_F(RecoveryCrash, RestoreLocalFromTheArchiveAtEveryPodmanInvocationAndDurableWrite) {
  crash_everywhere(restore_local_operation(true));
}

}  // namespace
}  // namespace zandrel::integration
