/*
 * Judges a destination's outcome document against the authorization it claims to answer. It
 * collects a message for every binding that differs rather than stopping at the first. Each member
 * is read as text, so a missing or non-string member compares as empty and fails against any
 * recorded value. Two helpers accept the only two allowed shapes of the result and the restored
 * container ID.
 */
#include "ops/transfer/outcome_binding.h"

#include "common/text.h"
#include "journal/request_fields.h"

namespace zandrel::transfer {
namespace {

// restored requires restored_container_id to be lowercase hex of length 64. The tests show that 63
// characters, or uppercase, fail.
bool restored_with_id(const json& outcome) {
  return text_member(outcome, "result") == kRestored && is_lower_hex(text_member(outcome, "restored_container_id"), 64);
}

// not_restored accepts the ID member absent or JSON null. Any other value, even an empty string,
// fails this shape.
bool not_restored_without_id(const json& outcome) {
  const json* id = member(outcome, "restored_container_id");
  return text_member(outcome, "result") == kNotRestored && (!id || id->is_null());
}

}  // namespace

std::vector<std::string> outcome_mismatches(const json& outcome, const store::Authorization& a,
                                            const std::string& source_host_uuid) {
  std::vector<std::string> found;
  // Format is checked first, so its message always heads the list.
  const std::string format = text_member(outcome, "format");
  if (format != store::kOutcomeFormat)
    found.push_back("format " + double_quoted(format) + " is not " + store::kOutcomeFormat);
  if (text_member(outcome, "authorization_id") != a.authorization_id)
    found.push_back("the outcome names another authorization");
  const std::string handoff = text_member(outcome, "handoff_sha256");
  if (handoff != a.handoff_sha256)
    found.push_back("the outcome is bound to handoff " + double_quoted(handoff) +
                    ", not to this authorization's handoff " + a.handoff_sha256);
  if (text_member(outcome, "universe_uuid") != a.universe_uuid) found.push_back("the outcome names another universe");
  // The source host is compared with the caller's argument, not with anything stored on the
  // authorization.
  if (text_member(outcome, "source_host_uuid") != source_host_uuid)
    found.push_back("the outcome names another source host");
  if (text_member(outcome, "destination_host_uuid") != a.destination_host_uuid)
    found.push_back("the outcome comes from another destination host");
  const std::string destination_operation = text_member(outcome, "destination_operation_id");
  // Empty is refused explicitly before token_form. The tests show that an underscore, or more than
  // 80 characters, is also refused.
  if (destination_operation.empty() || !journal::token_form(destination_operation))
    found.push_back("the outcome lacks a valid destination operation ID");
  // One message covers every bad result shape, whichever half of the rule failed.
  if (!restored_with_id(outcome) && !not_restored_without_id(outcome))
    found.push_back("result must be restored with a restored container ID, or not_restored without one");
  return found;
}

}  // namespace zandrel::transfer
