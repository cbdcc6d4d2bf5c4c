/*
 * Builds the argument vectors for the host tools whose paths are in host/paths.h. Each function
 * returns a new vector of fixed options followed by the caller's values. The helper concat appends
 * a caller's trailing arguments after a fixed head. bounded_by_timeout wraps another program's
 * vector so that timeout runs it, and exec_in and without_invocation_id return prefixes meant to
 * be joined with more arguments.
 */
#include "host/commands.h"

namespace zandrel::host {
namespace {
// head is taken by value, so the braced prefix a caller writes inline is extended and returned;
// tail's elements follow in their order, and an empty tail returns head unchanged.
Args concat(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
}  // namespace

// timeout reads its options and duration before the command, so they come first. Example: bound
// 30, kill_after 5, program /usr/bin/podman and args {ps} give --signal=TERM --kill-after=5 30
// /usr/bin/podman ps.
Args bounded_by_timeout(unsigned bound, unsigned kill_after, const std::string& program, const Args& args) {
  return concat({kTimeoutTerm, "--kill-after=" + std::to_string(kill_after), std::to_string(bound), program}, args);
}

namespace podman_args {
Args ps_all() { return {"ps", "--all", "--format", "json"}; }
Args images_all() { return {"images", "--all", "--format", "json"}; }
Args graph_root() { return {"info", "--format", "{{.Store.GraphRoot}}"}; }
Args container_inspect(const Args& names_or_ids) { return concat({"container", "inspect"}, names_or_ids); }
Args container_inspect_sized(const std::string& id) { return {"container", "inspect", "--size", id}; }

// Podman reads options only before the image, so every label goes ahead of it and everything after
// the image is the container's command. Each label becomes its own --label key=value pair, in the
// given order; a repeated key is passed twice. Example: labels {{a,b}}, image img and command {sh}
// give create --pull=never --network=none --name <name> --label a=b img sh.
Args create(const std::string& name, const Labels& labels, const std::string& image, const Args& command) {
  Args args{"create", "--pull=never", "--network=none", "--name", name};
  for (const auto& [key, value] : labels) {
    args.push_back("--label");
    args.push_back(key + "=" + value);
  }
  args.push_back(image);
  return concat(std::move(args), command);
}

// Each label is applied to the new image as a separate --change "LABEL key=value" instruction;
// source and reference come last, in that order.
Args commit(const std::string& source, const std::string& reference, const Labels& labels) {
  Args args{"commit", "--pause=false"};
  for (const auto& [key, value] : labels) {
    args.push_back("--change");
    args.push_back("LABEL " + key + "=" + value);
  }
  args.push_back(source);
  args.push_back(reference);
  return args;
}

Args image_rm(const Args& references) { return concat({"image", "rm"}, references); }
Args rm(const std::string& id) { return {"rm", id}; }
Args start(const std::string& name) { return {"start", name}; }
Args kill(const std::string& signal, const std::string& name) { return {"kill", "--signal", signal, name}; }
Args stop(unsigned seconds, const std::string& name) { return {"stop", "--time", std::to_string(seconds), name}; }

// The archive path is joined into --export= as one argument, so spaces in it do not split it; the
// id is last.
Args checkpoint(const std::string& archive, const std::string& id) {
  return {"container", "checkpoint",   "--export=" + archive, "--compress=zstd",
          "--keep",    "--file-locks", "--print-stats",       id};
}
// The container is named through --name and no id is passed; restore_in_place instead restores the
// existing container id.
Args restore_import(const std::string& archive, const std::string& name) {
  return {"container", "restore", "--import=" + archive, "--name", name, "--keep", "--file-locks", "--print-stats"};
}
Args restore_in_place(const std::string& id) {
  return {"container", "restore", "--keep", "--file-locks", "--print-stats", id};
}

Args stats(const std::string& id) { return {"stats", "--no-stream", "--format", "json", id}; }
// The vector ends with the word podman, so appending a Podman argument vector runs that command
// inside parent as user 0. The -- ends exec's own options before the container name.
Args exec_in(const std::string& parent) { return {"exec", "--user", "0", "--", parent, "podman"}; }
}  // namespace podman_args

// Everything after -- is the command, so its first element must be the program path. --collect
// lets the unit be unloaded even when the command fails.
Args scope_run(const std::string& unit, const Args& command) {
  return concat({"--scope", "--quiet", "--collect", "--unit=" + unit, "--"}, command);
}
Args unit_active_state(const std::string& unit) { return {"show", "--property=ActiveState", "--value", unit}; }
Args unit_stop(const std::string& unit) { return {"stop", unit}; }
// Passed to env, -u removes INVOCATION_ID from the environment of the program that follows.
Args without_invocation_id() { return {"-u", kInvocationId}; }

Args tar_list(const std::string& archive) { return {"-tf", archive}; }
// -O writes the single member config.dump to standard output instead of extracting it to disk.
Args tar_extract_config(const std::string& archive) { return {"-xOf", archive, kArchiveConfigDump}; }
// -d decompresses, -c writes to standard output and -q suppresses progress messages.
Args zstd_decompress(const std::string& archive) { return {"-dcq", "--", archive}; }
// "--" keeps a relative path that begins with "-" from being read as an option.
Args df_available(const std::string& path) { return {"-B1", "--output=avail", "--", path}; }
// -B1 makes df report both columns in single bytes.
Args df_capacity(const std::string& path) { return {"-B1", "--output=size,avail", "--", path}; }
// -s gives one total for the whole directory and -b counts apparent size in bytes.
Args du_bytes(const std::string& directory) { return {"-sb", "--", directory}; }
Args sha256_file(const std::string& path) { return {"--", path}; }

}  // namespace zandrel::host
