/*
 * Reads and validates the handoff a transfer authorization left in the inbox. load_handoff reads
 * the document, tells an unreadable file from a missing one, and runs malformed_fields over the
 * parsed value. Only then does it hash the exact bytes that were parsed. Each shape predicate
 * treats a null pointer or a wrong JSON type as invalid, so an absent field is reported as
 * malformed.
 */
#include "ops/restore/handoff.h"

#include "common/text.h"
#include "host/sha256.h"
#include "store/artifacts.h"
#include "store/handoff_files.h"

#include <functional>

namespace zandrel::restore {
namespace {

bool string_is(const json* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}
// Both checks compare the text as written: a uuid must satisfy is_uuid_text, and a hex64 must be
// 64 lowercase hex characters.
bool uuid(const json* v) { return v && v->is_string() && is_uuid_text(v->get_ref<const std::string&>()); }
bool hex64(const json* v) { return v && v->is_string() && is_lower_hex(v->get_ref<const std::string&>(), 64); }

// One to 80 ASCII letters, digits or hyphens: "op-42" passes, while "op_42" and "" fail.
bool operation_token(const json* v) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->get_ref<const std::string&>();
  if (s.empty() || s.size() > 80) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// bytes must be an unsigned JSON number, so negative or fractional sizes are malformed.
bool archive_shape(const json* v) {
  if (!v || !v->is_object()) return false;
  const json* bytes = member(*v, "bytes");
  return string_is(member(*v, "file"), store::kArchiveFile) && bytes && bytes->is_number_unsigned() &&
         hex64(member(*v, "sha256"));
}

bool manifest_shape(const json* v) {
  return v && v->is_object() && string_is(member(*v, "file"), store::kManifestFile) && hex64(member(*v, "sha256"));
}

// git_id may be any string, even an empty one. Whether it is the qualified ID is left to the
// assessment.
bool runtime_shape(const json* v) {
  if (!v || !v->is_object()) return false;
  const json* git_id = member(*v, "git_id");
  return git_id && git_id->is_string() && hex64(member(*v, "binary_sha256"));
}

bool non_empty_text(const json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

}  // namespace

// Every check runs, so all bad fields are reported together, in array order. authorization_id must
// equal the authorization being restored, not merely be well formed.
std::vector<std::string> malformed_fields(const json& handoff, const std::string& authorization_id) {
  const std::pair<const char*, std::function<bool(const json*)>> checks[] = {
      {"format", [](const json* v) { return string_is(v, store::kHandoffFormat); }},
      {"authorization_id", [&](const json* v) { return string_is(v, authorization_id); }},
      {"universe_uuid", uuid},
      {"source_host_uuid", uuid},
      {"destination_host_uuid", uuid},
      {"source_container_id", hex64},
      {"image_id", hex64},
      {"checkpoint_operation_id", operation_token},
      {"archive", archive_shape},
      {"manifest", manifest_shape},
      {"runtime", runtime_shape},
      {"kernel_release", non_empty_text},
  };
  std::vector<std::string> failed;
  for (const auto& [field, valid] : checks)
    if (!valid(member(handoff, field))) failed.emplace_back(field);
  return failed;
}

Result<Handoff> load_handoff(const store::Layout& layout, const std::string& authorization_id) {
  auto read = store::read_document(layout.inbox_entry(authorization_id), store::kHandoffFile);
  // These are Failures, not errors, and each carries its own detail object.
  if (!read)
    return failure("The inbox handoff is unusable: " + read.error().message + "; nothing was claimed or restored",
                   json::object());
  if (!*read)
    return failure("No handoff for this authorization in the inbox; nothing was claimed or restored",
                   json{{"authorization_id", authorization_id}});
  store::Document document = std::move(**read);
  const std::vector<std::string> malformed = malformed_fields(document.value, authorization_id);
  if (!malformed.empty())
    return failure("The inbox handoff is malformed; nothing was claimed or restored",
                   json{{"malformed_fields", malformed}});
  Handoff h;
  // The digest covers exactly the bytes that were parsed and checked.
  ZANDREL_ASSIGN(h.sha256, host::sha256_bytes(document.bytes));
  h.bytes = std::move(document.bytes);
  h.doc = std::move(document.value);
  return h;
}

}  // namespace zandrel::restore
