/*
 * Test helpers that write one row straight into migration_reservations or
 * migration_restore_claims, so record and gate tests can start from any state, time or detail.
 * Every column a test does not choose gets a fixed filler value. The tables must already exist on
 * the connection. A failed insert records a fatal failure through ASSERT_TRUE, which returns from
 * the helper and not from the calling test.
 */
#pragma once
// Rows of the migration tables as the operations that own them write them,
// for the tests of the records and the gates.

#include "common/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zandrel::testing {

inline void insert_reservation(const db::Connection& db, const std::string& universe, const std::string& state,
                               const char* detail = nullptr, std::int64_t created_at = 100,
                               const std::string& operation_id = "ckpt-1",
                               const std::string& container_id = std::string(64, 'c')) {
  // Values are positional in table order. ?9 fills both created_at and updated_at, so a fresh row
  // has them equal. Parameters 1 to 9 come from bind_all and detail is ?10.
  auto stmt = db::Statement::prepare(db, "INSERT INTO migration_reservations VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9,?10)")
                  .value();
  stmt.bind_all(universe, operation_id, container_id, std::string(64, 'e'), "source-host", "destination-host",
                "2024-02-29T12:34:56.123456789Z", state, created_at);
  if (detail)
    stmt.bind(10, detail);
  else
    stmt.bind(10, nullptr);
  ASSERT_TRUE(stmt.run().ok());
}

inline void insert_claim(const db::Connection& db, const std::string& authorization_id, const std::string& universe,
                         const std::string& state, std::int64_t created_at = 100, const char* detail = "{}",
                         const char* container_id = nullptr, const std::string& operation_id = "restore-1") {
  // Parameters 1 to 9 are bound by bind_all, container_id is ?10 and ?11 is both timestamps. The
  // outcome and outcome_sha256 columns stay NULL. Unlike a reservation, detail defaults to "{}".
  auto stmt = db::Statement::prepare(db,
                                     "INSERT INTO migration_restore_claims VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
                                     "?11,?11,NULL,NULL,?12)")
                  .value();
  stmt.bind_all(authorization_id, operation_id, universe, "{\"handoff\":1}", std::string(64, 'h'), "source-host",
                std::string(64, 's'), std::string(64, 'e'), state);
  if (container_id)
    stmt.bind(10, container_id);
  else
    stmt.bind(10, nullptr);
  stmt.bind(11, created_at);
  if (detail)
    stmt.bind(12, detail);
  else
    stmt.bind(12, nullptr);
  ASSERT_TRUE(stmt.run().ok());
}

}  // namespace zandrel::testing
