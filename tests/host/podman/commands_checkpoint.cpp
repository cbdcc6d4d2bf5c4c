// Checkpoint and restore. CRIU cannot run on the test machine, so nothing of a
// process's memory is saved: a checkpoint ends the container's processes and
// leaves what Podman leaves (a zstd-compressed tar with config.dump, spec.dump
// and checkpoint/, the dump log in the container's static directory, the
// checkpointed state), and a restore starts the container's command afresh in
// new scopes, with a monitor that inherits the restore command's environment.
//
// Variants for failure tests come from config.json ("checkpoint"/"restore":
// {"variant": ...}) or the container's options ("checkpoint_variant",
// "restore_variant"):
//   checkpoint: ok, fail, missing_marker, wrong_gitid, missing_entry,
//               empty_archive, no_archive
//   restore:    ok, fail, fail_leaving_processes, not_running, not_restored,
//               wrong_gitid, missing_marker, two_fresh_cgroups,
//               conmon_without_env, hang_before_launch, hang_after_launch
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/cgroups.h"
#include "common/proc_util.h"
#include "common/timefmt.h"
#include "podman/commands.h"
#include "podman/documents.h"
#include "podman/monitor.h"
#include "podman/store.h"

extern char** environ;

namespace zandrel::testhost::podman {

namespace fs = std::filesystem;

static constexpr const char* kGitId = "(gitid v3.15.5.3)";

static std::string variant(const json& c, const std::string& kind) {
  const json& options = c["options"];
  std::string key = kind + "_variant";
  if (options.is_object() && options.contains(key)) return options[key].get<std::string>();
  json config = sim::read_config(control_dir());
  return config.value(kind, json::object()).value("variant", std::string("ok"));
}

static std::string flag_value(const Args& args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind(name + "=", 0) == 0) return args[i].substr(name.size() + 1);
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

static Args positional_of(const Args& args, const std::vector<std::string>& with_value) {
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("-", 0) == 0) {
      if (std::find(with_value.begin(), with_value.end(), args[i]) != with_value.end()) ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

static std::string criu_log(const std::string& gitid, const std::string& last_line) {
  return "(00.000000) Version: 3.15 " + gitid + "\n(00.000012) Running on the simulated host\n" +
         "(00.004210) " + last_line + "\n";
}

static void print_stats(const std::string& kind, const std::string& id) {
  ordered_json stats;
  stats["podman_" + kind + "_duration"] = 31502;
  ordered_json container;
  container["Id"] = id;
  container["runtime_" + kind + "_duration"] = 27008;
  container["criu_statistics"] = kind == "checkpoint"
                                     ? ordered_json{{"freezing_time", 371}, {"frozen_time", 9832},
                                                    {"memdump_time", 1077}, {"memwrite_time", 508},
                                                    {"pages_scanned", 2573}, {"pages_written", 265}}
                                     : ordered_json{{"forking_time", 0}, {"restore_time", 10513},
                                                    {"pages_restored", 265}};
  stats["container_statistics"] = {container};
  out(stats.dump(4) + "\n");
}

// Ends the application's processes without letting the monitor record an exit.
static void end_processes(json& c) {
  int pid = c["pid"];
  const std::string id = c["id"];
  c["pid"] = 0;
  c["conmon_pid"] = 0;
  if (sim::cgroups_available()) sim::kill_cgroup(app_cgroup(id));
  else if (pid > 0) ::kill(pid, SIGKILL);
}

int cmd_checkpoint(const Args& args) {
  Args positional = positional_of(args, {"--export", "-e", "--compress", "-c"});
  std::string archive = flag_value(args, "--export");
  if (archive.empty()) archive = flag_value(args, "-e");
  if (positional.size() != 1) return fail(125, "checkpoint needs exactly one container");
  Store store;
  json* c = store.find_container(positional[0]);
  if (!c) return fail(125, store.lookup_error(positional[0]));
  const std::string id = (*c)["id"];
  if ((*c)["status"] != "running")
    return fail(125, "\"" + (*c)["status"].get<std::string>() +
                         "\" is not running, cannot checkpoint: container state improper");
  const std::string v = variant(*c, "checkpoint");
  const fs::path dir = static_dir(id);
  fs::create_directories(dir / "checkpoint");

  (*c)["checkpoint_log"] = true;
  if (v == "fail") {
    sim::overwrite_in_place(dir / "dump.log", criu_log(kGitId, "Error (criu/cr-dump.c:2098): Dumping FAILED."));
    store.save();
    return fail(125, "runc checkpoint failed: criu failed: type DUMP errno 0\nlog file: " +
                         (dir / "dump.log").string() + ": OCI runtime error");
  }
  json config = {{"id", id},
                 {"name", (*c)["name"]},
                 {"rootfsImageID", (*c)["image_id"]},
                 {"rootfsImageName", (*c)["image_name"]},
                 {"command", (*c)["cmd"]},
                 {"labels", (*c)["labels"]},
                 {"stopSignal", (*c)["stop_signal"]},
                 {"createdTime", sim::rfc3339_nano((*c)["created_ns"])}};
  json spec = {{"ociVersion", "1.0.2-dev"}, {"process", {{"args", (*c)["cmd"]}, {"cwd", "/"}}},
               {"hostname", id.substr(0, 12)}};
  sim::overwrite_in_place(dir / "config.dump", config.dump(1) + "\n");
  sim::overwrite_in_place(dir / "spec.dump", spec.dump(1) + "\n");
  sim::overwrite_in_place(dir / "checkpoint/inventory.img", std::string("\x54\x5a\x54\x5a simulated inventory", 24));
  sim::overwrite_in_place(dir / "checkpoint/pages-1.img", std::string(65536, '\x5a'));
  std::string gitid = v == "wrong_gitid" ? "(gitid v3.15.5.2)" : kGitId;
  std::string last = v == "missing_marker" ? "Dumping seemed to go well" : "Dumping finished successfully";
  sim::overwrite_in_place(dir / "dump.log", criu_log(gitid, last));

  end_processes(*c);
  int64_t now = sim::now_ns();
  (*c)["status"] = "exited";
  (*c)["exit_code"] = 0;
  (*c)["finished_ns"] = now;
  (*c)["checkpointed"] = true;
  (*c)["checkpointed_ns"] = now;
  (*c)["restored"] = false;
  store.save();

  if (v == "empty_archive") {
    sim::overwrite_in_place(archive, "");
  } else if (v != "no_archive") {
    std::vector<std::string> tar = {"/usr/bin/tar", "--zstd", "-C", dir.string(), "-cf", archive, "config.dump"};
    if (v != "missing_entry") tar.push_back("spec.dump");
    tar.push_back("checkpoint");
    int status = sim::run_quietly(tar);
    if (status != 0) return fail(125, "exporting the checkpoint to " + archive + " failed");
  }
  print_stats("checkpoint", id);
  return 0;
}

// The restore's shared end: restore log, processes, state.
static int finish_restore(Store& store, json& c, const std::string& v) {
  const std::string id = c["id"];
  const fs::path dir = static_dir(id);
  std::string gitid = v == "wrong_gitid" ? "(gitid v3.15.5.2)" : kGitId;
  bool failing = v == "fail" || v == "fail_leaving_processes";
  std::string last = failing ? "Error (criu/cr-restore.c:2397): Restoring FAILED."
                     : v == "missing_marker" ? "Restore seemed to go well"
                                             : "Restore finished successfully";
  sim::overwrite_in_place(dir / "restore.log", criu_log(gitid, last));
  c["restore_log"] = true;
  if (v == "fail") {
    store.save();
    return fail(125, "runc restore failed: criu failed: type RESTORE errno 0\nlog file: " +
                         (dir / "restore.log").string() + ": OCI runtime error");
  }
  if (v == "hang_before_launch") {
    store.save();
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::optional<std::vector<std::string>> monitor_env;
  if (v == "conmon_without_env") {
    // The monitor starts with an environment of its own, like Podman 4.x's
    // conmon, which keeps only an allow-list.
    monitor_env.emplace();
    for (char** e = environ; e && *e; ++e)
      if (std::string(*e).rfind("ZANDREL_RESTORE_", 0) != 0) monitor_env->emplace_back(*e);
  }
  int64_t now = sim::now_ns();
  if (v == "not_running") {
    // Podman reports success, but the application is already gone.
    c["status"] = "exited";
    c["exit_code"] = 1;
    c["started_ns"] = now;
    c["finished_ns"] = now;
    c["checkpointed"] = false;
    c["restored"] = true;
    c["restored_ns"] = now;
    store.save();
    print_stats("restore", id);
    return 0;
  }
  auto error = launch_container(c, monitor_env ? &*monitor_env : nullptr);
  if (error) {
    store.save();
    return fail(125, *error);
  }
  c["status"] = "running";
  c["started_ns"] = now;
  c["exit_code"] = 0;
  c["checkpointed"] = false;
  c["restored"] = v != "not_restored";
  c["restored_ns"] = now;
  if (v == "fail_leaving_processes") {
    c["status"] = "created";
    c["restored"] = false;
    c["pid"] = 0;  // the processes run on, unknown to Podman
    c["conmon_pid"] = 0;
  }
  if (v == "two_fresh_cgroups" && sim::cgroups_available()) {
    std::string other = "machine.slice/libpod-" + sim::random_hex64() + ".scope";
    sim::make_cgroup(other);
    sim::publish_cgroup(other, "4096\n");
  }
  store.save();
  if (v == "fail_leaving_processes")
    return fail(125, "runc restore failed: criu failed: type RESTORE errno 0\nlog file: " +
                         (dir / "restore.log").string() + ": OCI runtime error");
  print_stats("restore", id);
  if (v == "hang_after_launch") {
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 0;
}

int cmd_restore(const Args& args) {
  std::string archive = flag_value(args, "--import");
  if (archive.empty()) archive = flag_value(args, "-i");
  std::string name = flag_value(args, "--name");
  if (name.empty()) name = flag_value(args, "-n");
  Args positional = positional_of(args, {"--import", "-i", "--name", "-n"});

  if (archive.empty()) {
    if (positional.size() != 1) return fail(125, "restore needs exactly one container");
    Store store;
    json* c = store.find_container(positional[0]);
    // A reference that is no container could name a checkpoint image.
    if (!c)
      return fail(125, store.ambiguous(positional[0]) ? store.lookup_error(positional[0])
                                                      : "no such container or image: " + positional[0]);
    const std::string id = (*c)["id"];
    if ((*c)["status"] == "running" || (*c)["status"] == "stopping")
      return fail(125, "container " + id + " is running or paused, cannot restore: container state improper");
    const fs::path inventory = static_dir(id) / "checkpoint/inventory.img";
    if (!fs::exists(inventory))
      return fail(125, "a complete checkpoint for this container cannot be found, cannot restore: stat " +
                           inventory.string() + ": no such file or directory");
    return finish_restore(store, *c, variant(*c, "restore"));
  }

  auto [status, text] = sim::run_output({"/usr/bin/tar", "-xOf", archive, "config.dump"});
  json config = json::parse(text, nullptr, false);
  if (status != 0 || !config.is_object())
    return fail(125, "failed to read \"config.dump\" from " + archive + ": not a checkpoint archive");
  Store store;
  if (name.empty()) name = config.value("name", std::string("restored"));
  if (json* other = store.find_named(name))
    return fail(125, "creating container storage: the container name \"" + name + "\" is already in use by " +
                         (*other)["id"].get<std::string>() +
                         ". You have to remove that container to be able to reuse that name: that name is "
                         "already in use");
  std::string image_id = config.value("rootfsImageID", std::string());
  json* image = store.find_image(image_id);
  if (!image) return fail(125, image_id + ": image not known");

  json c = new_container_record();
  std::string id = sim::random_hex64();
  c["id"] = id;
  c["name"] = name;
  c["created_ns"] = sim::now_ns();
  c["image_id"] = (*image)["id"];
  c["image_name"] = config.value("rootfsImageName", (*image)["id"].get<std::string>());
  c["cmd"] = config.value("command", json::array());
  c["labels"] = config.value("labels", json::object());
  if (config.contains("stopSignal")) c["stop_signal"] = config["stopSignal"];
  json sim_config = sim::read_config(control_dir());
  json options = sim_config.value("container_defaults", json::object());
  json per_name = sim_config.value("containers", json::object());
  if (per_name.contains(name))
    for (auto& [k, v] : per_name[name].items()) options[k] = v;
  c["options"] = options;
  fs::create_directories(static_dir(id));
  // --keep: the checkpoint files stay in the new container's directory.
  sim::run_quietly({"/usr/bin/tar", "-C", static_dir(id).string(), "-xf", archive});
  store.containers().push_back(c);
  json& stored = store.containers().back();
  return finish_restore(store, stored, variant(stored, "restore"));
}

}  // namespace zandrel::testhost::podman
