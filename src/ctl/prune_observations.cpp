/*
 * Deletes rows from the observation table of a daemon's database and reports how many went and how
 * many remain. prune_observations_main parses the command line into PruneBounds, opens the
 * existing database under the state directory and calls prune_observations with the current time.
 * prune_observations asks last_id_to_delete for one id ceiling that combines both bounds. It then
 * deletes ids at or below that ceiling in batches of bounds.batch until a batch changes nothing,
 * and finally counts what is left. parse_age turns a number with an optional s, m, h or d suffix
 * into seconds.
 */
#include "ctl/prune_observations.h"

#include "api/config.h"
#include "common/clock.h"
#include "common/text.h"
#include "store/layout.h"

#include <cstdlib>
#include <ostream>

namespace zandrel::ctl {
namespace {

// The newest id a bound leaves alone beyond: rows with a smaller or equal id
// (by age: an older observation) are the ones to delete.
Result<std::optional<std::int64_t>> last_id_to_delete(const db::Connection& db, const PruneBounds& bounds,
                                                      std::uint64_t now) {
  // Stays empty when neither bound selects a row; prune_observations then deletes nothing.
  std::optional<std::int64_t> last;
  if (bounds.keep_newest) {
    ZANDREL_ASSIGN(auto stmt,
                   db::Statement::prepare(db, "SELECT id FROM observations ORDER BY id DESC LIMIT 1 OFFSET ?1"));
    stmt.bind(1, *bounds.keep_newest);
    ZANDREL_ASSIGN(bool row, stmt.step());
    if (row) {
      ZANDREL_ASSIGN(last, stmt.integer(0));
    }
  }
  if (bounds.older_than_seconds) {
    // For example, now 100000 and 3600 seconds give a cutoff of 96400.
    const std::int64_t cutoff = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(*bounds.older_than_seconds);
    // Rows are appended in time order, so the newest old-enough row bounds
    // every older one.
    ZANDREL_ASSIGN(auto stmt, db::Statement::prepare(db, "SELECT max(id) FROM observations WHERE observed_at < ?1"));
    stmt.bind(1, cutoff);
    ZANDREL_ASSIGN(bool row, stmt.step());
    // max() over no matching rows still yields one row holding NULL, hence the null check.
    if (row && !stmt.is_null(0)) {
      ZANDREL_ASSIGN(std::int64_t by_age, stmt.integer(0));
      // The larger ceiling wins, so a row goes when either bound selects it: --keep 3 --older-than
      // 1d removes rows older than a day and all but the newest three.
      if (!last || by_age > *last) last = by_age;
    }
  }
  return last;
}

}  // namespace

// No suffix means seconds: "90m" gives 5400 and "12" gives 12. An empty string, a bare unit such
// as "h", signs or blanks give nullopt.
std::optional<std::uint64_t> parse_age(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  std::string digits = text;
  switch (text.back()) {
    case 's':
      unit = 1;
      digits.pop_back();
      break;
    case 'm':
      unit = 60;
      digits.pop_back();
      break;
    case 'h':
      unit = 3600;
      digits.pop_back();
      break;
    case 'd':
      unit = 86400;
      digits.pop_back();
      break;
    default:
      break;
  }
  // Only ASCII digits reach parse_u64.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto value = parse_u64(digits);
  // A value above UINT64_MAX / unit would wrap when multiplied, so it is refused.
  if (!value.ok() || *value > UINT64_MAX / unit) return std::nullopt;
  return *value * unit;
}

Result<Pruned> prune_observations(const db::Connection& db, const PruneBounds& bounds, std::uint64_t now) {
  Pruned pruned;
  ZANDREL_ASSIGN(auto last, last_id_to_delete(db, bounds, now));
  if (last) {
    // Oldest first, one short autocommitted write per batch.
    ZANDREL_ASSIGN(auto batch,
                   db::Statement::prepare(db,
                                          "DELETE FROM observations WHERE id IN (SELECT id FROM observations "
                                          "WHERE id <= ?1 ORDER BY id LIMIT ?2)"));
    // Each pass deletes up to bounds.batch of the oldest rows at or below the ceiling; rows
    // appended during the run get larger ids and are left alone.
    for (;;) {
      batch.bind(1, *last).bind(2, bounds.batch);
      ZANDREL_TRY(batch.run());
      // sqlite3_changes reports the last completed statement on this connection, so it is read
      // straight after run and before reset.
      const auto changed = static_cast<std::uint64_t>(sqlite3_changes(db.raw()));
      // Resetting lets the same prepared statement run again with fresh bindings on the next pass.
      ZANDREL_TRY(batch.reset());
      if (changed == 0) break;
      pruned.deleted += changed;
      ++pruned.batches;
    }
  }
  // Counted after deleting, so rows appended meanwhile are included.
  ZANDREL_ASSIGN(auto count, db::Statement::prepare(db, "SELECT count(*) FROM observations"));
  ZANDREL_ASSIGN(bool row, count.step());
  if (row) {
    ZANDREL_ASSIGN(std::int64_t n, count.integer(0));
    pruned.remaining = static_cast<std::uint64_t>(n);
  }
  return pruned;
}

int prune_observations_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  constexpr const char* kUsage =
      "usage: zandrelctl prune-observations [--older-than AGE] [--keep ROWS] [--state-dir DIR] [--batch ROWS]\n"
      "Deletes rows of the daemon's observation log (the answers it gave) while it runs: those observed\n"
      "more than AGE ago (30d, 12h, 90m, 3600s) and/or all but the newest ROWS. The journal and every\n"
      "migration record stay as they are. DIR defaults to $ZANDREL_STATE_DIR, else /var/lib/zandrel.\n";
  PruneBounds bounds;
  const char* env_dir = std::getenv("ZANDREL_STATE_DIR");
  std::string state_dir = env_dir && *env_dir ? env_dir : api::kDefaultStateDir;
  // Every option takes a value and the loop steps two words at a time; a trailing option with no
  // value or an unknown option prints the usage with exit 2.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) {
      err << kUsage;
      return 2;
    }
    const std::string& value = args[i + 1];
    if (args[i] == "--older-than") {
      bounds.older_than_seconds = parse_age(value);
      if (!bounds.older_than_seconds) {
        err << "zandrelctl prune-observations: not an age: " << value << "\n" << kUsage;
        return 2;
      }
    } else if (args[i] == "--keep" || args[i] == "--batch") {
      auto n = parse_u64(value);
      // A batch of 0 is refused because LIMIT 0 deletes nothing and the loop would stop at once;
      // --keep 0 is allowed and selects every row.
      if (value.find_first_not_of("0123456789") != std::string::npos || !n.ok() || (args[i] == "--batch" && *n == 0)) {
        err << "zandrelctl prune-observations: not a count: " << value << "\n" << kUsage;
        return 2;
      }
      if (args[i] == "--keep")
        bounds.keep_newest = *n;
      else
        bounds.batch = *n;
    } else if (args[i] == "--state-dir") {
      state_dir = value;
    } else {
      err << kUsage;
      return 2;
    }
    ++i;
  }
  // --batch alone is refused, since it bounds nothing.
  if (!bounds.older_than_seconds && !bounds.keep_newest) {
    err << "zandrelctl prune-observations: say what to keep (--older-than and/or --keep)\n" << kUsage;
    return 2;
  }
  const std::string path = store::Layout{state_dir}.database();
  auto db = db::Connection::open_existing(path);
  if (!db) {
    err << "zandrelctl prune-observations: cannot open " << path << ": " << db.error().message << "\n";
    // Exit 1 for a database that cannot be opened or pruned, distinct from 2 for a wrong command
    // line.
    return 1;
  }
  auto pruned = prune_observations(*db, bounds, now());
  if (!pruned) {
    err << "zandrelctl prune-observations: " << pruned.error().message << "\n";
    return 1;
  }
  out << "deleted " << pruned->deleted << " observation rows in " << pruned->batches << " batches; "
      << pruned->remaining << " remain\n";
  return 0;
}

}  // namespace zandrel::ctl
