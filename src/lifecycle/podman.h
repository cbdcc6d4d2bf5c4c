#pragma once
// The Podman layer: every call to the local rootful Podman goes through
// run_podman (bounded, private TMPDIR, no service-manager invocation ID),
// failed runs become operator texts through podman_error, and containers are
// found and read through inspect, status and state_view.

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::lifecycle {

// Labels that tie a container to its universe and to the operation that made it.
inline constexpr const char* kUniverseLabel = "io.zandrel.universe";
inline constexpr const char* kCreationOperationLabel = "io.zandrel.creation-operation";

// Bound of the listing and inspection calls, in seconds.
inline constexpr unsigned kInspectBound = 30;

struct PodmanRun {
  WaitStatus status;
  std::string out, err;  // raw bytes
};

// Runs "/usr/bin/podman args…" under "/usr/bin/timeout" (TERM after
// `bound_seconds`, KILL 5 s later) with TMPDIR set to the scratch directory,
// INVOCATION_ID removed and standard input empty; both outputs are captured
// whole. Fails only when the scratch directory is not prepared or the
// program cannot be started.
Result<PodmanRun> run_podman(unsigned bound_seconds, const std::vector<std::string>& args);
// Standard output of a successful run, checked to be UTF-8; any other exit
// is an error with the podman_error text.
Result<std::string> podman(unsigned bound_seconds, const std::vector<std::string>& args);
// The operator text for a failed run: the bound text when timeout ended it
// (a normal exit with 124 or 137), else Podman's trimmed standard error.
std::string podman_error(const std::vector<std::string>& args, unsigned bound_seconds, const PodmanRun& run);

// The inspect document of the container named exactly `name`, nullopt when
// the listing has no such name. The document is null when Podman's inspect
// answer is an empty list.
Result<std::optional<json>> inspect(const std::string& name);
// Podman's list of all local images.
Result<json> images();
// An image entry's Id without any leading "sha256:" (empty when not a string).
std::string image_id(const json& entry);

// State.Status, or "unknown".
std::string status(const json& doc);
// Success for "exited", "created" and "stopped".
Status stopped(const json& doc);
// Running, or stopping with a recorded application process (Pid > 0).
bool process_active(const json& doc);
// Seconds since 1970 of a Podman UTC timestamp ("YYYY-MM-DDTHH:MM:SS[.frac]Z"),
// nullopt when the text does not have that shape.
std::optional<std::int64_t> epoch(std::string_view text);
// The compact view of a container's state embedded in results and details.
json state_view(const json& doc);
// A universe's container: present or not, its state view and whether it
// carries this universe's label.
Result<json> observe(const std::string& universe);
// The creation-operation label, when it is a string.
std::optional<std::string> label(const json& doc);
// "zandrel-" + the universe UUID as given.
std::string container_name(std::string_view universe);

}  // namespace zandrel::lifecycle
