// `container restore` as Podman 4.3.1 runs it, in place or from an archive.
// The import reads the archive as Podman does (its runtime first, then
// spec.dump and config.dump, in temporary directories under TMPDIR), creates
// the container, unpacks the checkpoint and requires checkpoint/inventory.img;
// a restore that fails from there on leaves the created container behind. The
// monitor starts with --restore and the application afresh, then the runtime
// found through PATH restores for as long as asked, consuming graph-root space
// over that time. Without --keep the checkpoint files and logs go afterwards.
//
// Variants come from config.json ("restore": {"variant", "duration_ms",
// "consumes_bytes"}) or the container's options ("restore_variant", ...):
//   ok, fail, fail_leaving_processes, not_running, not_restored, wrong_gitid,
//   missing_marker, two_fresh_cgroups, conmon_without_env,
//   hang_before_launch, hang_after_launch
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/cgroups.h"
#include "common/proc_util.h"
#include "common/space_ledger.h"
#include "common/timefmt.h"
#include "podman/checkpoint_archive.h"
#include "podman/checkpoint_common.h"
#include "podman/commands.h"
#include "podman/flags.h"
#include "podman/monitor.h"
#include "podman/runtime.h"
#include "podman/store.h"

extern char** environ;

namespace zandrel::testhost::podman {

namespace fs = std::filesystem;

namespace {

const std::vector<FlagSpec> kRestoreFlags = {
    {"keep", 'k'},     {"tcp-established"},          {"file-locks"},       {"all", 'a'},
    {"latest", 'l'},   {"import", 'i', true},        {"name", 'n', true},  {"import-previous", 0, true},
    {"ignore-rootfs"}, {"ignore-volumes"},           {"ignore-static-ip"}, {"ignore-static-mac"},
    {"pod", 0, true},  {"publish", 'p', true, true}, {"print-stats"}};

const std::vector<std::string> kRestoreNotSimulated = {
    "tcp-established",   "all", "latest", "import-previous", "ignore-rootfs", "ignore-volumes", "ignore-static-ip",
    "ignore-static-mac", "pod", "publish"};

[[noreturn]] void hang() {
  std::fflush(stdout);
  for (;;) ::pause();
}

// Another workload's container cgroup, appearing while the restore runs.
void start_unrelated_scope() {
  const std::string other = "machine.slice/libpod-" + sim::random_hex64() + ".scope";
  sim::ScopeLock lock;
  if (!sim::make_cgroup(other) || !sim::publish_cgroup(other, "4096\n")) return;
  int joined[2];
  if (::pipe2(joined, O_CLOEXEC) != 0) return;
  pid_t first = ::fork();
  if (first != 0) {
    ::close(joined[1]);
    // End of file once the sleeper is in its scope (or gone).
    char ignored;
    while (::read(joined[0], &ignored, 1) > 0) {
    }
    ::close(joined[0]);
    if (first > 0) ::waitpid(first, nullptr, 0);
    return;
  }
  ::setsid();
  if (::fork() != 0) ::_exit(0);
  sim::join_cgroup(other);
  sim::register_scope(other);
  ::close(joined[1]);
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  ::execl("/usr/bin/sleep", "sleep", "1000000", static_cast<char*>(nullptr));
  ::_exit(127);
}

// Podman 4.x's conmon keeps an allow-list of the environment; this variant
// shows a monitor without the attestation variables.
std::vector<std::string> environment_without_attestation() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string(*e).rfind("ZANDREL_RESTORE_", 0) != 0) env.emplace_back(*e);
  return env;
}

// The monitor's environment as the container's options alter it
// ("monitor_env": {"NAME": "value"}): one wrong attestation value.
std::vector<std::string> altered_environment(const json& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(entry);
  }
  for (auto& [name, value] : changes.items()) env.push_back(name + "=" + value.get<std::string>());
  return env;
}

// Changes the container's record; once it names the launched processes, an
// application that already ended is recorded as exited with it.
void set_state(const std::string& id, const json& members) {
  Store store;
  if (json* c = store.find_container(id)) {
    for (auto& [k, v] : members.items()) (*c)[k] = v;
    apply_recorded_exit(*c);
    store.save();
  }
}

// Restores the container `id` (in place, or from `archive` into the
// container just created for it); the error text, or nothing.
std::optional<std::string> restore_container(const std::string& id, const std::string& archive,
                                             const ParsedFlags& flags) {
  ContainerLock lock(id);
  if (auto missing = criu_unavailable()) return *missing;
  json record;
  {
    Store store;
    json* c = store.find_container(id);
    if (!c) return "no container with ID " + id + " found in database: no such container";
    const std::string status = (*c)["status"];
    if (status == "running" || status == "stopping" || status == "paused")
      return "container " + id + " is running or paused, cannot restore: container state improper";
    record = *c;
  }
  if (!archive.empty())
    if (auto failed = import_checkpoint(id, archive)) return failed;
  const fs::path dir = static_dir(id);
  const fs::path inventory = dir / "checkpoint/inventory.img";
  if (!fs::exists(inventory))
    return "a complete checkpoint for this container cannot be found, cannot restore: stat " + inventory.string() +
           ": no such file or directory";
  sim::overwrite_in_place(dir / "restore.log", "");
  const std::string variant = runtime_choice(record, "restore", "variant", json("ok"));
  if (variant == "hang_before_launch") hang();

  std::optional<std::vector<std::string>> monitor_env;
  const json& options = record["options"];
  if (variant == "conmon_without_env")
    monitor_env = environment_without_attestation();
  else if (options.is_object() && options.contains("monitor_env"))
    monitor_env = altered_environment(options["monitor_env"]);
  // The other workload's cgroup appears first, so that no observer can see
  // the restored container's cgroups alone: both are fresh together.
  if (variant == "two_fresh_cgroups" && sim::cgroups_available()) start_unrelated_scope();
  if (variant != "not_running") {
    LaunchOptions launch;
    launch.restore = true;
    launch.monitor_env = monitor_env ? &*monitor_env : nullptr;
    if (auto error = launch_container(record, launch)) {
      set_state(id, {{"restore_log", true}});
      return *error;
    }
  }
  std::vector<std::string> criu_flags;
  if (flags.enabled("file-locks")) criu_flags.push_back("--file-locks");
  int status = run_criu("restore", id, "restore.log", criu_flags,
                        {{"variant", variant},
                         {"duration_ms", runtime_choice(record, "restore", "duration_ms", json(0))},
                         {"consumes_bytes", runtime_choice(record, "restore", "consumes_bytes", json(0))},
                         {"container_id", id}});
  if (status != 0) {
    // CRIU ends what it restored when it fails, and the monitor with it;
    // the variant that leaves them running leaves them unknown to Podman.
    set_state(id, {{"restore_log", true}, {"pid", 0}, {"conmon_pid", 0}});
    if (variant != "fail_leaving_processes" && sim::cgroups_available()) {
      sim::kill_cgroup(app_cgroup(id));
      sim::kill_cgroup(monitor_cgroup(id));
    }
    return runtime_failure("restore", id, {});
  }
  const bool keep = flags.enabled("keep");
  if (!keep) {
    std::error_code ignored;
    fs::remove_all(dir / "checkpoint", ignored);
    for (const char* name : {"restore.log", "dump.log", "stats-dump", "stats-restore", "network.status"})
      fs::remove(dir / name, ignored);
  }
  const int64_t now = sim::now_ns();
  json state = {{"status", "running"},
                {"started_ns", now},
                {"exit_code", 0},
                {"checkpointed", false},
                {"checkpointed_ns", 0},
                {"restored", variant != "not_restored"},
                {"restored_ns", now},
                {"restore_log", keep},
                {"checkpoint_log", keep && fs::exists(dir / "dump.log")},
                {"pid", record["pid"]},
                {"pid_start", record.value("pid_start", 0ULL)},
                {"conmon_pid", record["conmon_pid"]},
                {"conmon_start", record.value("conmon_start", 0ULL)}};
  if (variant == "not_running")
    state.update({{"status", "exited"}, {"exit_code", 1}, {"finished_ns", now}, {"pid", 0}, {"conmon_pid", 0}});
  set_state(id, state);
  if (variant == "hang_after_launch") hang();
  return std::nullopt;
}

// The import's own steps before the restore: the container is created from
// the archive's configuration under its new name and a new ID.
std::optional<std::string> import_container(const std::string& archive, const ParsedFlags& flags, std::string& id) {
  std::string error;
  auto imported = read_archive_config(archive, error);
  if (!imported) return error;
  const json& config = imported->config;
  std::string name = flags.value("name");
  if (name.empty()) name = config.value("name", std::string("restored"));
  Store store;
  if (json* other = store.find_named(name))
    return "creating container storage: the container name \"" + name + "\" is already in use by " +
           (*other)["id"].get<std::string>() +
           ". You have to remove that container to be able to reuse that name: that name is already in use";
  const std::string image_id = config.value("rootfsImageID", std::string());
  json* image = store.find_image(image_id);
  if (!image) return image_id + ": image not known";
  json c = new_container_record();
  id = sim::random_hex64();
  c["id"] = id;
  c["name"] = name;
  c["created_ns"] = sim::now_ns();
  c["image_id"] = (*image)["id"];
  c["image_name"] = config.value("rootfsImageName", (*image)["id"].get<std::string>());
  c["cmd"] = config.value("command", json::array());
  c["labels"] = config.value("labels", json::object());
  if (config.contains("stopSignal")) c["stop_signal"] = config["stopSignal"];
  c["options"] = options_for(name);
  store.containers().push_back(c);
  store.save();
  return std::nullopt;
}

}  // namespace

int cmd_restore(const Args& args) {
  auto flags = parse_flags(args, kRestoreFlags, "container restore");
  if (!flags) return 125;
  const std::string archive = flags->value("import");
  // Podman reads the runtime out of an archive before anything else.
  if (flags->has("import"))
    if (auto failed = archive_runtime(archive).first) return fail(125, *failed);
  if (archive.empty() && flags->enabled("ignore-rootfs"))
    return fail(125, "--ignore-rootfs can only be used with image or --import");
  if (archive.empty() && flags->enabled("ignore-volumes"))
    return fail(125, "--ignore-volumes can only be used with image or --import");
  if (archive.empty() && !flags->value("name").empty())
    return fail(125, "--name can only be used with image or --import");
  if (auto option = first_given(*flags, kRestoreNotSimulated))
    return fail(125, "the simulator does not implement --" + *option);
  if (archive.empty() && flags->positional.empty()) return fail(125, "you must provide at least one name or id");

  const int64_t started = sim::now_ns();
  StatsReport report("restore");
  std::vector<std::string> errors;
  if (!archive.empty()) {
    std::string id;
    auto error = import_container(archive, *flags, id);
    if (!error) error = restore_container(id, archive, *flags);
    if (error)
      errors.push_back(*error);
    else
      report.add("", id);
  } else {
    for (const auto& ref : flags->positional) {
      std::string id;
      {
        Store store;
        if (store.ambiguous(ref)) {
          errors.push_back(store.lookup_error(ref));
          continue;
        }
        json* c = store.find_container(ref);
        // A reference that is no container could name a checkpoint image.
        if (!c) {
          errors.push_back("no such container or image: " + ref);
          continue;
        }
        id = (*c)["id"];
      }
      auto error = restore_container(id, "", *flags);
      if (error)
        errors.push_back(*error);
      else
        report.add(ref, id);
    }
  }
  report.print(flags->enabled("print-stats"), started);
  return fail_all(errors);
}

}  // namespace zandrel::testhost::podman
