/*
 * Wraps every local Podman call and reads containers and images from its JSON output. run_podman
 * builds a timeout-bounded command with the scratch directory as TMPDIR. podman turns any
 * unsuccessful exit into a podman_error text and returns the output only when it is valid UTF-8.
 * inspect, images and observe parse that output into documents. prepare_scratch must have run
 * first, or every call fails before Podman starts.
 */
#include "lifecycle/podman.h"

#include "common/clock.h"
#include "common/host.h"
#include "common/host_commands.h"
#include "common/text.h"
#include "lifecycle/scratch.h"

namespace zandrel::lifecycle {
namespace {
// Seconds timeout waits after TERM before it sends KILL.
constexpr unsigned kKillGraceSeconds = 5;

// Looks for an exact match among the string items of Names. A missing or non-array Names, or a
// non-string item, never matches, so a name that is only a prefix of another is not found.
bool names_contain(const json& entry, const std::string& name) {
  const json* names = member(entry, "Names");
  if (!names || !names->is_array()) return false;
  for (const json& n : *names)
    if (n.is_string() && n.get_ref<const std::string&>() == name) return true;
  return false;
}
}  // namespace

Result<PodmanRun> run_podman(unsigned bound_seconds, const std::vector<std::string>& args) {
  ZANDREL_ASSIGN(std::string scratch, scratch_dir());
  // The program actually started is timeout, with podman and its arguments after the bound and
  // grace arguments, so the bound covers Podman itself.
  Command cmd(host::kTimeout, host::bounded_by_timeout(bound_seconds, kKillGraceSeconds, host::kPodman, args));
  cmd.set("TMPDIR", scratch).unset(host::kInvocationId);
  cmd.stdin_mode = Stdin::null;
  // Only a failure to start gives an error here; a non-zero exit still comes back as a PodmanRun
  // for the caller to judge.
  ZANDREL_ASSIGN(Completed done, run(cmd));
  return PodmanRun{done.status, std::move(done.out), std::move(done.err)};
}

std::string podman_error(const std::vector<std::string>& args, unsigned bound_seconds, const PodmanRun& run) {
  const auto code = run.status.exit_code();
  // Timeout's exit codes are checked before stderr, because they report the bound rather than a
  // Podman error. For example, bound 30 with args {"stop", ...} gives "Podman stop exceeded its 30
  // s bound...".
  if (code == host::kTimeoutTermExit || code == host::kTimeoutKillExit) {
    const std::string first = args.empty() ? "" : args.front();
    return "Podman " + first + " exceeded its " + std::to_string(bound_seconds) +
           " s bound and was terminated; the container state is re-observed, not assumed";
  }
  // Stderr is decoded lossily, so bytes that are not valid UTF-8 still yield a message.
  return "Podman operation failed: " + std::string(trim(lossy_utf8(run.err)));
}

Result<std::string> podman(unsigned bound_seconds, const std::vector<std::string>& args) {
  ZANDREL_ASSIGN(PodmanRun done, run_podman(bound_seconds, args));
  if (!done.status.success()) return error(podman_error(args, bound_seconds, done));
  return strict_utf8(done.out);
}

Result<std::optional<json>> inspect(const std::string& name) {
  // The full listing is read first, so absence is decided by exact name and not by a failing
  // inspect call.
  ZANDREL_ASSIGN(std::string listing_text, podman(kInspectBound, host::podman_args::ps_all()));
  ZANDREL_ASSIGN(json listing, parse_json(listing_text));
  if (!listing.is_array()) return error("Invalid inventory");
  bool found = false;
  for (const json& entry : listing)
    if (names_contain(entry, name)) {
      found = true;
      break;
    }
  // No entry carries the name, so the container is absent; this is a value, not an error.
  if (!found) return std::optional<json>();

  ZANDREL_ASSIGN(std::string doc_text, podman(kInspectBound, host::podman_args::container_inspect({name})));
  ZANDREL_ASSIGN(json docs, parse_json(doc_text));
  if (docs.is_array() && !docs.empty()) return std::optional<json>(std::move(docs.front()));
  // A non-array or empty inspect answer still counts as present, with a null document, so callers
  // must accept null.
  return std::optional<json>(json(nullptr));
}

Result<json> images() {
  ZANDREL_ASSIGN(std::string text, podman(kInspectBound, host::podman_args::images_all()));
  ZANDREL_ASSIGN(json list, parse_json(text));
  if (!list.is_array()) return error("Invalid image inventory");
  return list;
}

Result<json> observe(const std::string& universe) {
  ZANDREL_ASSIGN(std::optional<json> doc, inspect(container_name(universe)));
  // An absent container gets only the observation time and present=false, with no state view.
  if (!doc) return json{{"observed_at", now()}, {"present", false}};
  json view = state_view(*doc);
  view["present"] = true;
  const json* config = member(*doc, "Config");
  const json* labels = config ? member(*config, "Labels") : nullptr;
  const auto owner = labels ? string_member(*labels, kUniverseLabel) : std::nullopt;
  // True only when Config.Labels holds the universe label with exactly this universe text; a
  // missing Config or Labels, or a non-string label, gives false.
  view["managed_label"] = owner.has_value() && *owner == universe;
  return view;
}

std::string container_name(std::string_view universe) { return "zandrel-" + std::string(universe); }

}  // namespace zandrel::lifecycle
