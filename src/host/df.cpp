/*
 * Runs df to learn the free bytes under a path and turns its text into numbers or error messages.
 * available_bytes runs df without a time bound and passes the output to parse_available_bytes,
 * which accepts only a header line and one value. capacity_text runs the size-and-available form
 * under timeout and returns the raw text. space_observation turns either outcome of
 * available_bytes into the JSON record the reports store.
 */
#include "host/df.h"

#include "common/process.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/paths.h"

#include <vector>

namespace zandrel::host {

Result<std::uint64_t> parse_available_bytes(std::string_view df_output, std::string_view path) {
  const std::string subject = lossy_utf8(path);
  std::vector<std::string_view> lines;
  // Whitespace is trimmed and blank lines are dropped before counting, so a trailing newline does
  // not add a line.
  for (std::string_view line : split_lines(df_output)) {
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  // Example: "Avail\n 1024\n" gives two lines and 1024; a third line, such as a second
  // measurement, is refused.
  if (lines.empty()) return error("/usr/bin/df returned no header for " + subject);
  if (lines.size() < 2) return error("/usr/bin/df returned no available-byte measurement for " + subject);
  if (lines.size() > 2) return error("/usr/bin/df returned more than one available-byte measurement for " + subject);
  // Only the second line is parsed; the header's text is never checked.
  auto value = parse_u64(lines[1]);
  if (!value)
    return error("/usr/bin/df returned an invalid available-byte measurement " + double_quoted(lines[1]) + " for " +
                 subject + ": " + value.error().message);
  return *value;
}

Result<std::uint64_t> available_bytes(const std::string& path) {
  const std::string subject = lossy_utf8(path);
  // Unlike capacity_text, this df runs without timeout.
  auto done = run(Command(kDf, df_available(path)));
  if (!done) return error("could not execute /usr/bin/df for " + subject + ": " + done.error().message);
  if (!done->status.success())
    return error("/usr/bin/df failed for " + subject + " with status " + done->status.describe() + ": " +
                 std::string(trim(lossy_utf8(done->err))));
  // Non-UTF-8 output is rejected before parsing, with the reason from utf8_error.
  if (auto bad = utf8_error(done->out))
    return error("/usr/bin/df returned non-UTF-8 output for " + subject + ": " + *bad);
  return parse_available_bytes(done->out, path);
}

Result<std::string> capacity_text(const std::string& path) {
  Command df(kTimeout, bounded_by_timeout(kDfReportBound, kDfReportKillAfter, kDf, df_capacity(path)));
  ZANDREL_ASSIGN(Completed done, run(df));
  // Any non-zero exit, including timeout's codes, gives the same fixed message; df's error output
  // is not included.
  if (!done.status.success()) return error("Podman storage capacity observation failed");
  return strict_utf8(done.out);
}

json space_observation(const Result<std::uint64_t>& available) {
  if (available) return json{{"known", true}, {"available_bytes", *available}};
  return json{{"known", false}, {"available_bytes", nullptr}, {"error", available.error().message}};
}

}  // namespace zandrel::host
