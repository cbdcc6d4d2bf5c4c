// Runs one restore attempt under the restore space watch the way the
// daemon's restores do: the Bound made from the caller's facts, the scoped
// Podman launcher with that binding around `podman container restore`, and
// optionally confirm_or_thaw. The tests run this program inside a simulated
// host (Host::run_in_host) to reach every edge of the watch directly.
//
// Standard input: one JSON object.
//   graph_root, required_bytes, unit, container_name, universe_uuid,
//   operation_id, attempt, authority_id, image_id: the Bound's facts;
//   attempt_started_at: seconds (absent: the current second, as a claim's
//     created_at taken just before the launch);
//   immutable_container_id: optional;
//   archive: the checkpoint archive to import (restore --import … --name
//     <container_name>); or in_place: a container ID to restore in place;
//   tmpdir, stdout, stderr: the command's TMPDIR and output files;
//   command_unit, command_operation_id: the scoped command's own unit and
//     operation when they are to differ from the binding's;
//   confirm: {"verified": <container ID> | null | "restored"} to call
//     confirm_or_thaw afterwards ("restored": the ID Podman now reports for
//     container_name).
// Standard output: one JSON line,
//   {"bound_at", "status": {"raw", "exit_code", "signal"}, "watch": <view>,
//    "verified_container_id", "confirmed": <view after confirm_or_thaw> | null}
// or {"stage": "input" | "bound" | "files" | "scoped" | "confirm", "error"}.
// The exit status is 0 whenever a line was printed.
#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "containment/scoped_podman.h"
#include "containment/watch.h"
#include "host/commands.h"
#include "host/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using zandrel::json;

int report(const json& line) {
  std::cout << zandrel::dump_compact_lossy(line) << std::endl;
  return 0;
}

int failed(const char* stage, const std::string& error) { return report(json{{"stage", stage}, {"error", error}}); }

std::optional<std::string> optional_text(const json& input, const char* key) {
  const json* value = zandrel::member(input, key);
  if (!value || value->is_null()) return std::nullopt;
  return value->get<std::string>();
}

zandrel::Result<zandrel::Fd> create_output(const std::string& path) {
  zandrel::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return zandrel::os_error("create", path, errno);
  return fd;
}

// The container ID Podman reports now for `name`, as a restore verifies it.
zandrel::Result<std::string> restored_id(const std::string& name) {
  zandrel::Command inspect(zandrel::host::kPodman, zandrel::host::podman_args::container_inspect({name}));
  ZANDREL_ASSIGN(zandrel::Completed done, zandrel::run(inspect));
  if (!done.status.success()) return zandrel::error("podman container inspect " + name + " failed: " + done.err);
  ZANDREL_ASSIGN(json docs, zandrel::parse_json(done.out));
  if (!docs.is_array() || docs.empty()) return zandrel::error("podman container inspect " + name + " named nothing");
  auto id = zandrel::string_member(docs[0], "Id");
  if (!id) return zandrel::error("podman container inspect " + name + " has no Id");
  return *id;
}

json status_json(const zandrel::WaitStatus& status) {
  const auto code = status.exit_code();
  const auto signal = status.signal();
  return json{{"raw", status.raw},
              {"exit_code", code ? json(*code) : json(nullptr)},
              {"signal", signal ? json(*signal) : json(nullptr)}};
}

int drive(const json& input) {
  const std::int64_t bound_at = static_cast<std::int64_t>(zandrel::now());
  const std::int64_t started_at =
      input.contains("attempt_started_at") ? input["attempt_started_at"].get<std::int64_t>() : bound_at;
  auto bound = zandrel::containment::Bound::make(
      input.at("graph_root").get<std::string>(), input.value("required_bytes", std::uint64_t{0}),
      input.at("unit").get<std::string>(), input.at("container_name").get<std::string>(),
      input.at("universe_uuid").get<std::string>(), input.at("operation_id").get<std::string>(),
      input.at("attempt").get<std::int64_t>(), input.at("authority_id").get<std::string>(),
      input.at("image_id").get<std::string>(), started_at, optional_text(input, "immutable_container_id"));
  if (!bound) return failed("bound", bound.error().message);

  auto out = create_output(input.at("stdout").get<std::string>());
  if (!out) return failed("files", out.error().message);
  auto err = create_output(input.at("stderr").get<std::string>());
  if (!err) return failed("files", err.error().message);

  zandrel::host::ScopedCommand command;
  command.unit = input.value("command_unit", bound->unit);
  command.podman_args =
      input.contains("in_place")
          ? zandrel::host::podman_args::restore_in_place(input["in_place"].get<std::string>())
          : zandrel::host::podman_args::restore_import(input.at("archive").get<std::string>(), bound->container_name);
  command.tmpdir = input.at("tmpdir").get<std::string>();
  command.stdout_fd = out->get();
  command.stderr_fd = err->get();
  auto ran =
      zandrel::containment::scoped_podman(command, input.value("command_operation_id", bound->operation_id), &*bound);
  if (!ran) return failed("scoped", ran.error().message);
  if (ran->not_started) return failed("scoped", *ran->not_started);

  json line{{"bound_at", bound_at},
            {"status", status_json(ran->status)},
            {"watch", ran->watch},
            {"verified_container_id", nullptr},
            {"confirmed", nullptr}};
  if (const json* confirm = zandrel::member(input, "confirm")) {
    std::optional<std::string> verified = optional_text(*confirm, "verified");
    if (verified && *verified == "restored") {
      auto id = restored_id(bound->container_name);
      if (!id) return failed("confirm", id.error().message);
      verified = *id;
    }
    json view = ran->watch;
    zandrel::containment::confirm_or_thaw(view, verified);
    line["verified_container_id"] = verified ? json(*verified) : json(nullptr);
    line["confirmed"] = view;
  }
  return report(line);
}

}  // namespace

int main() {
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto input = zandrel::parse_json(text);
  if (!input || !input->is_object())
    return failed("input", input ? "the input is not an object" : input.error().message);
  try {
    return drive(*input);
  } catch (const json::exception& e) {
    return failed("input", e.what());
  }
}
