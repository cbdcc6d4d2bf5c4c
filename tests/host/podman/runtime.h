// The OCI runtime and CRIU as Podman drives them. The checkpointing runtime is
// the "criu" the Podman process finds through its PATH, as runc finds it: with
// the packaged runtime's directory first, that is the packaged kit; without
// it, whatever else the PATH offers (on this machine the distribution's CRIU,
// which cannot checkpoint here). The runtime writes the dump or restore log;
// Podman only reads its exit status.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::testhost::podman {

// "runc" unless the host's config.json chooses "oci_runtime"; and its path.
std::string oci_runtime();
std::string oci_runtime_path();
// "cgroupfs" (this machine's Podman) unless config.json chooses "cgroup_manager".
std::string cgroup_manager();

// Podman's check that a usable CRIU exists: the error text Podman prints when
// "criu" is not found through PATH or is older than 3.11, else nothing.
std::optional<std::string> criu_unavailable();

// Runs "criu <action> --images-dir <static>/checkpoint --work-dir <static>
// --log-file <log> <extra...>" through PATH, handing the simulator's choices
// for this run (variant, duration, bytes consumed) in SIM_RUNTIME_REQUEST.
// Returns the wait status (-1 when it could not run).
int run_criu(const std::string& action, const std::string& container_id, const std::string& log_file,
             const std::vector<std::string>& extra, const nlohmann::json& request);

// What Podman prints on standard error when runc's checkpoint or restore
// failed, as Podman 4.3.1 with runc prints it on this machine.
std::string runtime_failure(const std::string& action, const std::string& container_id,
                            const std::vector<std::string>& runc_flags);

}  // namespace zandrel::testhost::podman
