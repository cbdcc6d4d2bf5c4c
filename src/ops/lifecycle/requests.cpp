/*
 * Turns a journaled request's JSON into a typed lifecycle request, returning a plain error at the
 * first field that fails. Only parse_clone uses the universe UUID passed beside the request; the
 * others ignore it.
 */
#include "ops/lifecycle/requests.h"

#include "journal/request_fields.h"

#include <optional>

namespace zandrel::lifecycle {

using journal::bounded_integer;

Result<CreateRequest> parse_create(const json& request, const std::string&) {
  CreateRequest r;
  ZANDREL_ASSIGN(r.image, journal::image_field(request));
  const json* command = member(request, "command");
  // A missing command and a command that is not an array both get this error; items are then
  // checked in order, and the first bad one ends the parse.
  if (!command || !command->is_array()) return error("command must be an array");
  for (const json& item : *command) {
    if (!item.is_string()) return error("command items must be strings");
    r.command.push_back(item.get<std::string>());
    // A program argument ends at its first NUL: Podman would run another
    // command than the one the journal records.
    if (r.command.back().find('\0') != std::string::npos) return error("command items must not contain NUL characters");
  }
  // Checked after the loop, so [] passes the per-item checks and is refused here.
  if (r.command.empty()) return error("Explicit command required");
  return r;
}

Result<CloneRequest> parse_clone(const json& request, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(std::string source, journal::uuid_field(request, "source_uuid", "Invalid source UUID"));
  // Byte comparison: the same UUID in another letter case is another universe.
  if (source == universe_uuid) return error("A clone requires a new universe UUID");
  return CloneRequest{source};
}

// Delete takes no fields; anything else in the request is ignored.
Result<DeleteRequest> parse_delete(const json&, const std::string&) { return DeleteRequest{}; }

Result<StartRequest> parse_start(const json& request, const std::string&) {
  const json* given = member(request, "observe_seconds");
  // Only an absent member takes the default of 2; a present member, for example 31, must pass
  // bounded_integer or is refused.
  if (!given) return StartRequest{2};
  auto seconds = bounded_integer(given, 30);
  if (!seconds) return error("observe_seconds must be an integer from 0 to 30");
  return StartRequest{*seconds};
}

Result<StopRequest> parse_stop(const json& request, const std::string&) {
  // The timeout is parsed first, so a request bad in both fields gets the timeout error.
  auto seconds = bounded_integer(member(request, "timeout_seconds"), 300);
  if (!seconds) return error("timeout_seconds must be an integer from 0 to 300");
  auto on_timeout = string_member(request, "on_timeout");
  // The match is exact and case-sensitive: "Kill", a non-string value and an absent member all
  // fall through to the error.
  if (on_timeout == std::optional<std::string>("kill")) return StopRequest{*seconds, OnTimeout::kill};
  if (on_timeout == std::optional<std::string>("leave_running")) return StopRequest{*seconds, OnTimeout::leave_running};
  return error("on_timeout must be \"kill\" or \"leave_running\"");
}

}  // namespace zandrel::lifecycle
