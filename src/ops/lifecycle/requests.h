#pragma once
// The validated fields of the lifecycle operations, each parsed in its
// fixed order; the universe UUID and the operation ID travel beside them.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::lifecycle {

struct CreateRequest {
  std::string image;  // "sha256:" + 64 hex digits, as given
  std::vector<std::string> command;
};
struct CloneRequest {
  std::string source_uuid;
};
struct DeleteRequest {};
struct StartRequest {
  std::uint64_t observe_seconds = 2;
};
enum class OnTimeout { kill, leave_running };
struct StopRequest {
  std::uint64_t timeout_seconds = 0;
  OnTimeout on_timeout = OnTimeout::kill;
};

Result<CreateRequest> parse_create(const json& request, const std::string& universe_uuid);
Result<CloneRequest> parse_clone(const json& request, const std::string& universe_uuid);
Result<DeleteRequest> parse_delete(const json& request, const std::string& universe_uuid);
Result<StartRequest> parse_start(const json& request, const std::string& universe_uuid);
Result<StopRequest> parse_stop(const json& request, const std::string& universe_uuid);

}  // namespace zandrel::lifecycle
