/*
 * Builds the destination's read-only verdict on an inbox handoff. assess loads the shape-checked
 * handoff, then compares it with this host's identity, the holder of the universe's container
 * name, labelled containers, the reservation and claims, the local image store, the runtime digest
 * and kernel, the inbox archive and manifest, and the free space under the state directory and the
 * graph root. Each problem is appended as text to the Assessment's blockers through an Assessor
 * that writes into that same Assessment. Only a failed observation, such as hashing, listing or a
 * database read, returns an error. The report records every observation behind the verdict.
 */
#include "ops/restore/destination_assessment.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "containment/watch.h"
#include "host/archive_tools.h"
#include "host/commands.h"
#include "host/container_state.h"
#include "host/df.h"
#include "host/labels.h"
#include "host/paths.h"
#include "host/runtime_kit.h"
#include "host/sha256.h"
#include "ops/restore/observation.h"
#include "store/artifacts.h"
#include "store/claim.h"
#include "store/handoff_files.h"
#include "store/host_uuid.h"
#include "store/private_files.h"
#include "store/reservation.h"

#include <algorithm>

namespace zandrel::restore {
namespace {

// Saturating doubling, so a huge size never wraps into a small requirement: doubled(10) is 20, and
// any value above UINT64_MAX / 2 gives UINT64_MAX.
std::uint64_t doubled(std::uint64_t a) { return a > UINT64_MAX / 2 ? UINT64_MAX : a * 2; }

// A missing value on either side counts as a difference, so two absent fields never agree.
bool json_same(const json* a, const json* b) { return a && b && json_equal(*a, *b); }

// The available bytes under a path, as the report records them; the error
// text when they cannot be observed.
struct Room {
  // Recorded whether or not the read succeeded, so the report shows what was attempted.
  json observation;
  std::optional<std::uint64_t> available;
  std::string error;
};

// Both branches keep the observation; the error text is filled only when the available bytes could
// not be read.
Room room_under(const std::string& path) {
  auto available = host::available_bytes(path);
  if (!available) return Room{host::space_observation(available), std::nullopt, available.error().message};
  return Room{host::space_observation(available), *available, ""};
}

// Unobserved room is reported as null rather than 0, so it is never mistaken for a full disk.
json available_or_null(const Room& room) { return room.available ? json(*room.available) : json(nullptr); }

// Holds references to the context, the Assessment being built and the two strings, so these must
// outlive it. The inbox path is derived once from the authorization.
class Assessor {
 public:
  Assessor(const journal::Context& ctx, Assessment& a, const std::string& universe, const std::string& authorization)
      : ctx_(ctx),
        a_(a),
        universe_(universe),
        authorization_(authorization),
        inbox_(ctx.layout.inbox_entry(authorization)) {}

  // Blockers keep the order in which they are found and are not deduplicated.
  void block(std::string text) { a_.blockers.push_back(std::move(text)); }

  // Steps on the archive; its uncompressed size, when it was measured.
  Result<std::optional<std::uint64_t>> archive(json& report) {
    const json& h = a_.handoff.doc;
    const std::string path = join_path(inbox_, store::kArchiveFile);
    // An unreadable file and an absent file both leave the report at present false. They differ
    // only in the blocker text.
    auto probe = store::regular_file(path);
    if (!probe) {
      block("the archive in the inbox is unusable: " + probe.error().message);
      report = json{{"present", false}};
      return std::optional<std::uint64_t>();
    }
    if (!probe->exists) {
      block("the archive is missing from the inbox");
      report = json{{"present", false}};
      return std::optional<std::uint64_t>();
    }
    // A hashing failure ends the whole assessment as an error, unlike the inbox problems above,
    // which are only blockers.
    ZANDREL_ASSIGN(std::string digest, host::sha256(path));
    const json* recorded_bytes = nested(h, "archive", "bytes");
    // A match needs both the digest and the byte count. A handoff without a recorded byte count
    // never matches.
    const bool matches = digest == text_member(*member(h, "archive"), "sha256") && recorded_bytes &&
                         json_u64(*recorded_bytes) == probe->size;
    report = json{{"present", true}, {"bytes", probe->size}, {"sha256", digest}, {"matches_handoff", matches}};
    if (!matches) {
      block("the archive in the inbox (" + std::to_string(probe->size) + " bytes, sha256 " + digest +
            ") does not match the handoff");
      // After a mismatch the contents are neither examined nor measured, so the graph-root
      // requirement later falls back to headroom alone.
      return std::optional<std::uint64_t>();
    }
    // An unlistable archive still goes on to the size measurement, so both problems can be
    // reported.
    if (auto contents = host::archive_contents(path)) {
      examine_config(*contents, report);
    } else {
      block("the archive cannot be read: " + contents.error().message);
    }
    auto uncompressed = host::uncompressed_bytes(path);
    if (!uncompressed) {
      block("the archive cannot be decompressed: " + uncompressed.error().message);
      return std::optional<std::uint64_t>();
    }
    report["uncompressed_bytes"] = *uncompressed;
    return std::optional<std::uint64_t>(*uncompressed);
  }

  Status manifest(json& report) {
    const json& h = a_.handoff.doc;
    const std::string path = join_path(inbox_, store::kManifestFile);
    // The outer result fails when the file cannot be read. An empty inner value means there is no
    // manifest.
    auto bytes = store::read_untrusted(path, store::kReadLimit);
    if (!bytes) {
      block("the manifest in the inbox is unusable: " + bytes.error().message);
      report = json{{"present", false}};
      return ok_status();
    }
    if (!*bytes) {
      block("the manifest is missing from the inbox");
      report = json{{"present", false}};
      return ok_status();
    }
    // The bytes hashed are the bytes compared: the inbox may change meanwhile.
    ZANDREL_ASSIGN(std::string digest, host::sha256_bytes(**bytes));
    // A matching manifest is still parsed and compared field by field, because a correct digest
    // alone does not show that its contents agree with the handoff.
    const bool matches = digest == text_member(*member(h, "manifest"), "sha256");
    report = json{{"present", true}, {"sha256", digest}, {"matches_handoff", matches}};
    if (!matches) {
      block("the manifest in the inbox (sha256 " + digest + ") does not match the handoff");
      return ok_status();
    }
    auto parsed = parse_json(**bytes);
    // An unparseable manifest becomes null, which compare_manifest treats as disagreeing on every
    // field.
    const json m = parsed ? std::move(parsed).value() : json(nullptr);
    for (const std::string& field : compare_manifest(m, h))
      block("the manifest disagrees with the handoff on " + field);
    return ok_status();
  }

 private:
  void examine_config(const host::ArchiveContents& contents, json& report) {
    for (std::string& why : archive_config_blockers(contents, a_.handoff.doc, universe_, report)) block(std::move(why));
  }

  const journal::Context& ctx_;
  Assessment& a_;
  const std::string& universe_;
  const std::string& authorization_;
  std::string inbox_;
};

}  // namespace

std::vector<std::string> archive_config_blockers(const host::ArchiveContents& contents, const json& h,
                                                 const std::string& universe, json& report) {
  std::vector<std::string> blockers;
  const json& config = contents.config;
  const json* labels = member(config, "labels");
  const json universe_label = labels ? member_or_null(*labels, host::kUniverseLabel) : json(nullptr);
  // All three must hold: the universe label is a string equal to the universe, the config id
  // equals source_container_id, and rootfsImageID equals image_id. An absent value on either side
  // fails.
  const bool named = universe_label.is_string() && universe_label.get<std::string>() == universe &&
                     json_same(member(config, "id"), member(h, "source_container_id")) &&
                     json_same(member(config, "rootfsImageID"), member(h, "image_id"));
  if (!named)
    blockers.emplace_back(
        "the archive configuration does not name the handoff's source container, image and universe label");
  // Missing names follow the order of kArchiveRequiredEntries and are joined with ", ", giving for
  // example "a, b" when two are missing.
  std::vector<std::string> missing;
  for (const char* entry : host::kArchiveRequiredEntries)
    if (std::find(contents.entries.begin(), contents.entries.end(), entry) == contents.entries.end())
      missing.emplace_back(entry);
  if (!missing.empty()) {
    std::string joined;
    for (const std::string& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    blockers.push_back("the archive lacks expected entries: " + joined);
  }
  // Written even when blockers were found. Only the count of entries is kept, not their names.
  report["config"] = json{{"container_id", member_or_null(config, "id")},
                          {"image_id", member_or_null(config, "rootfsImageID")},
                          {"universe_label", universe_label},
                          {"create_network_namespace", member_or_null(config, "createNetNS")},
                          {"entries", contents.entries.size()}};
  return blockers;
}

std::vector<std::string> compare_manifest(const json& m, const json& h) {
  // Both values must be strings and equal, so a null manifest fails every text check.
  const auto same_text = [&](const char* manifest_key, const char* handoff_key) {
    const json* a = member(m, manifest_key);
    const json* b = member(h, handoff_key);
    return a && b && a->is_string() && b->is_string() && *a == *b;
  };
  // The array fixes the order in which disagreements are reported.
  const std::pair<const char*, bool> checks[] = {
      {"operation_id", same_text("operation_id", "checkpoint_operation_id")},
      {"universe_uuid", same_text("universe_uuid", "universe_uuid")},
      {"container_id", same_text("container_id", "source_container_id")},
      {"image_id", same_text("image_id", "image_id")},
      {"source_host_uuid", same_text("source_host_uuid", "source_host_uuid")},
      {"destination_host_uuid", same_text("destination_host_uuid", "destination_host_uuid")},
      {"archive", json_same(nested(m, "archive", "sha256"), nested(h, "archive", "sha256")) &&
                      json_same(nested(m, "archive", "bytes"), nested(h, "archive", "bytes"))},
      {"runtime",
       [&] {
         const json* digests = nested(m, "runtime", "sha256");
         // The manifest's digest recorded under the runtime binary's key must equal the handoff's
         // runtime binary_sha256.
         return digests && json_same(member(*digests, host::kRuntimeCriu), nested(h, "runtime", "binary_sha256"));
       }()},
      {"kernel", json_same(nested(m, "runtime", "kernel"), member(h, "kernel_release"))},
  };
  std::vector<std::string> disagree;
  for (const auto& [field, same] : checks)
    if (!same) disagree.emplace_back(field);
  return disagree;
}

// Checks run in a fixed order. A handoff that cannot be loaded, or any failed observation, returns
// before a report exists. Otherwise every blocker is collected and a report is always produced.
Result<Assessment> assess(const journal::Context& ctx, const std::string& universe_uuid,
                          const std::string& authorization_id, const universe::Lookup& inspection,
                          const std::optional<std::string>& own_operation_id) {
  ZANDREL_ASSIGN(std::string host_uuid, store::host_uuid(ctx.db));
  ZANDREL_ASSIGN(Handoff handoff, load_handoff(ctx.layout, authorization_id));
  Assessment a{std::move(handoff), {}, json::object()};
  Assessor check(ctx, a, universe_uuid, authorization_id);
  const json& h = a.handoff.doc;

  if (text_member(h, "universe_uuid") != universe_uuid)
    check.block("the handoff is for universe " + text_member(h, "universe_uuid") + ", not " + universe_uuid);
  if (text_member(h, "destination_host_uuid") != host_uuid)
    check.block("the handoff destination " + text_member(h, "destination_host_uuid") + " is not this host");
  // A handoff whose source is this host is refused even when the destination also names this host.
  if (text_member(h, "source_host_uuid") == host_uuid) check.block("the handoff source is this host");

  const auto occupant_id = inspection ? string_member(*inspection, "Id") : std::nullopt;
  // Any container holding the name blocks, whatever its state.
  if (inspection)
    check.block("the container name " + host::container_name(universe_uuid) + " is occupied by container " +
                occupant_id.value_or("") + " (state " + host::status(*inspection) + ")");
  ZANDREL_ASSIGN(json listing, ctx.podman.containers());
  const json labelled = labelled_containers(listing, universe_uuid);
  for (const json& c : labelled) {
    const auto id = string_member(c, "id");
    // The name's occupant was already reported above, so only other labelled containers are added
    // here.
    if (!inspection || id != occupant_id) check.block("container " + id.value_or("") + " carries this universe label");
  }
  ZANDREL_ASSIGN(auto reservation, store::reservation(ctx.db, universe_uuid));
  // A reservation that reached the transferred state does not block. Any other state does.
  if (reservation && reservation->state != "transferred")
    check.block("the universe has an active migration reservation on this host (operation " +
                reservation->operation_id + ", state " + reservation->state + ")");
  ZANDREL_ASSIGN(auto claim, store::claim(ctx.db, authorization_id));
  // A claim counts as foreign unless the caller passed its own operation id and that id matches.
  if (claim && (!own_operation_id || claim->operation_id != *own_operation_id))
    check.block("authorization " + authorization_id + " is already claimed on this host by operation " +
                claim->operation_id + " (state " + claim->state + ")");
  ZANDREL_ASSIGN(auto others, store::other_unresolved_claims(ctx.db, universe_uuid, authorization_id));
  for (const auto& [other, state] : others)
    check.block("the universe has an unresolved restore claim for authorization " + other + " (state " + state + ")");

  ZANDREL_ASSIGN(json images, ctx.podman.images());
  const std::string image = text_member(h, "image_id");
  bool image_present = false;
  for (const json& entry : images) image_present = image_present || host::image_id(entry) == image;
  // Image ids are compared without the sha256: prefix, which appears only in the message.
  if (!image_present) check.block("image sha256:" + image + " is not present in the local store; Zandrel never pulls");

  // runtime_facts receives the blocker list directly and may append its own blockers there.
  json runtime = host::runtime_facts(a.blockers);
  const json* local_digest = nested(runtime, "sha256", host::kRuntimeCriu);
  // A missing local digest becomes an empty string. It then differs from the source digest, which
  // the handoff shape check requires to be 64 hex characters.
  const std::string local = local_digest && local_digest->is_string() ? local_digest->get<std::string>() : "";
  const std::string source_digest = text_member(*member(h, "runtime"), "binary_sha256");
  if (local != source_digest)
    check.block("the local runtime binary " + local + " differs from the source runtime " + source_digest);
  const std::string git_id = text_member(*member(h, "runtime"), "git_id");
  if (git_id != host::kRuntimeGitId)
    check.block("the source runtime git ID " + git_id + " is not the qualified " + host::kRuntimeGitId);
  const std::string kernel = text_member(runtime, "kernel");
  if (kernel != text_member(h, "kernel_release"))
    check.block("the local kernel release " + kernel + " differs from the source kernel " +
                text_member(h, "kernel_release"));

  json archive_report, manifest_report;
  // The archive is checked before the manifest. Either one failing to hash aborts the assessment.
  ZANDREL_ASSIGN(std::optional<std::uint64_t> uncompressed, check.archive(archive_report));
  ZANDREL_TRY(check.manifest(manifest_report));

  // Room for the private copy of the archive under the state directory.
  const json* archive_bytes = nested(h, "archive", "bytes");
  // The archive's recorded byte count, plus headroom, is what the private copy needs.
  const std::uint64_t state_required = host::plus_headroom(json_u64(*archive_bytes).value_or(0));
  const Room state_room = room_under(ctx.layout.migrations());
  if (!state_room.available)
    check.block("available bytes under the state directory could not be observed: " + state_room.error);
  else if (*state_room.available < state_required)
    check.block(std::to_string(*state_room.available) + " bytes available under the state directory, " +
                std::to_string(state_required) + " required");

  ZANDREL_ASSIGN(std::string graph_root, ctx.podman.graph_root(host::kPodmanListBound));
  if (graph_root != host::kPodmanGraphRoot)
    check.block("Podman graph root " + graph_root + " is not the qualified default store " + host::kPodmanGraphRoot);
  // The figure the restore's space watch later enforces.
  const std::uint64_t root_required = host::plus_headroom(uncompressed ? doubled(*uncompressed) : 0);
  const Room root_room = room_under(graph_root);
  if (!root_room.available) {
    check.block("available bytes under " + graph_root + " could not be observed: " + root_room.error);
  } else if (*root_room.available < root_required) {
    check.block(std::to_string(*root_room.available) + " bytes available under " + graph_root + ", " +
                std::to_string(root_required) + " required");
  } else if (*root_room.available - root_required < containment::kFreeFloorBytes) {
    // A restore that used the room it needs would take the graph root below
    // the floor its watch stops every attempt at: certain to fail.
    check.block(std::to_string(*root_room.available) + " bytes available under " + graph_root + " leave " +
                std::to_string(*root_room.available - root_required) + " after the " + std::to_string(root_required) +
                " the restore requires, below the " + std::to_string(containment::kFreeFloorBytes) +
                " byte floor a restore attempt may not cross");
  }

  // Built after every check, so it records the same observations the blockers were drawn from,
  // including the full handoff document.
  a.report = json{{"observed_at", now()},
                  {"host_uuid", host_uuid},
                  {"authorization_id", authorization_id},
                  {"handoff_sha256", a.handoff.sha256},
                  {"handoff", h},
                  {"name_occupied_by", inspection ? host::state_view(*inspection) : json(nullptr)},
                  {"labelled_containers", labelled},
                  {"reservation", reservation ? reservation->view() : json(nullptr)},
                  {"image_present", image_present},
                  {"runtime", std::move(runtime)},
                  {"archive", std::move(archive_report)},
                  {"manifest", std::move(manifest_report)},
                  {"space",
                   {{"state_directory",
                     {{"available_bytes", available_or_null(state_room)},
                      {"required_bytes", state_required},
                      {"observation", state_room.observation}}},
                    {"graph_root",
                     {{"path", graph_root},
                      {"available_bytes", available_or_null(root_room)},
                      {"required_bytes", root_required},
                      {"observation", root_room.observation}}}}}};
  return a;
}

}  // namespace zandrel::restore
