/*
 * Runs Podman for the daemon and reads its answers. command wraps every call in timeout, with the
 * scratch directory as TMPDIR, no INVOCATION_ID and null standard input. run keeps the exit status
 * and both outputs; call turns a failure into a message and requires UTF-8 output. inspect first
 * looks for the name in the ps listing and only then inspects, and observe and observation turn
 * the result into the universe's state view.
 */
#include "host/podman.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/paths.h"

#include <sys/stat.h>

#include <filesystem>

namespace zandrel::host {
namespace {

// Names must be an array; only exact string matches count, and non-string entries are skipped.
bool names_contain(const json& entry, const std::string& name) {
  const json* names = member(entry, "Names");
  if (!names || !names->is_array()) return false;
  for (const json& n : *names)
    if (n.is_string() && n.get_ref<const std::string&>() == name) return true;
  return false;
}

// Parse errors pass through unchanged; valid JSON that is not an array gets the caller's message.
Result<json> json_list(std::string_view text, const char* invalid) {
  ZANDREL_ASSIGN(json list, parse_json(text));
  if (!list.is_array()) return error(invalid);
  return list;
}

}  // namespace

std::string podman_error(const Args& args, unsigned bound_seconds, const PodmanRun& run) {
  const auto code = run.status.exit_code();
  // 124 and 137 are timeout's TERM and KILL exit codes. Only the first argument is named. Example:
  // args {ps, ...} with bound 30 gives "Podman ps exceeded its 30 s bound and was terminated; …".
  if (code == kTimeoutTermExit || code == kTimeoutKillExit) {
    const std::string first = args.empty() ? "" : args.front();
    return "Podman " + first + " exceeded its " + std::to_string(bound_seconds) +
           " s bound and was terminated; the container state is re-observed, not assumed";
  }
  return "Podman operation failed: " + std::string(trim(lossy_utf8(run.err)));
}

std::string container_name(std::string_view universe) { return "zandrel-" + std::string(universe); }

// Removes any existing scratch_ with all its contents and then creates it again, so it is empty
// afterwards; a removal error returns before creation.
Status Podman::empty_scratch() const {
  struct stat st {};
  // stat only decides whether there is anything to remove; a missing path goes straight to
  // creation.
  if (::stat(scratch_.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    if (ec) return error("remove '" + lossy_utf8(scratch_) + "': " + ec.message());
  }
  return create_private_dir(scratch_);
}

Command Podman::command(unsigned bound_seconds, const Args& args) const {
  Command cmd(kTimeout, bounded_by_timeout(bound_seconds, kPodmanKillAfter, kPodman, args));
  cmd.set("TMPDIR", scratch_).unset(kInvocationId);
  // With null standard input, podman reads nothing from the daemon's own input.
  cmd.stdin_mode = Stdin::null;
  return cmd;
}

Result<PodmanRun> Podman::run(unsigned bound_seconds, const Args& args) const {
  // Only a failure to run the process is an error here; a non-zero exit still yields a PodmanRun.
  ZANDREL_ASSIGN(Completed done, zandrel::run(command(bound_seconds, args)));
  return PodmanRun{done.status, std::move(done.out), std::move(done.err)};
}

Result<std::string> Podman::call(unsigned bound_seconds, const Args& args) const {
  ZANDREL_ASSIGN(PodmanRun done, run(bound_seconds, args));
  if (!done.status.success()) return error(podman_error(args, bound_seconds, done));
  return strict_utf8(done.out);
}

Result<json> Podman::containers() const {
  ZANDREL_ASSIGN(std::string text, call(kPodmanListBound, podman_args::ps_all()));
  return json_list(text, "Invalid inventory");
}

Result<json> Podman::images() const {
  ZANDREL_ASSIGN(std::string text, call(kPodmanListBound, podman_args::images_all()));
  return json_list(text, "Invalid image inventory");
}

// There are three outcomes: nullopt when no listed container has the name, a null json when
// inspect returns an empty or non-array document, and otherwise the first document.
Result<std::optional<json>> Podman::inspect(const std::string& name) const {
  // The listing check comes first, so a missing container is reported as absent rather than as a
  // failed inspect.
  ZANDREL_ASSIGN(json listing, containers());
  bool found = false;
  for (const json& entry : listing)
    if (names_contain(entry, name)) {
      found = true;
      break;
    }
  if (!found) return std::optional<json>();

  ZANDREL_ASSIGN(std::string doc_text, call(kPodmanListBound, podman_args::container_inspect({name})));
  ZANDREL_ASSIGN(json docs, parse_json(doc_text));
  if (docs.is_array() && !docs.empty()) return std::optional<json>(std::move(docs.front()));
  return std::optional<json>(json(nullptr));
}

Result<json> Podman::observe(const std::string& universe) const {
  ZANDREL_ASSIGN(std::optional<json> doc, inspect(container_name(universe)));
  return observation(universe, doc);
}

json observation(const std::string& universe, const std::optional<json>& doc) {
  // An absent container gives only observed_at and present false.
  if (!doc) return json{{"observed_at", now()}, {"present", false}};
  json view = state_view(*doc);
  view["present"] = true;
  // managed_label is false for a present container without this universe's label.
  view["managed_label"] = labelled_for(*doc, universe);
  return view;
}

Result<std::string> Podman::graph_root(unsigned bound_seconds) const {
  ZANDREL_ASSIGN(std::string out, call(bound_seconds, podman_args::graph_root()));
  // Surrounding whitespace, including Podman's trailing newline, is trimmed from the path.
  return std::string(trim(out));
}

}  // namespace zandrel::host
