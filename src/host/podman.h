#pragma once
// The Podman layer: every call to the local rootful Podman is built here.
// Operations go through `run` (bounded by "/usr/bin/timeout", a private
// TMPDIR, no service-manager invocation ID, standard input empty); failed
// runs become operator texts through podman_error; containers are found and
// read through inspect, containers and images. The inventory listing and the
// nested container-details chain have their own forms (host/podman_reports.h)
// and are built from the same command table.

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "host/commands.h"

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::host {

struct PodmanRun {
  WaitStatus status;
  std::string out, err;  // raw bytes
};

// The operator text for a failed run: the bound text when timeout ended it
// (a normal exit with 124 or 137), else Podman's trimmed standard error.
std::string podman_error(const Args& args, unsigned bound_seconds, const PodmanRun& run);

// "zandrel-" + the universe UUID as given.
std::string container_name(std::string_view universe);

class Podman {
 public:
  // `scratch_dir` is Podman's TMPDIR: a directory of the daemon's own,
  // emptied at every start and before calls that leave files behind.
  explicit Podman(std::string scratch_dir) : scratch_(std::move(scratch_dir)) {}

  const std::string& scratch_dir() const { return scratch_; }
  // Removes and recreates the scratch directory with mode 0700.
  Status empty_scratch() const;

  // The command that runs "/usr/bin/podman args…" under "/usr/bin/timeout"
  // (TERM after `bound_seconds`, KILL 5 s later) in the Podman layer's
  // environment.
  Command command(unsigned bound_seconds, const Args& args) const;
  // Runs that command capturing both outputs whole. Fails only when the
  // program cannot be started.
  Result<PodmanRun> run(unsigned bound_seconds, const Args& args) const;
  // Standard output of a successful run, checked to be UTF-8; any other exit
  // is an error with the podman_error text.
  Result<std::string> call(unsigned bound_seconds, const Args& args) const;

  // Podman's list of every container; "Invalid inventory" when the answer is
  // not a JSON array.
  Result<json> containers() const;
  // Podman's list of all local images; "Invalid image inventory" when the
  // answer is not a JSON array.
  Result<json> images() const;
  // The inspect document of the container named exactly `name`, nullopt when
  // the listing has no such name. The document is null when Podman's inspect
  // answer is an empty list.
  Result<std::optional<json>> inspect(const std::string& name) const;
  // A universe's container: present or not, its state view and whether it
  // carries this universe's label.
  Result<json> observe(const std::string& universe) const;
  // Podman's graph root as it reports it, trimmed.
  Result<std::string> graph_root(unsigned bound_seconds) const;

 private:
  std::string scratch_;
};

// The view `observe` answers, of an inspection already made.
json observation(const std::string& universe, const std::optional<json>& doc);

}  // namespace zandrel::host
