// The source's end of a transfer as the tests see it: a source host whose
// universes are checkpointed and authorized, the destination's outcome
// document written as the destination would write it, put into the source's
// inbox as a transport would carry it, and what the source's database then
// holds about the reservation and the authorization.
#pragma once

#include "common/sqlite.h"
#include "fixture/host.h"
#include "lifecycle_support.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zandrel::integration {

namespace fs = std::filesystem;
using testhost::HostOptions;

// The outcome the destination writes for an authorization (the result of
// migration_authorize_transfer): "restored" with `restored_id`, or
// "not_restored" without a container.
inline json transfer_outcome(const std::string& u, const json& authorization, const std::string& result,
                             const std::string& source_host, const std::string& destination_host,
                             const std::string& restored_id) {
  const bool restored = result == "restored";
  return json{{"format", "zandrel-transfer-outcome/1"},
              {"authorization_id", authorization["authorization_id"]},
              {"handoff_sha256", authorization["handoff_sha256"]},
              {"universe_uuid", u},
              {"source_host_uuid", source_host},
              {"destination_host_uuid", destination_host},
              {"destination_operation_id", restored ? "restore-1" : "abort-1"},
              {"claim_operation_id", "restore-1"},
              {"result", result},
              {"restored_container_id", restored ? json(restored_id) : json(nullptr)},
              {"destination_observation", {{"observed_at", 1700000100}, {"restored", restored}}},
              {"claimed_at", 1700000000},
              {"decided_at", 1700000100}};
}

// Puts an outcome into an inbox folder as the transport does (0700, 0600);
// the bytes written.
inline std::string deliver_outcome(const std::filesystem::path& dir, const std::string& text) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  fs::remove_all(dir / "outcome.json");
  std::ofstream(dir / "outcome.json", std::ios::binary) << text;
  fs::permissions(dir / "outcome.json", fs::perms::owner_read | fs::perms::owner_write);
  return text;
}

inline bool transfer_row_stepped(db::Statement& stmt) {
  auto row = stmt.step();
  return row.ok() && row.value();
}

// What the daemon of `state_dir` recorded about the universe's reservation
// and the authorization.
inline json transfer_records(const std::filesystem::path& state_dir, const std::string& u, const std::string& id) {
  auto db = db::Connection::open((state_dir / "state.sqlite").string());
  EXPECT_TRUE(db.ok());
  json out{{"reservation", nullptr}, {"authorization", nullptr}};
  if (!db.ok()) return out;
  auto r = db::Statement::prepare(*db, "SELECT state, detail FROM migration_reservations WHERE universe_uuid=?1");
  r->bind(1, u);
  if (transfer_row_stepped(*r)) {
    auto detail = r->optional_text(1).value();
    out["reservation"] = {{"state", r->text(0).value()}, {"detail", detail ? json::parse(*detail) : json(nullptr)}};
  }
  auto a = db::Statement::prepare(*db,
                                  "SELECT state, outcome, outcome_sha256, completed_by_operation "
                                  "FROM migration_authorizations WHERE authorization_id=?1");
  a->bind(1, id);
  if (transfer_row_stepped(*a)) {
    json row = json::object();
    const char* names[] = {"state", "outcome", "outcome_sha256", "completed_by_operation"};
    for (int i = 0; i < 4; ++i) {
      auto text = a->optional_text(i).value();
      row[names[i]] = text ? json(*text) : json(nullptr);
    }
    out["authorization"] = row;
  }
  return out;
}

// Every authorization the daemon of `state_dir` recorded for the universe,
// oldest first: its ID, operation, state and handoff digest.
inline json transfer_authorizations(const std::filesystem::path& state_dir, const std::string& u) {
  auto db = db::Connection::open((state_dir / "state.sqlite").string());
  EXPECT_TRUE(db.ok());
  json rows = json::array();
  if (!db.ok()) return rows;
  auto s = db::Statement::prepare(*db,
                                  "SELECT authorization_id, operation_id, state, handoff_sha256 "
                                  "FROM migration_authorizations WHERE universe_uuid=?1 ORDER BY created_at, rowid");
  s->bind(1, u);
  while (transfer_row_stepped(*s))
    rows.push_back({{"authorization_id", s->text(0).value()},
                    {"operation_id", s->text(1).value()},
                    {"state", s->text(2).value()},
                    {"handoff_sha256", s->text(3).value()}});
  return rows;
}

// The destination never runs here: the outcome is written as it would write it.
inline constexpr const char* kNamedDestination = "d0000000-0000-4000-8000-00000000000d";
inline const std::string kDestinationRestoredId(64, 'b');

// One source host whose universes are checkpointed and authorized for a
// destination that never runs: what the destination sends back is written
// as it would write it.
class TransferSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    source_ = std::make_unique<Host>(HostOptions::named("source"));
    ASSERT_TRUE(source_->ok()) << source_->setup_error();
    image_ = source_->import_image("localhost/universe-base:1");
    ASSERT_TRUE(source_->start()) << source_->stderr_text();
    source_uuid_ = source_->request({{"operation", "identity"}})["data"]["host_uuid"];
  }

  // Changes the simulated world behind the daemon's back (no call log, no hooks).
  Host::Run world(const std::vector<std::string>& podman_args) {
    std::vector<std::string> argv{"/usr/bin/podman", "--sim-control"};
    argv.insert(argv.end(), podman_args.begin(), podman_args.end());
    return source_->run_in_host(argv);
  }

  json ok(const json& request) {
    json reply = source_->request(request);
    EXPECT_EQ(reply.value("ok", false), true) << request.dump() << "\n -> " << reply.dump();
    return reply.value("data", json());
  }
  json refused(const json& request) {
    json reply = source_->request(request);
    EXPECT_EQ(reply.value("ok", true), false) << request.dump() << "\n -> " << reply.dump();
    return reply;
  }

  static std::string checkpoint_of(const std::string& u) { return "ckpt-" + u.substr(32); }

  // A running universe checkpointed for the destination; the checkpoint's result.
  json checkpointed(const std::string& u) {
    source_->sim().set_container_options(name_of(u), {{"process_image", "musl"}});
    ok(create_request("create-" + u, u, "sha256:" + image_));
    ok(start_request("start-" + u, u, 0));
    json r = journaled("migration_checkpoint", checkpoint_of(u), u);
    r["container_id"] = source_->sim().container(name_of(u)).value()["id"];
    r["image"] = "sha256:" + image_;
    r["source_host_uuid"] = source_uuid_;
    r["destination_host_uuid"] = kNamedDestination;
    return ok(r);
  }
  // A running universe checkpointed and authorized for the destination; the
  // authorization's result.
  json authorized(const std::string& u, const std::string& op = "auth-1") {
    checkpointed(u);
    return authorize(u, op);
  }
  json authorize_request(const std::string& u, const std::string& op) {
    json r = journaled("migration_authorize_transfer", op, u);
    r["checkpoint_operation_id"] = checkpoint_of(u);
    r["destination_host_uuid"] = kNamedDestination;
    return r;
  }
  json authorize(const std::string& u, const std::string& op) { return ok(authorize_request(u, op)); }
  static json by_authorization(const char* operation, const std::string& op, const std::string& u,
                               const std::string& id) {
    json r = journaled(operation, op, u);
    r["authorization_id"] = id;
    return r;
  }
  static json complete(const std::string& op, const std::string& u, const std::string& id) {
    return by_authorization("migration_complete_transfer", op, u, id);
  }
  static json retire(const std::string& op, const std::string& u, const std::string& id) {
    return by_authorization("migration_retire_source", op, u, id);
  }

  // The outcome the destination writes for this authorization.
  json outcome_for(const std::string& u, const json& authorization, const std::string& result) {
    return transfer_outcome(u, authorization, result, source_uuid_, kNamedDestination, kDestinationRestoredId);
  }
  fs::path inbox(const std::string& id) { return source_->state_dir() / "inbox" / id; }
  fs::path evidence_copy(const std::string& u, const std::string& id) {
    return source_->state_dir() / "migrations" / checkpoint_of(u) / ("outcome-" + id + ".json");
  }
  // Puts the outcome into the inbox as the transport does (0700, 0600); the
  // bytes written.
  std::string deliver(const std::string& id, const std::string& text) { return deliver_outcome(inbox(id), text); }
  std::string deliver(const std::string& id, const json& outcome) { return deliver(id, outcome.dump(2) + "\n"); }

  // What the daemon recorded about the universe's reservation and the
  // authorization, read from its database.
  json records(const std::string& u, const std::string& id) { return transfer_records(source_->state_dir(), u, id); }
  // Changes the source's database behind the daemon's back.
  void sql(const std::string& statement) {
    auto db = db::Connection::open((source_->state_dir() / "state.sqlite").string());
    ASSERT_TRUE(db.ok());
    auto done = db->exec(statement);
    ASSERT_TRUE(done.ok()) << statement << ": " << (done.ok() ? "" : done.error().message);
  }
  fs::path artifacts(const std::string& u) { return source_->state_dir() / "migrations" / checkpoint_of(u); }

  std::unique_ptr<Host> source_;
  std::string image_, source_uuid_;
};

}  // namespace zandrel::integration
