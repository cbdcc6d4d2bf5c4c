/*
 * Turns a journaled operation name and its JSON body into the typed Request variant, and maps a
 * variant back to its name. parse dispatches on the name to a validator for that operation. Each
 * validator reads fields in a fixed order and returns the first broken rule. as<T> then copies the
 * validated fields into the variant alternative, which either is the fields type or inherits from
 * it. kJournaled, operation_name and parse each list the same sixteen operations, and all three
 * must change together.
 */
#include "lifecycle/request.h"

#include "lifecycle/request_fields.h"

#include <array>
#include <optional>

namespace zandrel::lifecycle {
namespace {

// With the declared size 16, dropping an entry would leave a trailing empty name, and adding one
// without raising the size fails to compile.
constexpr std::array<std::string_view, 16> kJournaled{
    "create",
    "delete",
    "clone",
    "start",
    "stop",
    "migration_preflight",
    "migration_checkpoint",
    "migration_authorize_transfer",
    "migration_complete_transfer",
    "migration_retire_source",
    "migration_release",
    "migration_abandon",
    "migration_restore_local",
    "migration_destination_preflight",
    "migration_restore",
    "migration_restore_abort",
};

// Accepts both letter cases, so image IDs may use uppercase hex, unlike container IDs.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly 71 bytes: the 7-byte "sha256:" prefix, then 64 hex digits. Short IDs and image names are
// refused.
bool full_image_id(std::string_view image) {
  constexpr std::string_view prefix = "sha256:";
  if (image.size() != prefix.size() + 64 || image.substr(0, prefix.size()) != prefix) return false;
  for (char c : image.substr(prefix.size()))
    if (!hex_digit(c)) return false;
  return true;
}

// Only 64 lowercase hex digits pass; an uppercase copy of a valid ID is refused.
bool full_container_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A member that must be a JSON integer within [0, max]: null, floats
// (including 2.0 and -0) and negative numbers are refused.
std::optional<std::uint64_t> bounded_integer(const json* value, std::uint64_t max) {
  if (!value) return std::nullopt;
  auto number = json_u64(*value);
  // max is inclusive: with max 30, 30 passes and 31 does not.
  if (!number || *number > max) return std::nullopt;
  return number;
}

Result<std::string> image(const json& req) {
  // text refuses a missing or empty field first, so an empty image gives "Missing image" rather
  // than the sha256 message.
  ZANDREL_ASSIGN(std::string value, text(req, "image"));
  if (!full_image_id(value)) return error("Use a full local sha256 image ID");
  return value;
}

Result<std::string> uuid_field(const json& req, const char* field, const char* message) {
  ZANDREL_ASSIGN(std::string value, text(req, field));
  if (!is_uuid(value)) return error(message);
  return value;
}

Result<std::string> checkpoint_operation_id(const json& req) {
  ZANDREL_ASSIGN(std::string value, text(req, "checkpoint_operation_id"));
  // token_form alone lets empty text through, but text has already refused it, so the 1-80 wording
  // holds.
  if (!token_form(value)) return error("checkpoint_operation_id must contain 1-80 ASCII letters, digits or hyphens");
  return value;
}

Result<std::string> authorization_id(const json& req) {
  return uuid_field(req, "authorization_id", "authorization_id must be a UUID");
}

Result<request::ByAuthorization> by_authorization(const json& req) {
  ZANDREL_ASSIGN(std::string id, authorization_id(req));
  return request::ByAuthorization{id};
}

Result<request::ByCheckpoint> by_checkpoint(const json& req) {
  ZANDREL_ASSIGN(std::string id, checkpoint_operation_id(req));
  return request::ByCheckpoint{id};
}

Result<request::Create> create(const json& req) {
  request::Create r;
  ZANDREL_ASSIGN(r.image, image(req));
  const json* command = member(req, "command");
  // A missing command and a non-array command give the same message; the image is checked before
  // it.
  if (!command || !command->is_array()) return error("command must be an array");
  for (const json& item : *command) {
    if (!item.is_string()) return error("command items must be strings");
    r.command.push_back(item.get<std::string>());
  }
  // Every item is checked before this, so [1] reports the item rule; only [] reaches this message.
  if (r.command.empty()) return error("Explicit command required");
  return r;
}

Result<request::Clone> clone(const json& req, const std::string& universe_uuid) {
  ZANDREL_ASSIGN(std::string source, uuid_field(req, "source_uuid", "Invalid source UUID"));
  // Byte comparison: the same UUID in another letter case is another universe.
  if (source == universe_uuid) return error("A clone requires a new universe UUID");
  return request::Clone{source};
}

Result<request::Start> start(const json& req) {
  // Only an absent member takes the 2-second default; a present null goes to bounded_integer and
  // is refused.
  const json* given = member(req, "observe_seconds");
  if (!given) return request::Start{2};
  auto seconds = bounded_integer(given, 30);
  if (!seconds) return error("observe_seconds must be an integer from 0 to 30");
  return request::Start{*seconds};
}

Result<request::Stop> stop(const json& req) {
  // timeout_seconds has no default: a missing member gives the range message, because
  // bounded_integer returns nullopt for a null pointer.
  auto seconds = bounded_integer(member(req, "timeout_seconds"), 300);
  if (!seconds) return error("timeout_seconds must be an integer from 0 to 300");
  // on_timeout is required and compared exactly. A missing or non-string value, or text such as
  // "Kill", reaches the final error, and only after the timeout has passed.
  auto on_timeout = string_member(req, "on_timeout");
  if (on_timeout == std::optional<std::string>("kill")) return request::Stop{*seconds, request::OnTimeout::kill};
  if (on_timeout == std::optional<std::string>("leave_running"))
    return request::Stop{*seconds, request::OnTimeout::leave_running};
  return error("on_timeout must be \"kill\" or \"leave_running\"");
}

Result<request::SourceFacts> source_facts(const json& req) {
  request::SourceFacts r;
  ZANDREL_ASSIGN(r.container_id, text(req, "container_id"));
  if (!full_container_id(r.container_id))
    return error("container_id must be a full 64-character lowercase hexadecimal container ID");
  ZANDREL_ASSIGN(r.image, image(req));
  ZANDREL_ASSIGN(r.source_host_uuid, text(req, "source_host_uuid"));
  ZANDREL_ASSIGN(r.destination_host_uuid, text(req, "destination_host_uuid"));
  // Both host UUIDs are read before either format is checked, so a missing one reports "Missing
  // ..." first.
  if (!is_uuid(r.source_host_uuid) || !is_uuid(r.destination_host_uuid))
    return error("source_host_uuid and destination_host_uuid must be UUIDs");
  // This compares bytes, so the same UUID written in another letter case passes.
  if (r.source_host_uuid == r.destination_host_uuid)
    return error("destination_host_uuid must differ from source_host_uuid");
  return r;
}

Result<request::AuthorizeTransfer> authorize_transfer(const json& req) {
  request::AuthorizeTransfer r;
  ZANDREL_ASSIGN(r.checkpoint_operation_id, checkpoint_operation_id(req));
  ZANDREL_ASSIGN(r.destination_host_uuid,
                 uuid_field(req, "destination_host_uuid", "destination_host_uuid must be a UUID"));
  // Any non-empty string is accepted; no format is applied.
  ZANDREL_ASSIGN(r.authorization_ref, text(req, "authorization_ref"));
  return r;
}

Result<request::RestoreAbort> restore_abort(const json& req) {
  request::RestoreAbort r;
  ZANDREL_ASSIGN(r.authorization_id, authorization_id(req));
  // Optional: when absent or null, reclaim_processes stays false; any other non-boolean value is
  // refused.
  const json* reclaim = member(req, "reclaim_processes");
  if (reclaim && !reclaim->is_null()) {
    if (!reclaim->is_boolean()) return error("reclaim_processes must be true or false");
    r.reclaim_processes = reclaim->get<bool>();
  }
  ZANDREL_ASSIGN(r.authorization_ref, text(req, "authorization_ref"));
  return r;
}

// Wraps the validated fields of one operation as the variant.
template <class T, class Fields>
Result<Request> as(Result<Fields> fields) {
  // An error from the field validator is passed on unchanged.
  if (!fields) return std::move(fields).error();
  T value;
  // T either is Fields or derives from it with no members of its own, so assigning through the
  // Fields reference fills every member of T.
  static_cast<Fields&>(value) = std::move(fields).value();
  return Request(std::move(value));
}

}  // namespace

std::string_view operation_name(const Request& request) {
  struct Name {
    std::string_view operator()(const request::Create&) const { return "create"; }
    std::string_view operator()(const request::Clone&) const { return "clone"; }
    std::string_view operator()(const request::Delete&) const { return "delete"; }
    std::string_view operator()(const request::Start&) const { return "start"; }
    std::string_view operator()(const request::Stop&) const { return "stop"; }
    std::string_view operator()(const request::MigrationPreflight&) const { return "migration_preflight"; }
    std::string_view operator()(const request::MigrationCheckpoint&) const { return "migration_checkpoint"; }
    std::string_view operator()(const request::AuthorizeTransfer&) const { return "migration_authorize_transfer"; }
    std::string_view operator()(const request::CompleteTransfer&) const { return "migration_complete_transfer"; }
    std::string_view operator()(const request::RetireSource&) const { return "migration_retire_source"; }
    std::string_view operator()(const request::Release&) const { return "migration_release"; }
    std::string_view operator()(const request::Abandon&) const { return "migration_abandon"; }
    std::string_view operator()(const request::RestoreLocal&) const { return "migration_restore_local"; }
    std::string_view operator()(const request::DestinationPreflight&) const {
      return "migration_destination_preflight";
    }
    std::string_view operator()(const request::Restore&) const { return "migration_restore"; }
    std::string_view operator()(const request::RestoreAbort&) const { return "migration_restore_abort"; }
  };
  // The strings returned match the names in kJournaled and in parse.
  return std::visit(Name{}, request);
}

// A linear scan with exact byte comparison, so a name in another letter case is not journaled.
bool journaled_operation(std::string_view operation) {
  for (std::string_view name : kJournaled)
    if (name == operation) return true;
  return false;
}

// Only clone uses universe_uuid. Names outside the sixteen give "Unsupported lifecycle operation".
Result<Request> parse(std::string_view operation, const std::string& universe_uuid, const json& req) {
  if (operation == "create") return as<request::Create>(create(req));
  if (operation == "clone") return as<request::Clone>(clone(req, universe_uuid));
  // delete takes no fields, and its body is not read.
  if (operation == "delete") return Request(request::Delete{});
  if (operation == "start") return as<request::Start>(start(req));
  if (operation == "stop") return as<request::Stop>(stop(req));
  if (operation == "migration_preflight") return as<request::MigrationPreflight>(source_facts(req));
  if (operation == "migration_checkpoint") return as<request::MigrationCheckpoint>(source_facts(req));
  if (operation == "migration_authorize_transfer") return as<request::AuthorizeTransfer>(authorize_transfer(req));
  if (operation == "migration_complete_transfer") return as<request::CompleteTransfer>(by_authorization(req));
  if (operation == "migration_retire_source") return as<request::RetireSource>(by_authorization(req));
  if (operation == "migration_destination_preflight")
    return as<request::DestinationPreflight>(by_authorization(req));
  if (operation == "migration_restore") return as<request::Restore>(by_authorization(req));
  if (operation == "migration_restore_abort") return as<request::RestoreAbort>(restore_abort(req));
  if (operation == "migration_release") return as<request::Release>(by_checkpoint(req));
  if (operation == "migration_abandon") return as<request::Abandon>(by_checkpoint(req));
  if (operation == "migration_restore_local") return as<request::RestoreLocal>(by_checkpoint(req));
  return error("Unsupported lifecycle operation");
}

}  // namespace zandrel::lifecycle
