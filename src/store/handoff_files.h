#pragma once
// The files that travel between hosts: probed without following a final
// symbolic link, and, for the small documents, read through one descriptor
// that is never a link, never blocks and is a regular file, at most one byte
// past the bound, so that the bytes hashed and parsed are the bytes checked.
// The inbox is written by an outside transport: nothing in it is trusted.

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::store {

// The documents of a transfer between hosts: the source's handoff and the
// destination's outcome, each in the directory named after its
// authorization.
inline constexpr const char* kHandoffFormat = "zandrel-transfer-handoff/1";
inline constexpr const char* kHandoffFile = "handoff.json";
inline constexpr const char* kOutcomeFormat = "zandrel-transfer-outcome/1";
inline constexpr const char* kOutcomeFile = "outcome.json";

// Largest handoff or outcome document, in bytes.
inline constexpr std::uint64_t kDocumentLimit = 65536;

// A directory of the handoff (outbox/<authorization_id>, and the like): made
// one level deep when absent and synced into its parent, "<path> is not a
// directory" when something else is there; its mode set to 0700 either way.
Status private_dir(const std::string& path);

struct FileProbe {
  bool exists = false;
  std::uint64_t size = 0;
};

// Absent gives exists false; a regular file gives its size; anything else
// (a directory, a link, a device) is the error "<path> is not a regular file".
Result<FileProbe> regular_file(const std::string& path);

// The bytes of a file that came from another host, read through one
// descriptor (never a link, never blocking, a regular file) to one byte past
// `limit`: nullopt when absent; "<path> is not a regular file" and "<path>
// exceeds <limit> bytes" among the errors.
Result<std::optional<std::string>> read_untrusted(const std::string& path, std::uint64_t limit);

// Copies a file that came from another host into a private file (as
// write_private does) from one descriptor opened as read_untrusted opens
// it; returns the bytes copied. A missing file is an error here.
Result<std::uint64_t> copy_untrusted(const std::string& source, const std::string& target);

// The digest of `path` when it is a regular file; nullopt when it is absent
// or anything else (a link, a directory), or cannot be probed.
Result<std::optional<std::string>> digest_if_present(const std::string& path);

// Whether `path` is a regular file hashing to `sha256` (absent: false).
Result<bool> holds_digest(const std::string& path, const std::string& sha256);
// Leaves `path` alone when it already holds `text` (by its recorded hash
// `sha256`), else writes `text` there privately; true when the file then
// hashes to `sha256`. What a transport may already have seen is never
// rewritten, and what was lost or altered is restored from the record.
Result<bool> publish_text(const std::string& path, std::string_view text, const std::string& sha256);

struct Document {
  std::string bytes;
  json value;  // an object
};

// <dir>/<name> as a JSON object: nullopt when the directory or the file is
// absent. Errors: "<dir> is not a directory", "<path> is not a regular file"
// (a link, a FIFO, a directory...), "<path> exceeds 65536 bytes", "<path> is
// not valid JSON: <parse error>", "<path> is not a JSON object", and the
// system's own.
Result<std::optional<Document>> read_document(const std::string& dir, const std::string& name);

}  // namespace zandrel::store
