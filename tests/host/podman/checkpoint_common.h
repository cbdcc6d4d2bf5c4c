// What checkpoint and restore share: the simulator's choices for one run, the
// configuration dumps Podman writes beside a checkpoint, and the report both
// commands print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "podman/documents.h"
#include "podman/store.h"

namespace zandrel::testhost::podman {

// A choice for one checkpoint or restore run: the container's option
// "<kind>_<key>", else config.json's "<kind>": {"<key>"}, else `fallback`.
json runtime_choice(const json& container, const std::string& kind, const std::string& key, const json& fallback);

// config.dump and spec.dump in the container's directory, with the members
// Podman 4.3.1 writes that the daemon and an import read.
void write_configuration_dumps(const std::string& container_id);

// The full ID a reference resolves to now (empty when none).
std::string resolved_id(const std::string& ref);

// Podman's output of both commands: with --print-stats one JSON document
// (container_statistics null when nothing succeeded), else each reference.
class StatsReport {
 public:
  explicit StatsReport(std::string kind) : kind_(std::move(kind)) {}
  void add(const std::string& reference, const std::string& id);
  void print(bool print_stats, int64_t started_ns) const;

 private:
  std::string kind_;
  std::vector<std::pair<std::string, std::string>> done_;  // reference, ID
};

// Prints every error as Podman's OutputErrors does; 125 when there was one.
int fail_all(const std::vector<std::string>& errors);

}  // namespace zandrel::testhost::podman
