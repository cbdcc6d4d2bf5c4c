// Checkpoint archives as Podman writes and reads them: the export of a
// container's checkpoint files in the chosen compression, and the import's
// two passes over an archive (its configuration into a temporary directory
// under TMPDIR, then its checkpoint into the new container's directory).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zandrel::testhost::podman {

// Creates (or truncates) the export file as Podman does, private to root;
// the open descriptor, or -1 with `error` set.
int create_export_file(const std::string& target, std::string& error);

// Writes the archive of `container_id`'s checkpoint files to `target` (taken
// relative to the working directory when relative, as Podman's os.Create
// takes it) in `compression` ("none", "gzip", "zstd"). `leave_out` names one
// file to leave out, for the incomplete-archive variants. The error text, or
// nothing.
std::optional<std::string> export_checkpoint(const std::string& container_id, const std::string& target,
                                             const std::string& compression, const std::string& leave_out = "");

struct ImportedConfig {
  nlohmann::json config;  // config.dump
  nlohmann::json spec;    // spec.dump
};

// Podman's first look into an archive: the runtime named by its config.dump,
// read in a temporary directory of its own. The error text, already in
// Podman's words ("failed extracting runtime information from ..."), or the
// runtime.
std::pair<std::optional<std::string>, std::string> archive_runtime(const std::string& archive);

// The second look: spec.dump, then config.dump. Sets `error` on failure.
std::optional<ImportedConfig> read_archive_config(const std::string& archive, std::string& error);

// Unpacks everything but the configuration files into the container's directory.
std::optional<std::string> import_checkpoint(const std::string& container_id, const std::string& archive);

}  // namespace zandrel::testhost::podman
