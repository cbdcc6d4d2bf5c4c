// The source's end of a transfer as the tests see it: the destination's
// outcome document written as the destination would write it, put into the
// source's inbox as a transport would carry it, and what the source's
// database then holds about the reservation and the authorization.
#pragma once

#include "common/sqlite.h"
#include "lifecycle_support.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace zandrel::integration {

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

}  // namespace zandrel::integration
