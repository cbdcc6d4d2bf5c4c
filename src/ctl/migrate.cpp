/*
 * Moves one universe between two daemons as a numbered series of steps, each printed on one line.
 * The steps are: hosts, source preflight, destination check, checkpoint; then, per attempt,
 * authorize, carry handoff, destination preflight, restore, carry outcome back and complete; and
 * retire when asked. Each daemon step is a journaled request whose operation ID is built from the
 * migration name, so running the same command again replays verified steps and resumes the
 * unfinished one. Road keeps what later requests reuse: host UUIDs, container, image,
 * authorization ID and timestamps. A not_restored outcome sends the loop round with a new
 * authorization, up to kMaxAttempts times.
 */
#include "ctl/migrate.h"

#include "common/json.h"
#include "common/text.h"
#include "ctl/destination_check.h"
#include "host/container_state.h"
#include "host/podman.h"
#include "journal/request_fields.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <variant>

namespace zandrel::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// For example, 1.234 is printed as "1.23 s".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A 64-character hash is shown as its first 12 characters plus "..."; 12 characters or fewer are
// shown unchanged.
std::string short_hash(const std::string& hex) { return hex.size() > 12 ? hex.substr(0, 12) + "..." : hex; }

// Seconds since 1970, with the fraction, of a Podman UTC timestamp.
std::optional<double> instant(const std::string& text) {
  // The fraction comes from the digits after the first '.': ".25Z" adds 0.2 + 0.05 = 0.25. A text
  // without a dot adds nothing.
  auto whole = host::epoch(text);
  if (!whole) return std::nullopt;
  double fraction = 0, scale = 0.1;
  if (auto dot = text.find('.'); dot != std::string::npos)
    for (std::size_t i = dot + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
      fraction += (text[i] - '0') * scale;
  return static_cast<double>(*whole) + fraction;
}

// A read-only check is asked afresh on every run, under an operation ID of
// its own: a verified check would otherwise replay a verdict from the past.
std::string fresh_suffix() {
  // Four random bytes become 8 lowercase hex characters. When getrandom does not deliver all four,
  // the low 32 bits of the steady clock count fill them, least significant byte first.
  unsigned char bytes[4] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    const auto t = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// The longest suffix a step adds to the migration's name, with its fresh part.
constexpr std::size_t kLongestSuffix = sizeof("-dest-preflight-") - 1 + 8;
// How often one command authorizes a transfer anew after the destination
// recorded not_restored.
constexpr int kMaxAttempts = 3;
// "-dest-preflight-" is 16 characters plus the 8 fresh ones, which makes 24, so kMaxNameLength may
// be at most 56.
static_assert(kMaxNameLength + kLongestSuffix <= 80);

// The container a universe's name gives in a Podman listing, or null.
json listed_universe(const json& listing, const std::string& universe) {
  // The first entry with an exact string match in its Names array wins. A listing that is not an
  // array, and entries without Names, give no match.
  const std::string name = host::container_name(universe);
  if (!listing.is_array()) return nullptr;
  for (const json& entry : listing) {
    const json* names = member(entry, "Names");
    if (!names || !names->is_array()) continue;
    for (const json& n : *names)
      if (n.is_string() && n.get<std::string>() == name) return entry;
  }
  return nullptr;
}

// One migration run. Steps must be called in run's order, because later requests read the fields
// that earlier steps set.
class Road {
 public:
  Road(const MigrateOptions& o, std::ostream& out) : o_(o), out_(out) {}

  int run() {
    // The planned total: 3 for a dry run (hosts, source preflight, destination check), 10 for a
    // full move, and 11 with retire. another_attempt and abort_attempt raise it as they add steps.
    steps_ = o_.dry_run ? 3 : (o_.retire ? 11 : 10);
    road_started_ = Clock::now();
    if (!hosts()) return 1;
    bool ours = false;
    std::optional<bool> source_present = source_preflight(ours);
    if (!source_present) return 1;
    // The destination is checked only when the source still has the container and no checkpoint of
    // this migration holds it yet.
    if (!destination_check(*source_present && !ours)) return 1;
    if (o_.dry_run) {
      if (!*source_present) {
        out_ << "dry run: the source offers no universe to move"
             << (preflight_refusal_.empty() ? "" : " (" + preflight_refusal_ + ")") << "\n";
        return 1;
      }
      out_ << "dry run: " << (ours ? "this migration already holds the universe" : "both hosts would take the universe")
           << "; nothing was reserved, suspended or copied\n";
      return 0;
    }
    // Runs even without a source container, printing itself as skipped, so that the step count
    // stays right.
    if (!checkpoint(*source_present)) return 1;
    for (attempt_ = 1;; ++attempt_) {
      if (!authorize()) return 1;
      // A resumed run learns from the two daemons how far this
      // authorization got before it continues with it.
      const std::string authorization = authorization_state();
      if (authorization == "ended_not_restored") {
        if (!another_attempt("the authorization ended not_restored")) return 1;
        continue;
      }
      if (authorization != "completed_restored") {
        if (!carry("handoff", true)) return 1;
        const json claim = claim_view();
        // A claim already at not_restored skips the restore, but its outcome is still carried back
        // and completed.
        if (text_member(claim, "state") != "not_restored") {
          // The destination preflight runs only when the destination holds no claim yet; an
          // existing claim means a restore was already started.
          if (claim.is_null() && !destination_preflight()) return 1;
          const Restore restored = restore();
          if (restored == Restore::failed) return 1;
          // A never_acted restore is closed by the abort, which records not_restored. The outcome
          // carried back then makes complete return false, and the loop goes round once more.
          if (restored == Restore::never_acted && !abort_attempt()) return 1;
        } else {
          skip(label("restore"), "skipped: the destination already recorded not_restored for this authorization");
        }
        if (!carry("outcome", false)) return 1;
        const std::optional<bool> moved = complete();
        if (!moved) return 1;
        if (!*moved) {
          if (!another_attempt("the destination recorded not_restored")) return 1;
          continue;
        }
      } else {
        skip(label("transfer"), "completed restored earlier: nothing left to carry, restore or complete");
      }
      break;
    }
    if (o_.retire && !retire()) return 1;
    summary();
    return 0;
  }

 private:
  // replayed marks a result that the daemon returned from its record of a verified operation
  // rather than from running it now.
  struct Answer {
    json result;
    bool replayed = false;
  };

  // Every step begins here, so step_ is the number printed as "[step_/steps_]".
  void begin(const std::string& label) {
    label_ = label;
    ++step_;
    step_started_ = Clock::now();
  }
  // For example, "restore" on attempt 2 is labelled "restore (attempt 2)".
  std::string label(const char* step) const {
    return attempt_ == 1 ? step : std::string(step) + " (attempt " + std::to_string(attempt_) + ")";
  }
  // For example, "[4/10] checkpoint" is padded with spaces to 30 characters, followed by one more.
  std::string prefix() const {
    char text[16];
    std::snprintf(text, sizeof text, "[%d/%d] ", step_, steps_);
    std::string line = text + label_;
    if (line.size() < 30) line.append(30 - line.size(), ' ');
    return line + " ";
  }
  // Returns true so that a step can end with return done(...).
  bool done(const std::string& what) {
    out_ << prefix() << what << " (" << seconds_text(since(step_started_)) << ")\n";
    out_.flush();
    return true;
  }
  // String blockers are printed as they are and others as JSON; advise then prints what may be
  // done next. Returns false so that a step can return it.
  bool failed(const std::string& what, const json& blockers = nullptr) {
    out_ << prefix() << "FAILED (" << seconds_text(since(step_started_)) << "): " << what << "\n";
    if (blockers.is_array())
      for (const json& b : blockers) out_ << "    - " << (b.is_string() ? b.get<std::string>() : b.dump()) << "\n";
    advise();
    out_.flush();
    return false;
  }

  // The operation ID of a step of the current attempt: attempts after the
  // first carry their number.
  std::string attempt_id(const char* step) const {
    // With migration name "m1", "authorize" gives "m1-authorize" on attempt 1 and "m1-authorize-2"
    // on attempt 2.
    const std::string id = step_operation_id(o_.name, step);
    return attempt_ == 1 ? id : id + "-" + std::to_string(attempt_);
  }
  // A skip still counts as a step, so the numbering matches the planned total.
  void skip(const std::string& label, const std::string& what) {
    begin(label);
    done(what);
  }
  // Whether the road may go round once more with a new authorization.
  bool another_attempt(const std::string& why) {
    // Adds the six steps of another round. The third refusal instead prints a failed "attempts"
    // step, so at most kMaxAttempts authorizations are made.
    if (attempt_ < kMaxAttempts) {
      steps_ += 6;  // authorize, two copies, destination preflight, restore, complete
      out_ << "  " << why << ": the source holds the universe checkpointed again; attempt " << attempt_ + 1
           << " with a new authorization\n";
      return true;
    }
    begin("attempts");
    return failed(why + " in each of " + std::to_string(kMaxAttempts) + " attempts");
  }

  // This attempt's authorization as the source's status report shows it
  // ("" when the report is unavailable).
  std::string authorization_state() {
    // Returns "" on any failure, which run treats as an authorization not yet completed.
    auto status = ask(o_.source, {{"operation", "migration_status"}, {"universe_uuid", o_.universe}});
    if (!status || !is_true(member_or_null(*status, "ok"))) return "";
    const json list = member_or_null(member_or_null(*status, "data"), "transfer_authorizations");
    if (list.is_array())
      for (const json& a : list)
        if (text_member(a, "authorization_id") == authorization_id_) return text_member(a, "state");
    return "";
  }
  // The destination's claim of this attempt's authorization, or null.
  json claim_view() {
    // The same status request made to the destination, matched by authorization ID among its
    // restore_claims.
    auto status = ask(o_.destination, {{"operation", "migration_status"}, {"universe_uuid", o_.universe}});
    if (!status || !is_true(member_or_null(*status, "ok"))) return nullptr;
    const json list = member_or_null(member_or_null(*status, "data"), "restore_claims");
    if (list.is_array())
      for (const json& c : list)
        if (text_member(c, "authorization_id") == authorization_id_) return c;
    return nullptr;
  }

  // The fields that every journaled request shares; each step adds its own fields.
  json journaled(const char* operation, const std::string& operation_id) const {
    return json{{"operation", operation},
                {"operation_id", operation_id},
                {"universe_uuid", o_.universe},
                {"authorization_ref", o_.authorization_ref}};
  }

  // blockers is null when the daemon was not reached, and whatever details.blockers held when it
  // refused.
  struct Refusal {
    std::string what;
    json blockers;
  };
  // The daemon's answer to a request: the result (the recorded one when it
  // replayed a verified operation), or what went wrong.
  std::variant<Answer, Refusal> answer_to(const DaemonLink& link, const json& request) {
    // A transport error, a reply without a true ok, and a successful answer are the three
    // outcomes. A replayed answer gives original_result in place of data.
    auto reply = ask(link, request);
    if (!reply) return Refusal{reply.error().message, nullptr};
    if (!is_true(member_or_null(*reply, "ok")))
      return Refusal{"the daemon answered: " + text_member(*reply, "error"),
                     member_or_null(member_or_null(*reply, "details"), "blockers")};
    const json data = member_or_null(*reply, "data");
    if (is_true(member_or_null(data, "replayed"))) return Answer{member_or_null(data, "original_result"), true};
    return Answer{data, false};
  }
  // The same, with a failure printed as the step's.
  std::optional<Answer> ask_step(const DaemonLink& link, const json& request) {
    // The refusal is printed through failed, so callers only have to return.
    auto answer = answer_to(link, request);
    if (auto* refusal = std::get_if<Refusal>(&answer)) {
      failed(refusal->what, refusal->blockers);
      return std::nullopt;
    }
    return std::get<Answer>(std::move(answer));
  }
  static const char* how(const Answer& a) { return a.replayed ? "verified earlier" : "verified"; }

  // Both daemons must name a host UUID, and the two UUIDs must differ.
  bool hosts() {
    begin("hosts");
    auto source = ask_step(o_.source, {{"operation", "identity"}});
    if (!source) return false;
    auto destination = ask_step(o_.destination, {{"operation", "identity"}});
    if (!destination) return false;
    source_host_ = text_member(source->result, "host_uuid");
    destination_host_ = text_member(destination->result, "host_uuid");
    if (source_host_.empty() || destination_host_.empty()) return failed("a daemon did not say which host it is");
    if (source_host_ == destination_host_)
      return failed("the source and the destination are the same host (" + source_host_ + ")");
    return done("source " + source_host_ + ", destination " + destination_host_);
  }

  // Whether the source still lists the universe's container (nullopt: the
  // step failed). `ours`: this migration's checkpoint already holds it.
  std::optional<bool> source_preflight(bool& ours) {
    // Returns false rather than failing when the container is gone or the preflight is refused.
    // The authorize step then tells whether the migration got past its checkpoint.
    begin("source preflight");
    auto listing = ask_step(o_.source, {{"operation", "inventory"}});
    if (!listing) return std::nullopt;
    const json container = listed_universe(member_or_null(listing->result, "containers"), o_.universe);
    if (container.is_null()) {
      done(
          "the source lists no container of the universe: this migration is past its checkpoint, or the "
          "universe is not on this host (the authorization step tells which)");
      return false;
    }
    container_id_ = text_member(container, "Id");
    image_ = text_member(container, "ImageID");
    // The image is always held in the "sha256:" form, which is why substr(7) below removes the
    // prefix for display.
    if (image_.rfind("sha256:", 0) != 0) image_ = "sha256:" + image_;
    // The fresh suffix gives each run a new operation ID, so the verdict is never a replay.
    json request = journaled("migration_preflight", step_operation_id(o_.name, "preflight") + "-" + fresh_suffix());
    request["container_id"] = container_id_;
    request["image"] = image_;
    request["source_host_uuid"] = source_host_;
    request["destination_host_uuid"] = destination_host_;
    // A refusal here is not a failure. It is remembered, and authorize appends it to a refusal of
    // its own.
    auto asked = answer_to(o_.source, request);
    if (auto* refusal = std::get_if<Refusal>(&asked)) {
      // A universe whose move already went further is refused a preflight
      // (once transferred, its source container is no longer the daemon's
      // to move): the authorization, which only a verified checkpoint
      // permits, tells whether this migration got past its checkpoint.
      preflight_refusal_ = refusal->what;
      done("not answered (" + refusal->what + "): resuming from the authorization");
      return false;
    }
    const Answer* answer = &std::get<Answer>(asked);
    const json reservation = member_or_null(answer->result, "reservation");
    // A reservation under this migration's checkpoint ID means an earlier run of this migration
    // already checkpointed the universe.
    if (text_member(reservation, "operation_id") == step_operation_id(o_.name, "checkpoint")) {
      ours = true;
      done("the universe is held by this migration's checkpoint (state " + text_member(reservation, "state") +
           "): resuming");
      return true;
    }
    if (!is_true(member_or_null(answer->result, "compatible"))) {
      failed("the source refuses to move the universe", member_or_null(answer->result, "blockers"));
      return std::nullopt;
    }
    done("compatible: container " + short_hash(container_id_) + ", image " + short_hash(image_.substr(7)));
    return true;
  }

  // Skipping still takes a step. A remote check is read from standard output whatever its exit
  // status, since exit 1 still carries the report.
  bool destination_check(bool needed) {
    begin("destination check");
    if (!needed) return done("skipped: the checkpoint already began");
    json report;
    if (o_.destination.remote()) {
      auto ran = run_there(o_.destination, {o_.destination.remote_ctl, "check-destination", o_.universe, image_});
      if (!ran) return failed(ran.error().message);
      auto parsed = parse_json(ran->out);
      if (!parsed || !parsed->is_object())
        return failed("the destination's check did not answer (" + ran->status.describe() +
                      "): " + lossy_utf8(trim(ran->err)));
      report = *parsed;
    } else {
      report = check_destination(o_.universe, image_);
    }
    if (!is_true(member_or_null(report, "ok")))
      return failed("the destination cannot take the universe; nothing was suspended",
                    member_or_null(report, "blockers"));
    return done("image present, name " + host::container_name(o_.universe) + " free");
  }

  // The checkpoint ID has no fresh suffix and no attempt number, so a rerun replays it.
  // checkpointed_at_ feeds the downtime in summary.
  bool checkpoint(bool source_present) {
    begin("checkpoint");
    if (!source_present) return done("skipped: no source container to checkpoint");
    json request = journaled("migration_checkpoint", step_operation_id(o_.name, "checkpoint"));
    request["container_id"] = container_id_;
    request["image"] = image_;
    request["source_host_uuid"] = source_host_;
    request["destination_host_uuid"] = destination_host_;
    auto answer = ask_step(o_.source, request);
    if (!answer) return false;
    const json archive = member_or_null(answer->result, "archive");
    checkpointed_at_ = text_member(member_or_null(answer->result, "source_observed"), "checkpointed_at");
    const json bytes = member_or_null(archive, "bytes");
    return done(std::string(how(*answer)) + ": archive of " + (bytes.is_number() ? bytes.dump() : "?") +
                " bytes, sha256 " + short_hash(text_member(archive, "sha256")) + "; suspended at " + checkpointed_at_);
  }

  // Each attempt gets its own authorize ID but points at the one checkpoint operation.
  bool authorize() {
    begin(label("authorize transfer"));
    json request = journaled("migration_authorize_transfer", attempt_id("authorize"));
    request["checkpoint_operation_id"] = step_operation_id(o_.name, "checkpoint");
    request["destination_host_uuid"] = destination_host_;
    auto asked = answer_to(o_.source, request);
    if (auto* refusal = std::get_if<Refusal>(&asked)) {
      if (!preflight_refusal_.empty()) refusal->what += "; the source preflight: " + preflight_refusal_;
      return failed(refusal->what, refusal->blockers);
    }
    const Answer* answer = &std::get<Answer>(asked);
    authorization_id_ = text_member(answer->result, "authorization_id");
    if (authorization_id_.empty()) return failed("the authorization names no authorization_id");
    return done(std::string(how(*answer)) + ": authorization " + authorization_id_ + ", handoff sha256 " +
                short_hash(text_member(answer->result, "handoff_sha256")));
  }

  // already_there reports a copy found at the far end, such as one left by an earlier run, rather
  // than a failure.
  bool carry(const char* what, bool handoff) {
    begin(label(handoff ? "carry handoff" : "carry outcome back"));
    auto carried =
        handoff ? carry_handoff(o_.transport, authorization_id_) : carry_outcome(o_.transport, authorization_id_);
    if (!carried) return failed(carried.error().message);
    if (carried->already_there) return done(std::string(what) + " already at " + carried->where);
    return done(std::string(what) + " complete at " + carried->where);
  }

  // Skips when the container already exists on the destination, since its restore has begun.
  bool destination_preflight() {
    begin(label("destination preflight"));
    auto listing = ask_step(o_.destination, {{"operation", "inventory"}});
    if (!listing) return false;
    if (!listed_universe(member_or_null(listing->result, "containers"), o_.universe).is_null())
      return done("skipped: the universe's container exists on the destination, its restore began");
    json request = journaled("migration_destination_preflight",
                             step_operation_id(o_.name, "dest-preflight") + "-" + fresh_suffix());
    request["authorization_id"] = authorization_id_;
    auto answer = ask_step(o_.destination, request);
    if (!answer) return false;
    if (!is_true(member_or_null(answer->result, "compatible")))
      return failed("the destination refuses the handoff", member_or_null(answer->result, "blockers"));
    return done("compatible");
  }

  enum class Restore { restored, never_acted, failed };
  // When the claim shows restore_failed with no container_id and attempts remain, the result is
  // never_acted; on the last attempt the same case is a plain failure.
  Restore restore() {
    begin(label("restore"));
    json request = journaled("migration_restore", attempt_id("restore"));
    request["authorization_id"] = authorization_id_;
    auto asked = answer_to(o_.destination, request);
    if (auto* refusal = std::get_if<Refusal>(&asked)) {
      // A restore the destination holds as failed without any container
      // never acted (an attempt interrupted before its command ran): the
      // abort closes it safely, and the road goes round once more.
      const json claim = claim_view();
      if (text_member(claim, "state") == "restore_failed" && member_or_null(claim, "container_id").is_null() &&
          attempt_ < kMaxAttempts) {
        done("not restored, and no container was made: " + refusal->what);
        return Restore::never_acted;
      }
      failed(refusal->what, refusal->blockers);
      return Restore::failed;
    }
    const Answer& answer = std::get<Answer>(asked);
    const json observed = member_or_null(answer.result, "restored_observed");
    restored_at_ = text_member(observed, "restored_at");
    done(std::string(how(answer)) + ": running on the destination as container " +
         short_hash(text_member(answer.result, "container_id")) + ", restored at " + restored_at_);
    return Restore::restored;
  }

  // An unplanned step, so the total grows before it is numbered.
  bool abort_attempt() {
    ++steps_;
    begin(label("abort the failed restore"));
    json request = journaled("migration_restore_abort", attempt_id("abort"));
    request["authorization_id"] = authorization_id_;
    auto answer = ask_step(o_.destination, request);
    if (!answer) return false;
    return done(std::string(how(*answer)) + ": the destination recorded not_restored");
  }

  // Whether the universe moved (nullopt: the step failed).
  std::optional<bool> complete() {
    // The universe counts as moved only when destination_result is exactly "restored".
    begin(label("complete transfer"));
    json request = journaled("migration_complete_transfer", attempt_id("complete"));
    request["authorization_id"] = authorization_id_;
    auto answer = ask_step(o_.source, request);
    if (!answer) return std::nullopt;
    const std::string result = text_member(answer->result, "destination_result");
    const std::string reservation = text_member(member_or_null(answer->result, "reservation"), "state");
    done(std::string(how(*answer)) + ": outcome " + result + "; the source's reservation is " + reservation);
    return result == "restored";
  }

  // The retire ID carries the final attempt's number, just as the authorization it names does.
  bool retire() {
    begin("retire source");
    json request = journaled("migration_retire_source", attempt_id("retire"));
    request["authorization_id"] = authorization_id_;
    auto answer = ask_step(o_.source, request);
    if (!answer) return false;
    return done(std::string(how(*answer)) + ": the source's stopped container is removed");
  }

  // With a suspension at 10.25 and a restore at 12.75, the downtime is "2.50 s". When either
  // timestamp is empty or unreadable, no downtime is printed.
  void summary() {
    out_ << "moved universe " << o_.universe << " to host " << destination_host_ << " in "
         << seconds_text(since(road_started_));
    auto suspended = instant(checkpointed_at_), running = instant(restored_at_);
    if (suspended && running)
      out_ << "; downtime " << seconds_text(*running - *suspended) << " (suspended " << checkpointed_at_
           << ", running on the destination " << restored_at_ << ")";
    else
      out_ << "; downtime not measured in this run (the checkpoint was not read back)";
    out_ << "\n";
  }

  // What the operator can do next, from what the daemons say they permit.
  void advise() {
    // Always prints the hint to rerun. Then it prints the source's permitted and refused recovery
    // operations, and the destination's unresolved claims. The claims appear only once an
    // authorization exists and the failure was not in the hosts step.
    out_ << "  next: once the cause is fixed, run the same command again: verified steps are replayed and an "
            "unfinished one resumes\n";
    auto status = ask(o_.source, {{"operation", "migration_status"}, {"universe_uuid", o_.universe}});
    if (status && is_true(member_or_null(*status, "ok"))) {
      const json recovery = member_or_null(member_or_null(*status, "data"), "recovery");
      if (recovery.is_object())
        for (const auto& [operation, decision] : recovery.items()) {
          if (!decision.is_object()) continue;
          if (is_true(member_or_null(decision, "permitted")))
            out_ << "  source permits: migration_" << operation << "\n";
          else
            out_ << "  source refuses migration_" << operation << ": " << text_member(decision, "reason") << "\n";
        }
    }
    if (authorization_id_.empty() || label_ == "hosts") return;
    auto there = ask(o_.destination, {{"operation", "migration_status"}, {"universe_uuid", o_.universe}});
    if (!there || !is_true(member_or_null(*there, "ok"))) return;
    const json claims =
        member_or_null(member_or_null(member_or_null(*there, "data"), "watch"), "unresolved_restore_claims");
    if (!claims.is_array()) return;
    for (const json& claim : claims)
      out_ << "  destination: the restore of authorization " << text_member(claim, "authorization_id") << " is "
           << text_member(claim, "state")
           << "; migration_restore_abort (reclaim_processes=true to end its processes) records not_restored, whose "
              "outcome completes the transfer on the source and gives the universe back to it\n";
  }

  // A reference, so the options must outlive the Road; migrate keeps them alive for the whole run.
  const MigrateOptions& o_;
  std::ostream& out_;
  int step_ = 0, steps_ = 0;
  int attempt_ = 1;
  std::string label_;
  Clock::time_point road_started_, step_started_;
  std::string source_host_, destination_host_, container_id_, image_, authorization_id_;
  std::string checkpointed_at_, restored_at_;
  std::string preflight_refusal_;  // why the source refused its preflight, if it did
};

}  // namespace

// For example, name "m1" and step "checkpoint" give "m1-checkpoint".
std::string step_operation_id(const std::string& name, const char* step) { return name + "-" + step; }

// Returns 0 on success, including a dry run that would move the universe, and 1 when any step
// fails.
int migrate(const MigrateOptions& options, std::ostream& out) { return Road(options, out).run(); }

}  // namespace zandrel::ctl
