// The graph-root space restores consume on one host: a ledger that df of the
// graph root subtracts from its chosen figure. A restore's runtime accrues its
// bytes over its run; when it finishes (well or not) the container holds them
// until `podman rm`; a run ended before it finished (its scope stopped) gives
// them back. Nothing depends on who calls df or how often.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zandrel::testhost::sim {

// The calling process starts consuming `bytes` for `container_id`, reaching
// them evenly over `duration` (at once when zero).
void ledger_accrue(const std::string& container_id, uint64_t bytes, std::chrono::milliseconds duration);
// The calling process's run finished: the container holds all its bytes.
void ledger_hold(const std::string& container_id);
// The container is gone: its bytes are free again.
void ledger_release(const std::string& container_id);
// Bytes consumed now, over every container.
uint64_t ledger_consumed();
// The bytes the graph root can still take, as df reports them for it: the
// chosen figure of config.json's "df" rule that covers the graph root, less
// what the ledger holds; nothing when no rule chooses its figures (the real
// df answers, and the machine's disk is taken to have room).
std::optional<uint64_t> graph_root_room();

}  // namespace zandrel::testhost::sim
