/*
 * Reads a checkpoint archive's config.dump, its entry listing and its decompressed size by running
 * tar and zstd. Each tool is wrapped by killed_after in the timeout program, and each run gets its
 * own process group. archive_contents makes two separate tar runs, each through bounded_output,
 * and hands both outputs to read_contents. uncompressed_bytes counts zstd's output instead of
 * keeping it.
 */
#include "host/archive_tools.h"

#include "common/text.h"
#include "host/commands.h"
#include "host/paths.h"

namespace zandrel::host {
namespace {

// Builds `timeout <kTimeoutKill> <bound> <program> args...`. For tar with kTarBound this is the
// kill option, "120", tar, then tar's own arguments.
Command killed_after(unsigned bound, const char* program, const Args& args) {
  Args wrapped{kTimeoutKill, std::to_string(bound), program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return Command(kTimeout, wrapped);
}

}  // namespace

Result<BoundedOutput> bounded_output(Command command) {
  command.stdin_mode = Stdin::null;
  command.stdout_sink = Sink::capture;
  command.stderr_sink = Sink::discard;
  command.own_process_group = true;
  RunLimits limits;
  limits.stdout_keep = kBoundedOutputLimit;
  // Keep and kill thresholds are both the limit, so output of exactly 4194304 bytes already
  // reports output_limit_reached, while 4194303 passes.
  limits.stdout_kill_at = kBoundedOutputLimit;
  ZANDREL_ASSIGN(Completed done, run(command, limits));
  if (done.output_limit_reached)
    return error("the command produced more than " + std::to_string(kBoundedOutputLimit) + " bytes of output");
  return BoundedOutput{done.status.success(), std::move(done.out)};
}

Result<ArchiveContents> archive_contents(const std::string& archive) {
  ZANDREL_ASSIGN(BoundedOutput config, bounded_output(killed_after(kTarBound, kTar, tar_extract_config(archive))));
  // A failed config extraction returns before the listing run, so tar runs at most twice and only
  // when the first run succeeded.
  if (!config.succeeded) return error("the archive has no readable config.dump");
  ZANDREL_ASSIGN(BoundedOutput listing, bounded_output(killed_after(kTarBound, kTar, tar_list(archive))));
  if (!listing.succeeded) return error("the archive entries cannot be listed");
  return read_contents(config.out, listing.out);
}

Result<ArchiveContents> read_contents(std::string_view config_dump, std::string_view listing) {
  ArchiveContents contents;
  ZANDREL_ASSIGN(contents.config, parse_json(config_dump));
  // The listing is decoded lossily and each line becomes one entry; only the config must be valid
  // JSON.
  const std::string text = lossy_utf8(listing);
  for (std::string_view line : split_lines(text)) contents.entries.emplace_back(line);
  return contents;
}

Result<std::uint64_t> uncompressed_bytes(const std::string& archive) {
  Command zstd = killed_after(kZstdBound, kZstd, zstd_decompress(archive));
  zstd.stdin_mode = Stdin::null;
  zstd.stderr_sink = Sink::discard;
  zstd.own_process_group = true;
  RunLimits limits;
  // No output limit is set here: the byte count is the result, and only the time bound stops an
  // endless stream.
  limits.stdout_keep = 0;  // counted, not kept
  ZANDREL_ASSIGN(Completed done, run(zstd, limits));
  if (!done.status.success()) return error("zstd could not decompress the archive");
  return done.out_total;
}

}  // namespace zandrel::host
