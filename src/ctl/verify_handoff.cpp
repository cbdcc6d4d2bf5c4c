/*
 * Checks a handoff folder offline the way the daemons would, writing one verdict line per subject
 * through Lines. verify_handoff_main validates the command line, then checks the folder's name and
 * reads and shape-checks handoff.json. Only with a readable handoff does it check the archive and
 * manifest against the sizes and digests the handoff states, skipping either one whose member is
 * malformed. An outcome, if present, is then judged against an authorization rebuilt from the
 * handoff. The exit code is 1 once any BAD line was written, otherwise 0.
 */
#include "ctl/verify_handoff.h"

#include "common/files.h"
#include "common/text.h"
#include "host/sha256.h"
#include "journal/request_fields.h"
#include "ops/restore/destination_assessment.h"
#include "ops/restore/handoff.h"
#include "ops/transfer/outcome_binding.h"
#include "store/artifacts.h"
#include "store/authorization.h"
#include "store/handoff_files.h"
#include "store/private_files.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>

namespace zandrel::ctl {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  // Items are joined with ", ", so {a, b} gives "a, b" and an empty list gives an empty string.
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The folder's own name, as a transport names it: "inbox/<id>/" and "." both
// give the last name of the path.
std::string folder_name(const std::string& dir) {
  std::error_code ec;
  // Making the path absolute first lets "." and relative paths yield a real name; lexically_normal
  // keeps a trailing slash as an empty last element, which the parent step removes, so
  // /s/inbox/id/ gives id.
  fs::path path = fs::absolute(dir, ec).lexically_normal();
  // If the absolute path cannot be formed, the path is normalised as given.
  if (ec) path = fs::path(dir).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  return path.filename().string();
}

// One line per check: "ok  " or "BAD " (or "--  " for what could not be
// checked, which the BAD line before it explains), the subject, what was
// found.
class Lines {
 public:
  explicit Lines(std::ostream& out) : out_(out) {}
  void ok(const std::string& subject, const std::string& text) { out_ << "ok  " << subject << ": " << text << "\n"; }
  void bad(const std::string& subject, const std::string& text) {
    out_ << "BAD " << subject << ": " << text << "\n";
    // Only BAD lines count toward the exit code; skipped lines do not, since the BAD line that
    // caused them already did.
    ++bad_;
  }
  void skipped(const std::string& subject, const std::string& text) {
    out_ << "--  " << subject << ": " << text << "\n";
  }
  int exit_code() const { return bad_ == 0 ? 0 : 1; }

 private:
  std::ostream& out_;
  int bad_ = 0;
};

void check_folder_name(const std::string& name, Lines& lines) {
  // The folder name is wrapped in a one-member JSON object so that the journal's own
  // authorization_id field check decides.
  auto id = journal::authorization_id_field(json{{"authorization_id", name}});
  if (id)
    lines.ok("folder", "named after authorization " + name);
  else
    lines.bad("folder", double_quoted(lossy_utf8(name)) + " is not an authorization ID: " + id.error().message);
}

// The handoff as the destination reads it: the untrusted-read rules, then
// the shape of every field; nullopt when it cannot be used at all.
std::optional<store::Document> check_handoff(const std::string& dir, const std::string& name,
                                             std::vector<std::string>& malformed, Lines& lines) {
  // A read error, such as a file that is not regular, too large, not JSON or not an object, and an
  // absent file both end the handoff check with no document.
  auto read = store::read_document(dir, store::kHandoffFile);
  if (!read) {
    lines.bad(store::kHandoffFile, read.error().message);
    return std::nullopt;
  }
  if (!*read) {
    lines.bad(store::kHandoffFile, "missing");
    return std::nullopt;
  }
  // malformed goes back to the caller, which skips the archive or manifest check whose member
  // appears in it; the folder name is passed so the handoff's authorization_id can be compared
  // with it.
  malformed = restore::malformed_fields((*read)->value, name);
  auto digest = host::sha256_bytes((*read)->bytes);
  // A hashing failure leaves the digest off the verdict line and adds its own BAD line below, so
  // one handoff can get two BAD lines.
  const std::string hashed = digest ? ", sha256 " + *digest : "";
  if (malformed.empty())
    lines.ok(store::kHandoffFile,
             std::string("format ") + store::kHandoffFormat + ", every field well formed" + hashed);
  else
    lines.bad(store::kHandoffFile, "malformed fields: " + joined(malformed) + hashed);
  if (!digest) lines.bad(store::kHandoffFile, "cannot be hashed: " + digest.error().message);
  // A malformed handoff is still returned, so its well-formed members are still checked and the
  // outcome can be judged against it.
  return std::move(**read);
}

bool is_malformed(const std::vector<std::string>& malformed, const char* field) {
  return std::find(malformed.begin(), malformed.end(), field) != malformed.end();
}

// Sizes first, then hashes, as the destination compares them: a file of
// another size is another file without reading it.
void check_archive(const std::string& dir, const json& handoff, Lines& lines) {
  const std::string path = join_path(dir, store::kArchiveFile);
  auto probe = store::regular_file(path);
  // A probe error, such as a symbolic link or other non-regular file, is reported; exists false
  // means the archive is absent.
  if (!probe) return lines.bad("archive", probe.error().message);
  if (!probe->exists) return lines.bad("archive", std::string(store::kArchiveFile) + " is missing");
  // The caller skips this check when archive is malformed, so nested finds the member here; a
  // bytes value json_u64 cannot read counts as 0.
  const std::uint64_t stated = json_u64(*nested(handoff, "archive", "bytes")).value_or(0);
  // A truncated archive fails here on its size alone, without being read.
  if (probe->size != stated)
    return lines.bad("archive", std::to_string(probe->size) + " bytes, the handoff says " + std::to_string(stated));
  auto digest = host::sha256(path);
  if (!digest) return lines.bad("archive", "cannot be hashed: " + digest.error().message);
  const std::string expected = text_member(*member(handoff, "archive"), "sha256");
  if (*digest != expected) return lines.bad("archive", "hashes to " + *digest + ", the handoff says " + expected);
  lines.ok("archive", std::to_string(probe->size) + " bytes, sha256 " + *digest + " as the handoff says");
}

// The manifest's bytes are read once: the bytes hashed are the bytes
// compared with the handoff.
void check_manifest(const std::string& dir, const json& handoff, Lines& lines) {
  const std::string path = join_path(dir, store::kManifestFile);
  // read_untrusted caps the read at kReadLimit; a larger manifest is reported as an error here.
  auto bytes = store::read_untrusted(path, store::kReadLimit);
  if (!bytes) return lines.bad("manifest", bytes.error().message);
  if (!*bytes) return lines.bad("manifest", std::string(store::kManifestFile) + " is missing");
  auto digest = host::sha256_bytes(**bytes);
  if (!digest) return lines.bad("manifest", "cannot be hashed: " + digest.error().message);
  const std::string expected = text_member(*member(handoff, "manifest"), "sha256");
  if (*digest != expected) return lines.bad("manifest", "hashes to " + *digest + ", the handoff says " + expected);
  // A manifest that does not parse is compared as JSON null, so compare_manifest names the
  // disagreeing fields instead of this check stopping.
  auto parsed = parse_json(**bytes);
  const std::vector<std::string> disagree = restore::compare_manifest(parsed ? *parsed : json(nullptr), handoff);
  if (!disagree.empty())
    return lines.bad("manifest", "sha256 " + *digest + " as the handoff says, but it disagrees with the handoff on " +
                                     joined(disagree));
  lines.ok("manifest", "sha256 " + *digest + " as the handoff says, and it agrees with the handoff");
}

// The outcome judged exactly as the source judges it, with the
// authorization the source would hold for this handoff.
void check_outcome(const std::string& dir, const std::optional<store::Document>& handoff, Lines& lines) {
  auto read = store::read_document(dir, store::kOutcomeFile);
  if (!read) return lines.bad(store::kOutcomeFile, read.error().message);
  if (!*read) return lines.ok(store::kOutcomeFile, "none in this folder, nothing to check");
  // Without a handoff there is nothing to bind the outcome to; the skipped line adds no failure,
  // because the handoff's BAD line already did.
  if (!handoff) return lines.skipped(store::kOutcomeFile, "not checked without a handoff to bind it to");
  // The authorization is filled with the handoff's fields and the digest of its raw bytes as read,
  // so any byte change to handoff.json unbinds the outcome.
  store::Authorization a;
  a.authorization_id = text_member(handoff->value, "authorization_id");
  a.universe_uuid = text_member(handoff->value, "universe_uuid");
  a.destination_host_uuid = text_member(handoff->value, "destination_host_uuid");
  auto handoff_sha256 = host::sha256_bytes(handoff->bytes);
  if (!handoff_sha256) return lines.skipped(store::kOutcomeFile, "not checked without the handoff's digest");
  a.handoff_sha256 = *handoff_sha256;
  const json& outcome = (*read)->value;
  const std::vector<std::string> mismatches =
      transfer::outcome_mismatches(outcome, a, text_member(handoff->value, "source_host_uuid"));
  // Each mismatch gets its own BAD line.
  for (const std::string& mismatch : mismatches) lines.bad(store::kOutcomeFile, mismatch);
  if (mismatches.empty()) {
    const std::string result = text_member(outcome, "result");
    const std::string container = text_member(outcome, "restored_container_id");
    // The container ID is shown only when the outcome carries a non-empty one, as a restored
    // result does.
    lines.ok(store::kOutcomeFile, "result " + result + (container.empty() ? "" : " as container " + container) +
                                      ", bound to this handoff (sha256 " + a.handoff_sha256 + ")");
  }
}

}  // namespace

int verify_handoff_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // An argument beginning with '-' is refused so that an option is never read as a folder; exit 2
  // marks a usage error, distinct from a failed check.
  if (args.size() != 1 || args[0].empty() || args[0].front() == '-') {
    err << "usage: zandrelctl verify-handoff DIR\n";
    return 2;
  }
  const std::string& dir = args[0];
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory is refused; a missing path, or
  // an error left in ec, also reads as not a directory.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    err << "zandrelctl: " << lossy_utf8(dir) << " is not a directory\n";
    return 2;
  }
  Lines lines(out);
  const std::string name = folder_name(dir);
  // The checks run in a fixed order (folder, handoff, archive, manifest, outcome), which is the
  // order of the printed lines.
  check_folder_name(name, lines);
  std::vector<std::string> malformed;
  const std::optional<store::Document> handoff = check_handoff(dir, name, malformed, lines);
  if (!handoff) {
    lines.skipped("archive", "not checked without a handoff");
    lines.skipped("manifest", "not checked without a handoff");
  } else {
    if (is_malformed(malformed, "archive"))
      lines.skipped("archive", "not checked: the handoff's archive member is malformed");
    else
      check_archive(dir, handoff->value, lines);
    if (is_malformed(malformed, "manifest"))
      lines.skipped("manifest", "not checked: the handoff's manifest member is malformed");
    else
      check_manifest(dir, handoff->value, lines);
  }
  check_outcome(dir, handoff, lines);
  return lines.exit_code();
}

}  // namespace zandrel::ctl
