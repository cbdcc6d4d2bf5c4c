#pragma once
// Every fixed command line, time bound and output marker the daemon relies on
// when it talks to the host's tools (the paths themselves are in
// host/paths.h). Callers build argument vectors only through these, so the
// exact shape of each command is written down once.

#include "host/paths.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::host {

using Args = std::vector<std::string>;
using Labels = std::vector<std::pair<std::string, std::string>>;

// GNU timeout: the signals it sends and the codes it exits with after them.
inline constexpr const char* kTimeoutTerm = "--signal=TERM";
inline constexpr const char* kTimeoutKill = "--signal=KILL";
inline constexpr int kTimeoutTermExit = 124;
inline constexpr int kTimeoutKillExit = 137;

// "/usr/bin/timeout" arguments that bound `program args…` by `bound`
// seconds with a TERM, then a KILL `kill_after` seconds later.
Args bounded_by_timeout(unsigned bound, unsigned kill_after, const std::string& program, const Args& args);

// Time bounds of the Podman layer's calls, in seconds.
inline constexpr unsigned kPodmanListBound = 30;    // listings, inspections, the graph root
inline constexpr unsigned kPodmanActionBound = 30;  // create, start, kill, rm, image rm
inline constexpr unsigned kPodmanCommitBound = 300;
inline constexpr unsigned kPodmanStopMargin = 30;  // `stop --time N` runs under N + this
inline constexpr unsigned kPodmanKillAfter = 5;    // grace between TERM and KILL
// The host report's graph-root question.
inline constexpr unsigned kGraphRootReportBound = 10;
// The inventory listing runs without `timeout`, under the daemon's own
// deadline.
inline constexpr std::chrono::seconds kInventoryDeadline{15};
// One bound for a whole nested container-details chain, and its KILL grace.
inline constexpr unsigned kNestedQueryBound = 10;
inline constexpr unsigned kNestedQueryKillAfter = 2;

// Podman command lines (the arguments after "/usr/bin/podman").
namespace podman_args {
Args ps_all();                                        // ps --all --format json
Args images_all();                                    // images --all --format json
Args graph_root();                                    // info --format {{.Store.GraphRoot}}
Args container_inspect(const Args& names_or_ids);     // container inspect <names…>
Args container_inspect_sized(const std::string& id);  // container inspect --size <id>
Args create(const std::string& name, const Labels& labels, const std::string& image, const Args& command);
Args commit(const std::string& source, const std::string& reference, const Labels& labels);
Args image_rm(const Args& references);
Args rm(const std::string& id);
Args start(const std::string& name);
Args kill(const std::string& signal, const std::string& name);
Args stop(unsigned seconds, const std::string& name);
Args checkpoint(const std::string& archive, const std::string& id);
Args restore_import(const std::string& archive, const std::string& name);
Args restore_in_place(const std::string& id);
Args stats(const std::string& id);  // stats --no-stream --format json <id>
// The prefix that runs the rest of a Podman command line in the rootful
// Podman inside container `parent`.
Args exec_in(const std::string& parent);
}  // namespace podman_args

// Stop reported by Podman when the stop signal did not end the container.
inline constexpr const char* kStopEscalatedMarker = "resorting to SIGKILL";

// The packaged checkpoint runtime: version probe, self-check, log markers.
inline constexpr const char* kRuntimeVersionArg = "--version";
inline constexpr const char* kRuntimeCheckArg = "check";
inline const std::string kRuntimeGitidMarker = std::string("(gitid ") + kRuntimeGitId + ")";
inline constexpr const char* kDumpFinished = "Dumping finished successfully";
inline constexpr const char* kRestoreFinished = "Restore finished successfully";

// Entries every checkpoint archive lists.
inline constexpr const char* kArchiveConfigDump = "config.dump";
inline constexpr const char* kArchiveSpecDump = "spec.dump";
inline constexpr const char* kArchiveInventory = "checkpoint/inventory.img";
inline constexpr const char* kArchiveRequiredEntries[] = {kArchiveConfigDump, kArchiveSpecDump, kArchiveInventory};

// Transient systemd scopes.
inline constexpr const char* kCheckpointUnitPrefix = "zandrel-checkpoint-";
inline constexpr const char* kRestoreUnitPrefix = "zandrel-restore-";
inline constexpr const char* kRestoreLocalUnitPrefix = "zandrel-restore-local-";
inline constexpr const char* kScopeSuffix = ".scope";
// "/usr/bin/systemd-run" arguments that run `command` (path first) in the
// transient scope `unit`.
Args scope_run(const std::string& unit, const Args& command);
// "/usr/bin/systemctl" arguments reading a unit's ActiveState.
Args unit_active_state(const std::string& unit);
// "/usr/bin/systemctl" arguments stopping a unit, and the KILL bound
// "/usr/bin/timeout" puts on that stop.
Args unit_stop(const std::string& unit);
inline constexpr unsigned kUnitStopBound = 30;
// ActiveState values that mean a unit is not busy.
inline constexpr const char* kUnitInactive = "inactive";
inline constexpr const char* kUnitFailed = "failed";
// "/usr/bin/env" arguments that drop the service manager's invocation ID.
Args without_invocation_id();
inline constexpr const char* kInvocationId = "INVOCATION_ID";

// Archive and file tools.
Args tar_list(const std::string& archive);            // tar -tf <archive>
Args tar_extract_config(const std::string& archive);  // tar -xOf <archive> config.dump
Args zstd_decompress(const std::string& archive);     // zstd -dcq -- <archive>
Args df_available(const std::string& path);           // df -B1 --output=avail -- <path>
Args df_capacity(const std::string& path);            // df -B1 --output=size,avail -- <path>
// The host report's capacity question runs under this bound and KILL grace.
inline constexpr unsigned kDfReportBound = 5;
inline constexpr unsigned kDfReportKillAfter = 1;
Args du_bytes(const std::string& directory);  // du -sb -- <dir>
Args sha256_file(const std::string& path);    // sha256sum -- <path>

}  // namespace zandrel::host
