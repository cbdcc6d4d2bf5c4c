/*
 * Judges whether the packaged checkpoint runtime may be used and reports what surrounds it.
 * runtime_facts hashes each of the three kit files and compares each digest with the one the build
 * expects. It then runs the shim through command_text for its version and its self-check. Every
 * mismatch or failed run is appended to the caller's blockers, while Podman's and crun's versions
 * and the kOsRelease text are gathered only as facts. Everything returns as one JSON object, with
 * a null digest for a file that could not be hashed.
 */
#include "host/runtime_kit.h"

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/paths.h"
#include "host/sha256.h"

namespace zandrel::host {
namespace {

// One kit file: its path and the digest the build qualified for it.
struct KitFile {
  const char* path;
  std::string_view expected;
};

std::string first_line(const std::string& text) {
  const auto lines = split_lines(text);
  return lines.empty() ? std::string() : std::string(lines.front());
}

}  // namespace

CommandText command_text(const std::string& program, const std::string& argument) {
  Command cmd(program, {argument});
  // The tool sees the runtime's PATH and no kInvocationId, the same environment the checkpoint
  // runtime itself runs in.
  cmd.set("PATH", kRuntimePath).unset(kInvocationId);
  auto done = run(cmd);
  // A start failure is not an error here: it gives succeeded false, with the start error's message
  // as the text.
  if (!done) return {false, done.error().message};
  return {done->status.success(), std::string(trim(lossy_utf8(done->out) + lossy_utf8(done->err)))};
}

json runtime_facts(std::vector<std::string>& blockers) {
  const KitFile files[] = {{kRuntimeCriu, runtime_criu_sha256()},
                           {kRuntimeWrapper, runtime_wrapper_sha256()},
                           {kRuntimeKitCriu, runtime_kit_criu_sha256()}};
  json digests = json::object();
  for (const KitFile& file : files) {
    auto digest = sha256(file.path);
    if (!digest) {
      blockers.push_back(std::string(file.path) + " is unavailable: " + digest.error().message);
      // The path still appears in the digests object, with null, so every kit file is listed.
      digests[file.path] = nullptr;
      continue;
    }
    // A differing digest is a blocker, yet the digest actually found is still recorded below.
    if (*digest != file.expected)
      blockers.push_back(std::string(file.path) + " sha256 " + *digest + " differs from the qualified " +
                         std::string(file.expected));
    digests[file.path] = *digest;
  }
  const CommandText version = command_text(kRuntimeKitCriu, kRuntimeVersionArg);
  // The version text only has to contain kRuntimeVersion somewhere in it; a run that fails blocks
  // as well.
  if (!version.succeeded || version.text.find(kRuntimeVersion) == std::string::npos)
    blockers.push_back(std::string("private runtime does not report ") + kRuntimeVersion);
  const CommandText check = command_text(kRuntimeKitCriu, kRuntimeCheckArg);
  if (!check.succeeded) blockers.push_back("private runtime `criu check` failed");
  // Facts only, never blockers.
  const CommandText podman = command_text(kPodman, kRuntimeVersionArg);
  const CommandText crun = command_text(kCrun, kRuntimeVersionArg);
  auto kernel = read_file(kOsRelease);

  return json{{"binary", kRuntimeCriu},
              {"wrapper", kRuntimeWrapper},
              {"shim", kRuntimeKitCriu},
              {"sha256", std::move(digests)},
              {"version", version.text},
              {"check", check.text},
              {"podman_path", kRuntimePath},
              {"podman_version", podman.text},
              {"crun_version", first_line(crun.text)},
              {"kernel", kernel ? std::string(trim(lossy_utf8(*kernel))) : std::string()}};
}

}  // namespace zandrel::host
