/*
 * Reads the JSON document from podman container inspect, always through its State object. status
 * underlies stopped, process_active and state_view, so a missing or non-string Status is treated
 * everywhere as "unknown". epoch turns Podman's UTC timestamps into Unix seconds using a
 * civil-date calculation. listed checks a ps listing for an exact Id.
 */
#include "host/container_state.h"

#include "common/clock.h"
#include "common/text.h"

namespace zandrel::host {
namespace {
// state_view attaches this note whenever Status is exactly "stopping", whatever the Pid.
constexpr const char* kStoppingNote =
    "Podman reports stopping: an earlier stop did not complete; a recorded application process means it is still "
    "running";

// doc.State.<key>, or nullptr.
const json* state_member(const json& doc, std::string_view key) {
  const json* state = member(doc, "State");
  return state ? member(*state, key) : nullptr;
}

// Days from 1970-01-01 to a proleptic-Gregorian civil date. Out-of-range
// months and days are not refused: the arithmetic defines the result.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so January and February belong to the previous year and the leap
  // day falls at the end of the counted year.
  y -= m <= 2 ? 1 : 0;
  // Shifting negative years by 399 makes the division round down, so era stays correct before year
  // 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // doy counts days from March 1; (153*month+2)/5 gives the total days of the months before it in
  // that March-based year.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting 719468 makes 1970-01-01 day 0. Example: 2000-03-01 gives era 5, yoe 0, doy 0, and
  // 5*146097 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}
}  // namespace

std::string status(const json& doc) {
  const json* s = state_member(doc, "Status");
  return s && s->is_string() ? s->get<std::string>() : "unknown";
}

Status stopped(const json& doc) {
  const std::string s = status(doc);
  // Any other status, including "unknown" from a missing State, gives an error naming that status.
  if (s == "exited" || s == "created" || s == "stopped") return ok_status();
  return error("Container state " + s + " is not stopped");
}

bool process_active(const json& doc) {
  const std::string s = status(doc);
  if (s == "running") return true;
  // A "stopping" container counts as active only when Pid is a positive number; a missing, zero,
  // negative or non-numeric Pid means no process.
  if (s != "stopping") return false;
  const json* pid = state_member(doc, "Pid");
  if (!pid) return false;
  if (pid->is_number_unsigned()) return pid->get<std::uint64_t>() > 0;
  if (pid->is_number_integer()) return pid->get<std::int64_t>() > 0;
  return false;
}

std::optional<std::int64_t> epoch(std::string_view text) {
  // Twenty characters is the nineteen of YYYY-MM-DDTHH:MM:SS plus the final Z. Anything between
  // the seconds and the Z, such as a fraction, is not read, and no offset other than Z is
  // accepted.
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  std::int64_t f[6];
  const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
  const std::size_t len[6] = {4, 2, 2, 2, 2, 2};
  // Field values are not range-checked, so month 13 still produces a number. Example:
  // 1970-01-02T00:00:01Z gives 1 day, so 86401.
  for (int i = 0; i < 6; ++i) {
    auto v = parse_i64(text.substr(at[i], len[i]));
    if (!v) return std::nullopt;
    f[i] = *v;
  }
  return days_from_civil(f[0], f[1], f[2]) * 86400 + f[3] * 3600 + f[4] * 60 + f[5];
}

json state_view(const json& doc) {
  // running is computed first because it decides whether finished_at and exit_code are reported.
  const bool running = process_active(doc);
  json view = json::object();
  view["observed_at"] = now();
  view["container_id"] = copy_or_null(member(doc, "Id"));
  view["state"] = copy_or_null(state_member(doc, "Status"));
  view["running"] = running;
  view["started_at"] = copy_or_null(state_member(doc, "StartedAt"));
  // While a process is active, finished_at and exit_code are null even when the document holds
  // values for them.
  view["finished_at"] = running ? json(nullptr) : copy_or_null(state_member(doc, "FinishedAt"));
  view["exit_code"] = running ? json(nullptr) : copy_or_null(state_member(doc, "ExitCode"));
  const json* s = state_member(doc, "Status");
  if (s && s->is_string() && s->get_ref<const std::string&>() == "stopping") view["note"] = kStoppingNote;
  return view;
}

json state_copy(const json& doc, const char* key) { return copy_or_null(state_member(doc, key)); }

std::string started_at_text(const json& doc) {
  const json value = state_copy(doc, "StartedAt");
  // A missing or non-string StartedAt gives the empty string, not an error.
  return value.is_string() ? value.get<std::string>() : std::string();
}

json observed_state(const json& doc) { return state_copy(doc, "Status"); }

bool listed(const json& listing, const std::string& container_id) {
  // A non-array listing never matches. Ids are compared exactly, so a shortened ID or an entry
  // without Id does not match.
  if (!listing.is_array()) return false;
  for (const json& entry : listing)
    if (string_member(entry, "Id") == container_id) return true;
  return false;
}

}  // namespace zandrel::host
