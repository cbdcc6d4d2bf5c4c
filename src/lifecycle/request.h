#pragma once
// The validated form of a journaled request: one variant per operation,
// carrying exactly the fields that operation takes. The universe UUID and the
// operation ID travel beside it.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zandrel::lifecycle {

namespace request {

struct Create {
  std::string image;  // "sha256:" + 64 hex digits, as given
  std::vector<std::string> command;
};
struct Clone {
  std::string source_uuid;
};
struct Delete {};
struct Start {
  std::uint64_t observe_seconds = 2;
};
enum class OnTimeout { kill, leave_running };
struct Stop {
  std::uint64_t timeout_seconds = 0;
  OnTimeout on_timeout = OnTimeout::kill;
};
// The source-side assessment and the checkpoint are bound to the same facts.
struct SourceFacts {
  std::string container_id;
  std::string image;
  std::string source_host_uuid;
  std::string destination_host_uuid;
};
struct MigrationPreflight : SourceFacts {};
struct MigrationCheckpoint : SourceFacts {};
struct AuthorizeTransfer {
  std::string checkpoint_operation_id;
  std::string destination_host_uuid;
  std::string authorization_ref;
};
struct ByAuthorization {
  std::string authorization_id;
};
struct CompleteTransfer : ByAuthorization {};
struct RetireSource : ByAuthorization {};
struct DestinationPreflight : ByAuthorization {};
struct Restore : ByAuthorization {};
struct ByCheckpoint {
  std::string checkpoint_operation_id;
};
struct Release : ByCheckpoint {};
struct Abandon : ByCheckpoint {};
struct RestoreLocal : ByCheckpoint {};
struct RestoreAbort {
  std::string authorization_id;
  bool reclaim_processes = false;
  std::string authorization_ref;
};

}  // namespace request

using Request =
    std::variant<request::Create, request::Clone, request::Delete, request::Start, request::Stop,
                 request::MigrationPreflight, request::MigrationCheckpoint, request::AuthorizeTransfer,
                 request::CompleteTransfer, request::RetireSource, request::Release, request::Abandon,
                 request::RestoreLocal, request::DestinationPreflight, request::Restore, request::RestoreAbort>;

// The operation name of a validated request ("create", "migration_restore", ...).
std::string_view operation_name(const Request& request);

// Every operation name the journal accepts.
bool journaled_operation(std::string_view operation);

// Validates the operation's own fields in their fixed order; the first
// violated rule gives its message.
Result<Request> parse(std::string_view operation, const std::string& universe_uuid, const json& request);

}  // namespace zandrel::lifecycle
