/*
 * Builds the JSON documents that `container inspect`, `ps` and `images` print, each as an
 * ordered_json so members come out in the order they are assigned below. Each builder reads one
 * container or image record from the store as plain json and copies or derives its fields; the
 * rest are fixed values. Stored nanosecond times become RFC 3339 text or Unix seconds, with zero
 * mapped to sim's zero-time constants. stop_signal_value reads the host's config.json on every
 * call, so inspect output follows that file as it changes.
 */
#include "podman/documents.h"

#include "common/proc_util.h"
#include "common/timefmt.h"
#include "podman/runtime.h"

namespace zandrel::testhost::podman {

// A zero timestamp prints as sim::kZeroTime instead of being formatted as the epoch.
static std::string time_text(int64_t ns) { return ns == 0 ? sim::kZeroTime : sim::rfc3339_nano(ns); }
// Integer division truncates: 1'999'999'999 ns gives 1.
static int64_t unix_seconds(int64_t ns) { return ns == 0 ? sim::kZeroTimeUnix : ns / 1'000'000'000; }
// A non-object or empty labels value becomes JSON null, so {} prints as null.
static ordered_json labels_or_null(const json& labels) {
  if (!labels.is_object() || labels.empty()) return nullptr;
  return ordered_json(labels);
}

// The container's own options override the host config, which defaults to "string". Example:
// stop_signal 15 with format "number" yields 15; any other format yields sim::signal_name(15).
ordered_json stop_signal_value(const json& container) {
  auto config = sim::read_config(control_dir());
  std::string format = config.value("stop_signal_format", std::string("string"));
  const json& options = container["options"];
  if (options.is_object() && options.contains("stop_signal_format"))
    format = options["stop_signal_format"].get<std::string>();
  int sig = container["stop_signal"].get<int>();
  if (format == "number") return sig;
  return sim::signal_name(sig);
}

ordered_json inspect_document(Store& store, const json& c, bool with_size) {
  const std::string id = c["id"];
  const std::string dir = static_dir(id).string();
  const std::string run_dir = "/run/containers/storage/overlay-containers/" + id + "/userdata";
  const std::string status = c["status"];
  // "stopping" counts as running, so a container in the middle of a stop still reports Running
  // true and a CgroupPath.
  const bool running = status == "running" || status == "stopping";
  std::vector<std::string> cmd = c["cmd"];

  ordered_json state;
  state["OciVersion"] = "1.0.2-dev";
  state["Status"] = status;
  state["Running"] = running;
  state["Paused"] = status == "paused";
  state["Restarting"] = false;
  state["OOMKilled"] = false;
  state["Dead"] = false;
  state["Pid"] = c["pid"];
  // ConmonPid is left out entirely when the stored PID is zero or negative.
  if (c["conmon_pid"].get<int>() > 0) state["ConmonPid"] = c["conmon_pid"];
  state["ExitCode"] = c["exit_code"];
  state["Error"] = c["error"];
  state["StartedAt"] = time_text(c["started_ns"]);
  state["FinishedAt"] = time_text(c["finished_ns"]);
  state["Health"] = {{"Status", ""}, {"FailingStreak", 0}, {"Log", nullptr}};
  if (running) state["CgroupPath"] = "/machine.slice/libpod-" + id + ".scope";
  // Podman omits these members when false or empty.
  if (c["checkpointed"].get<bool>()) state["Checkpointed"] = true;
  state["CheckpointedAt"] = time_text(c["checkpointed_ns"]);
  // value() lets records without checkpoint_log or restore_log read as false, whereas
  // "checkpointed" and "restored" are read with get<bool> and must be present.
  if (c.value("checkpoint_log", false)) state["CheckpointLog"] = dir + "/dump.log";
  if (c["restored"].get<bool>()) state["Restored"] = true;
  state["RestoredAt"] = time_text(c["restored_ns"]);
  if (c.value("restore_log", false)) state["RestoreLog"] = dir + "/restore.log";

  ordered_json config;
  // The first 12 characters of the id; a shorter id is used whole.
  config["Hostname"] = id.substr(0, 12);
  config["Domainname"] = "";
  config["User"] = "";
  config["AttachStdin"] = false;
  config["AttachStdout"] = false;
  config["AttachStderr"] = false;
  config["Tty"] = c["tty"];
  config["OpenStdin"] = false;
  config["StdinOnce"] = false;
  config["Env"] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm",
                   "container=podman"};
  config["Cmd"] = cmd;
  config["Image"] = c["image_name"];
  config["Volumes"] = nullptr;
  config["WorkingDir"] = "/";
  config["Entrypoint"] = "";
  config["OnBuild"] = nullptr;
  // Unlike labels_or_null, this only checks emptiness, so any non-empty labels value is copied as
  // is.
  config["Labels"] = c["labels"].empty() ? ordered_json(nullptr) : ordered_json(c["labels"]);
  config["Annotations"] = {{"io.kubernetes.cri-o.TTY", c["tty"].get<bool>() ? "true" : "false"},
                           {"io.podman.annotations.autoremove", "FALSE"},
                           {"io.podman.annotations.init", "FALSE"},
                           {"io.podman.annotations.privileged", "FALSE"},
                           {"io.podman.annotations.publish-all", "FALSE"}};
  config["StopSignal"] = stop_signal_value(c);
  config["HealthcheckOnFailureAction"] = "none";
  config["Umask"] = "0022";
  config["Timeout"] = 0;
  config["StopTimeout"] = c["stop_timeout"];
  config["Passwd"] = true;
  config["sdNotifyMode"] = "container";

  ordered_json host;
  host["Binds"] = ordered_json::array();
  host["CgroupManager"] = cgroup_manager();
  host["CgroupMode"] = "private";
  host["ContainerIDFile"] = "";
  host["LogConfig"] = {
      {"Type", "k8s-file"}, {"Config", nullptr}, {"Path", dir + "/ctr.log"}, {"Tag", ""}, {"Size", "0B"}};
  host["NetworkMode"] = "none";
  host["PortBindings"] = ordered_json::object();
  host["RestartPolicy"] = {{"Name", ""}, {"MaximumRetryCount", 0}};
  host["AutoRemove"] = false;
  host["IpcMode"] = "shareable";
  host["Cgroup"] = "";
  host["Cgroups"] = "default";
  host["PidMode"] = "private";
  host["Privileged"] = false;
  host["ReadonlyRootfs"] = false;
  host["UTSMode"] = "private";
  host["ShmSize"] = 65536000;
  host["Runtime"] = "oci";
  host["CpuShares"] = 0;
  host["Memory"] = 0;
  host["NanoCpus"] = 0;
  host["CgroupParent"] = "";
  host["CpuPeriod"] = 0;
  host["CpuQuota"] = 0;
  host["CpusetCpus"] = "";
  host["CpusetMems"] = "";
  host["MemoryReservation"] = 0;
  host["MemorySwap"] = 0;
  host["PidsLimit"] = 2048;
  host["Ulimits"] = ordered_json::array();

  ordered_json doc;
  doc["Id"] = id;
  doc["Created"] = sim::rfc3339_nano(c["created_ns"]);
  // Example: cmd ["sleep", "60"] gives Path "sleep" and Args ["60"]; an empty cmd gives "" and [].
  doc["Path"] = cmd.empty() ? "" : cmd[0];
  doc["Args"] = cmd.size() > 1 ? std::vector<std::string>(cmd.begin() + 1, cmd.end()) : std::vector<std::string>{};
  doc["State"] = state;
  doc["Image"] = c["image_id"];
  doc["ImageName"] = c["image_name"];
  doc["Rootfs"] = "";
  doc["Pod"] = "";
  doc["ResolvConfPath"] = "";
  doc["HostnamePath"] = "";
  doc["HostsPath"] = "";
  doc["StaticDir"] = dir;
  doc["OCIRuntime"] = oci_runtime();
  doc["ConmonPidFile"] = run_dir + "/conmon.pid";
  doc["PidFile"] = run_dir + "/pidfile";
  doc["Name"] = c["name"];
  doc["RestartCount"] = 0;
  doc["Driver"] = "overlay";
  doc["MountLabel"] = "";
  doc["ProcessLabel"] = "";
  doc["AppArmorProfile"] = "";
  doc["ExecIDs"] = ordered_json::array();
  doc["Mounts"] = ordered_json::array();
  doc["Dependencies"] = ordered_json::array();
  doc["Namespace"] = "";
  doc["IsInfra"] = false;
  doc["IsService"] = false;
  // SizeRootFs is the image size plus size_rw; when the image is no longer in the store rootfs
  // stays 0, so SizeRootFs equals SizeRw.
  if (with_size) {
    int64_t rootfs = 0;
    if (json* image = store.find_image(c["image_id"])) rootfs = (*image)["size"].get<int64_t>();
    doc["SizeRw"] = c["size_rw"];
    doc["SizeRootFs"] = rootfs + c["size_rw"].get<int64_t>();
  }
  doc["Config"] = config;
  doc["HostConfig"] = host;
  return doc;
}

// Example: a container exited with code 137 gives "Exited (137) <duration> ago"; any status not
// listed, including an unknown one, falls through to "Created".
static std::string ps_status(const json& c, int64_t now) {
  std::string status = c["status"];
  if (status == "running" || status == "stopping")
    return "Up " + sim::human_duration(now - c["started_ns"].get<int64_t>()) + " ago";
  if (status == "exited" || status == "stopped")
    return "Exited (" + std::to_string(c["exit_code"].get<int>()) + ") " +
           sim::human_duration(now - c["finished_ns"].get<int64_t>()) + " ago";
  if (status == "paused") return "Paused";
  return "Created";
}

ordered_json ps_entry(Store&, const json& c) {
  // Taken once so CreatedAt and Status measure from the same instant.
  const int64_t now = sim::now_ns();
  const std::string status = c["status"];
  const bool exited = status == "exited" || status == "stopped";
  ordered_json e;
  e["AutoRemove"] = false;
  e["Command"] = c["cmd"].empty() ? ordered_json(nullptr) : ordered_json(c["cmd"]);
  e["CreatedAt"] = sim::human_duration(now - c["created_ns"].get<int64_t>()) + " ago";
  e["Exited"] = exited;
  // A container that never finished has finished_ns 0 and so reports sim::kZeroTimeUnix here.
  e["ExitedAt"] = unix_seconds(c["finished_ns"]);
  e["ExitCode"] = c["exit_code"];
  e["Id"] = c["id"];
  e["Image"] = c["image_name"];
  e["ImageID"] = c["image_id"];
  e["IsInfra"] = false;
  e["Labels"] = labels_or_null(c["labels"]);
  e["Mounts"] = ordered_json::array();
  e["Names"] = {c["name"]};
  e["Namespaces"] = ordered_json::object();
  e["Networks"] = ordered_json::array();
  e["Pid"] = c["pid"];
  e["Pod"] = "";
  e["PodName"] = "";
  e["Ports"] = nullptr;
  e["Size"] = nullptr;
  e["StartedAt"] = unix_seconds(c["started_ns"]);
  e["State"] = status;
  e["Status"] = ps_status(c, now);
  // Truncated directly, without the zero mapping unix_seconds applies.
  e["Created"] = c["created_ns"].get<int64_t>() / 1'000'000'000;
  return e;
}

ordered_json image_entry(Store& store, const json& image) {
  ordered_json e;
  std::vector<std::string> names = image["names"];
  std::string digest = "sha256:" + image["digest"].get<std::string>();
  e["Id"] = image["id"];
  e["ParentId"] = image["parent_id"];
  e["RepoTags"] = nullptr;
  ordered_json digests = ordered_json::array();
  // Drops the tag after the last ':' and appends the digest: "docker.io/library/alpine:3.18" with
  // digest "abc" gives "docker.io/library/alpine@sha256:abc"; a name without ':' is kept whole,
  // since rfind returns npos.
  for (const auto& n : names) digests.push_back(n.substr(0, n.rfind(':')) + "@" + digest);
  e["RepoDigests"] = digests;
  e["Size"] = image["size"];
  e["SharedSize"] = 0;
  e["VirtualSize"] = image["size"];
  e["Labels"] = labels_or_null(image["labels"]);
  e["Containers"] = store.containers_using(image["id"]);
  e["Names"] = names.empty() ? ordered_json(nullptr) : ordered_json(names);
  e["Digest"] = digest;
  e["History"] = names.empty() ? ordered_json(nullptr) : ordered_json(names);
  e["Created"] = image["created_ns"].get<int64_t>() / 1'000'000'000;
  // Seconds-precision RFC 3339 text, while Created above is the same instant as Unix seconds.
  e["CreatedAt"] = sim::rfc3339_seconds(image["created_ns"]);
  return e;
}

}  // namespace zandrel::testhost::podman
