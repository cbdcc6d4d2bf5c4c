#pragma once
// Helpers shared by the unit tests of the state store and the layers above
// it: a private temporary directory and fresh databases.

#include "common/files.h"
#include "common/sqlite.h"
#include "store/schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zandrel::testing {

// The universe most unit tests act on.
inline constexpr const char* kU = "3f2c8a4e-1b7d-4c9e-a2f0-5d6e7f8a9b0c";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zandrel-unit-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return join_path(path_, name); }

 private:
  std::string path_;
};

// An empty in-memory database.
inline db::Connection memory_db() {
  auto db = db::Connection::open(":memory:");
  if (!db) std::abort();
  return std::move(db).value();
}

// An in-memory database with the whole schema, as the daemon opens its state.
inline db::Connection state_db() {
  db::Connection db = memory_db();
  if (!store::apply_schema(db).ok()) std::abort();
  return db;
}

}  // namespace zandrel::testing
