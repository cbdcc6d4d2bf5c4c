/*
 * Stores the bytes that restores consume in one JSON object keyed by container ID, and subtracts
 * them from the graph root's configured free space. Each public call builds a Ledger, which reads
 * the file while its lock member is alive and saves it atomically before that lock goes away.
 * Unheld entries whose owner process is gone are pruned when the total is read.
 */
#include "common/space_ledger.h"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/control_files.h"
#include "common/proc_util.h"
#include "common/timefmt.h"

namespace zandrel::testhost::sim {

namespace {

using nlohmann::json;

std::filesystem::path ledger_file() { return std::filesystem::path(kControlDir) / "space-ledger.json"; }

class Ledger {
 public:
  // lock_ is constructed before this body reads the file; a file that is not an object counts as
  // empty.
  Ledger() : lock_(std::filesystem::path(kControlDir) / "space-ledger.lock") {
    entries_ = read_json(ledger_file(), json::object());
    if (!entries_.is_object()) entries_ = json::object();
  }
  json& entries() { return entries_; }
  void save() { write_json_atomic(ledger_file(), entries_); }

 private:
  FileLock lock_;
  json entries_;
};

// An entry still accruing whose process is gone was stopped: nothing is held.
bool abandoned(const json& entry) {
  if (entry.value("held", false)) return false;
  return !process_alive(entry.value("owner_pid", 0), entry.value("owner_start", 0ULL));
}

// Linear: 1000 bytes over 10 s, read 4 s in, gives 400; a held entry or zero duration gives all, a
// future start gives 0; long double keeps the product from overflowing.
uint64_t consumed_now(const json& entry, int64_t now) {
  uint64_t bytes = entry.value("bytes", 0ULL);
  if (entry.value("held", false)) return bytes;
  int64_t duration = entry.value("duration_ns", 0LL);
  int64_t elapsed = now - entry.value("start_ns", now);
  if (duration <= 0 || elapsed >= duration) return bytes;
  if (elapsed <= 0) return 0;
  return static_cast<uint64_t>(static_cast<long double>(bytes) * elapsed / duration);
}

}  // namespace

void ledger_accrue(const std::string& container_id, uint64_t bytes, std::chrono::milliseconds duration) {
  Ledger ledger;
  // Replaces any earlier entry for the ID; the owner's start ticks make a reused PID count as
  // gone.
  ledger.entries()[container_id] = {
      {"bytes", bytes},
      {"start_ns", now_ns()},
      {"duration_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()},
      {"owner_pid", ::getpid()},
      {"owner_start", process_start_ticks(::getpid()).value_or(0)},
      {"held", false}};
  ledger.save();
}

void ledger_hold(const std::string& container_id) {
  Ledger ledger;
  if (!ledger.entries().contains(container_id)) return;
  ledger.entries()[container_id]["held"] = true;
  ledger.save();
}

void ledger_release(const std::string& container_id) {
  Ledger ledger;
  if (ledger.entries().erase(container_id) == 0) return;
  ledger.save();
}

uint64_t ledger_consumed() {
  Ledger ledger;
  const int64_t now = now_ns();
  uint64_t total = 0;
  bool pruned = false;
  for (auto it = ledger.entries().begin(); it != ledger.entries().end();) {
    if (abandoned(*it)) {
      it = ledger.entries().erase(it);
      pruned = true;
      continue;
    }
    total += consumed_now(*it, now);
    ++it;
  }
  if (pruned) ledger.save();
  return total;
}

std::optional<uint64_t> graph_root_room() {
  const json rules = read_config(kControlDir).value("df", json::array());
  const std::string root = kGraphRoot;
  const json* best = nullptr;
  for (const auto& rule : rules) {
    const std::string prefix = rule.value("path", std::string());
    // The longest matching prefix wins and ties keep the first; it must end at a path boundary, so
    // "/a" covers "/a/b" while "/ab" does not cover "/abc".
    const bool covers = !prefix.empty() && root.rfind(prefix, 0) == 0 &&
                        (root.size() == prefix.size() || prefix == "/" || root[prefix.size()] == '/');
    if (covers && (!best || prefix.size() > (*best)["path"].get<std::string>().size())) best = &rule;
  }
  // A chosen rule without avail gives nothing even if a shorter one has it; room is clamped at
  // zero.
  if (!best || !best->contains("avail")) return std::nullopt;
  const uint64_t avail = best->value("avail", 0ULL), consumed = ledger_consumed();
  return consumed >= avail ? 0 : avail - consumed;
}

}  // namespace zandrel::testhost::sim
