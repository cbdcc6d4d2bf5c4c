/*
 * Measures the free bytes under a path by running df with one-byte blocks and only the avail
 * column, then reading that single number. available_bytes turns each failure into its own error
 * before anything is parsed: the program could not run, it exited unsuccessfully (the message
 * carries its trimmed stderr), or its output was not UTF-8.
 */
#include "migration/free_space.h"

#include "common/host.h"
#include "common/process.h"
#include "common/text.h"

#include <vector>

namespace zandrel::migration {
namespace {

// A value in double quotes, with only the quote and the backslash escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::uint64_t> parse_available_bytes(std::string_view df_output, std::string_view path) {
  const std::string subject = lossy_utf8(path);
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(df_output)) {
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  // Blank lines are dropped first, so exactly two lines must remain: the column header and one
  // value. For example "  Avail\n1048576\n" yields 1048576. Zero lines, one line, or three or more
  // lines each get a different error.
  if (lines.empty()) return error("/usr/bin/df returned no header for " + subject);
  if (lines.size() < 2) return error("/usr/bin/df returned no available-byte measurement for " + subject);
  if (lines.size() > 2) return error("/usr/bin/df returned more than one available-byte measurement for " + subject);
  // The header line is never checked; only the second line is parsed as the byte count.
  auto value = parse_u64(lines[1]);
  if (!value)
    return error("/usr/bin/df returned an invalid available-byte measurement " + quoted(lines[1]) + " for " + subject +
                 ": " + value.error().message);
  return *value;
}

Result<std::uint64_t> available_bytes(const std::string& path) {
  const std::string subject = lossy_utf8(path);
  // "--" keeps a path that starts with "-" (a relative state directory is
  // used verbatim) from being read as an option.
  Command cmd(host::kDf, {"-B1", "--output=avail", "--", path});
  auto done = run(cmd);
  if (!done) return error("could not execute /usr/bin/df for " + subject + ": " + done.error().message);
  if (!done->status.success())
    return error("/usr/bin/df failed for " + subject + " with status " + done->status.describe() + ": " +
                 std::string(trim(lossy_utf8(done->err))));
  if (auto bad = utf8_error(done->out)) return error("/usr/bin/df returned non-UTF-8 output for " + subject + ": " + *bad);
  return parse_available_bytes(done->out, path);
}

}  // namespace zandrel::migration
