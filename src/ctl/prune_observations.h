#pragma once
// `zandrelctl prune-observations`: bounds the daemon's observation log from
// outside, while the daemon runs. The daemon only appends to the log (every
// answer it gives is kept there), so an operator decides how much history
// to keep: rows older than an age, or all but the newest N. The rows go in
// small batches, each its own short write, so the daemon's own writes wait
// for at most one batch; nothing but the observation log is touched.

#include "common/result.h"
#include "common/sqlite.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::ctl {

struct PruneBounds {
  std::optional<std::uint64_t> older_than_seconds;  // rows observed before now minus this
  std::optional<std::uint64_t> keep_newest;         // rows beyond the newest N
  std::uint64_t batch = 500;
};

struct Pruned {
  std::uint64_t deleted = 0;
  std::uint64_t remaining = 0;
  std::uint64_t batches = 0;
};

// Deletes the observation rows either bound selects (both: a row either
// bound selects); `now` is seconds since 1970.
Result<Pruned> prune_observations(const db::Connection& db, const PruneBounds& bounds, std::uint64_t now);

// "30d", "12h", "90m", "3600s" or "3600" as seconds.
std::optional<std::uint64_t> parse_age(const std::string& text);

int prune_observations_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zandrel::ctl
