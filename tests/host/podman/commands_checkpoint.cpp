// `container checkpoint` as Podman 4.3.1 runs it with runc. CRIU cannot run on
// the test machine, so no memory is saved: the runtime found through PATH
// (tools/kit.cpp for the packaged kit) writes the dump log and the checkpoint
// directory and takes as long as asked, then the processes end, the archive
// is exported in the chosen compression, and only then is the container
// checkpointed. Without --keep the dump files and the log go again.
//
// Variants for failure tests come from config.json ("checkpoint": {"variant",
// "duration_ms"}) or the container's options ("checkpoint_variant",
// "checkpoint_duration_ms"): ok, fail, missing_marker, wrong_gitid,
// missing_entry, empty_archive, no_archive. "pages_bytes" (or the option
// "checkpoint_pages_bytes") sizes the dumped memory, so that benchmarks get
// an archive as large as a real workload's.
#include <unistd.h>

#include <cstdio>

#include "common/cgroups.h"
#include "common/proc_util.h"
#include "common/timefmt.h"
#include "podman/checkpoint_archive.h"
#include "podman/checkpoint_common.h"
#include "podman/commands.h"
#include "podman/documents.h"
#include "podman/flags.h"
#include "podman/monitor.h"
#include "podman/runtime.h"
#include "podman/store.h"

namespace zandrel::testhost::podman {

namespace fs = std::filesystem;

namespace {

const std::vector<FlagSpec> kCheckpointFlags = {
    {"keep", 'k'},     {"leave-running", 'R'},    {"tcp-established"},     {"file-locks"},     {"all", 'a'},
    {"latest", 'l'},   {"export", 'e', true},     {"ignore-rootfs"},       {"ignore-volumes"}, {"pre-checkpoint", 'P'},
    {"with-previous"}, {"create-image", 0, true}, {"compress", 'c', true}, {"print-stats"}};

// Options Podman has that the simulator does not act on; refused, so that
// nothing passes that would behave differently on a real host.
const std::vector<std::string> kCheckpointNotSimulated = {"leave-running",  "tcp-established", "all",
                                                          "latest",         "ignore-rootfs",   "ignore-volumes",
                                                          "pre-checkpoint", "with-previous",   "create-image"};

// The processes end as CRIU's dump ends them, without the monitor recording
// an exit (the container's state is Podman's to set).
void end_processes(const std::string& id) {
  {
    Store store;
    if (json* c = store.find_container(id)) {
      (*c)["pid"] = 0;
      (*c)["conmon_pid"] = 0;
      store.save();
    }
  }
  if (sim::cgroups_available()) sim::kill_cgroup(app_cgroup(id));
}

// One container's checkpoint; the error text, or nothing.
std::optional<std::string> checkpoint_one(const std::string& ref, const ParsedFlags& flags) {
  std::string id, variant;
  int pid = 0;
  long duration_ms = 0;
  json pages_bytes;
  {
    Store store;
    json* c = store.find_container(ref);
    if (!c) return store.lookup_error(ref);
    id = (*c)["id"];
  }
  const fs::path dir = static_dir(id);
  const std::string target = flags.value("export");
  // Podman writes the configuration dumps for an export first, before it
  // takes the lock or looks for CRIU, and nowhere else: whatever fails next
  // leaves them behind.
  if (!target.empty()) write_configuration_dumps(id);
  ContainerLock lock(id);
  if (auto missing = criu_unavailable()) return *missing;
  {
    Store store;
    json* c = store.find_container(id);
    if (!c) return store.lookup_error(ref);
    if ((*c)["status"] != "running")
      return "\"" + (*c)["status"].get<std::string>() +
             "\" is not running, cannot checkpoint: container state improper";
    pid = (*c)["pid"];
    variant = runtime_choice(*c, "checkpoint", "variant", json("ok"));
    duration_ms = runtime_choice(*c, "checkpoint", "duration_ms", json(0));
    pages_bytes = runtime_choice(*c, "checkpoint", "pages_bytes", json(nullptr));
  }
  // A size that is not a byte count is a mistake in the test, never a
  // default: the archive would silently be the small one.
  if (!pages_bytes.is_null() && !pages_bytes.is_number_unsigned())
    return "the simulator's checkpoint pages_bytes must be a non-negative integer, not " + pages_bytes.dump();
  sim::overwrite_in_place(dir / "dump.log", "");
  std::vector<std::string> runc_flags;
  if (flags.enabled("file-locks")) runc_flags.push_back("--file-locks");
  std::vector<std::string> criu_flags = {"--tree", std::to_string(pid)};
  criu_flags.insert(criu_flags.end(), runc_flags.begin(), runc_flags.end());
  int status = run_criu(
      "dump", id, "dump.log", criu_flags,
      {{"variant", variant}, {"duration_ms", duration_ms}, {"container_id", id}, {"pages_bytes", pages_bytes}});
  // A failed dump leaves the container running; CheckpointLog is set only in
  // Podman's memory and never saved.
  if (status != 0) return runtime_failure("checkpoint", id, runc_flags);

  end_processes(id);
  if (!target.empty() && variant != "no_archive") {
    std::optional<std::string> failed;
    if (variant == "empty_archive") {
      std::string error;
      int fd = create_export_file(target, error);
      if (fd < 0)
        failed = error;
      else
        ::close(fd);
    } else {
      failed =
          export_checkpoint(id, target, flags.value("compress", "zstd"), variant == "missing_entry" ? "spec.dump" : "");
    }
    if (failed) {
      // The dump ended the processes; the monitor's exit status is what
      // Podman finds next, and the container is not checkpointed.
      Store store;
      if (json* c = store.find_container(id)) {
        (*c)["status"] = "exited";
        (*c)["exit_code"] = 137;
        (*c)["finished_ns"] = sim::now_ns();
        store.save();
      }
      return *failed;
    }
  }
  const bool keep = flags.enabled("keep");
  if (!keep)
    for (const char* name : {"dump.log", "stats-dump", "config.dump", "spec.dump"}) {
      std::error_code ignored;
      fs::remove(dir / name, ignored);
    }
  Store store;
  json* c = store.find_container(id);
  if (!c) return store.lookup_error(ref);
  const int64_t now = sim::now_ns();
  (*c)["status"] = "exited";
  (*c)["finished_ns"] = now;
  (*c)["checkpointed"] = true;
  (*c)["checkpointed_ns"] = now;
  (*c)["checkpoint_log"] = keep;
  (*c)["restored"] = false;
  (*c)["restored_ns"] = 0;
  store.save();
  return std::nullopt;
}

}  // namespace

int cmd_checkpoint(const Args& args) {
  auto flags = parse_flags(args, kCheckpointFlags, "container checkpoint");
  if (!flags) return 125;
  if (flags->has("compress")) {
    if (flags->value("export").empty()) return fail(125, "--compress can only be used with --export");
    std::string compression = flags->value("compress");
    if (compression != "none" && compression != "gzip" && compression != "zstd")
      return fail(125, "selected compression algorithm (\"" + compression +
                           "\") not supported. Please select one from: gzip, none, zstd");
  }
  if (auto option = first_given(*flags, kCheckpointNotSimulated))
    return fail(125, "the simulator does not implement --" + *option);
  if (flags->positional.empty()) return fail(125, "you must provide at least one name or id");
  const int64_t started = sim::now_ns();
  StatsReport report("checkpoint");
  std::vector<std::string> errors;
  for (const auto& ref : flags->positional) {
    auto error = checkpoint_one(ref, *flags);
    if (error)
      errors.push_back(*error);
    else
      report.add(ref, resolved_id(ref));
  }
  report.print(flags->enabled("print-stats"), started);
  return fail_all(errors);
}

}  // namespace zandrel::testhost::podman
