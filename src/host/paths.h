#pragma once
// Every fixed path and constant of the host the daemon runs on. Production
// code names host tools and files only through these; the command lines that
// use them are in host/commands.h.

#include <string_view>

namespace zandrel::host {

// Tools, always started by absolute path.
inline constexpr const char* kPodman = "/usr/bin/podman";
inline constexpr const char* kTimeout = "/usr/bin/timeout";
inline constexpr const char* kEnv = "/usr/bin/env";
inline constexpr const char* kDf = "/usr/bin/df";
inline constexpr const char* kDu = "/usr/bin/du";
inline constexpr const char* kSha256sum = "/usr/bin/sha256sum";
inline constexpr const char* kTar = "/usr/bin/tar";
inline constexpr const char* kZstd = "/usr/bin/zstd";
inline constexpr const char* kCrun = "/usr/bin/crun";
inline constexpr const char* kSystemdRun = "/usr/bin/systemd-run";
inline constexpr const char* kSystemctl = "/usr/bin/systemctl";

// Host files.
inline constexpr const char* kMachineId = "/etc/machine-id";
inline constexpr const char* kRandomUuid = "/proc/sys/kernel/random/uuid";
inline constexpr const char* kMeminfo = "/proc/meminfo";
inline constexpr const char* kLoadavg = "/proc/loadavg";
inline constexpr const char* kOsRelease = "/proc/sys/kernel/osrelease";
inline constexpr const char* kProcStat = "/proc/stat";
inline constexpr const char* kSelfCgroup = "/proc/self/cgroup";
inline constexpr const char* kSelfMountinfo = "/proc/self/mountinfo";
inline constexpr const char* kProcDir = "/proc";
inline constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
inline constexpr const char* kMachineSlice = "/sys/fs/cgroup/machine.slice";

// The local rootful Podman store.
inline constexpr const char* kPodmanGraphRoot = "/var/lib/containers/storage";
inline constexpr const char* kPodmanStorePrefix = "/var/lib/containers/storage/";

// The packaged checkpoint runtime.
inline constexpr const char* kRuntimeCriu = "/usr/lib/zandrel-vzcriu/criu";
inline constexpr const char* kRuntimeWrapper = "/usr/bin/zandrel-vzcriu";
inline constexpr const char* kRuntimeKitCriu = "/opt/zandrel-vzcriu-kit/bin/criu";
inline constexpr const char* kRuntimeKitBin = "/opt/zandrel-vzcriu-kit/bin";
// The qualified runtime's identity: the text its `--version` prints, and the
// git ID its dump and restore logs name and every handoff records.
inline constexpr const char* kRuntimeVersion = "v3.15.5.3";
inline constexpr const char* kRuntimeGitId = "v3.15.5.3";
inline constexpr const char* kRuntimePath = "/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Expected digests of the runtime files: build settings, so that a deployment
// names the kit it ships and an unconfigured build accepts none.
std::string_view runtime_criu_sha256();
std::string_view runtime_wrapper_sha256();
std::string_view runtime_kit_criu_sha256();

}  // namespace zandrel::host
