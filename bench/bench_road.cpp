// The migration road with a large archive, on two simulated hosts whose
// checkpoint runtime dumps as many incompressible bytes as asked. Each figure
// is measured side by side with what the host's own tools take for the same
// work, on the same files, in the same run:
//
//   - the private copy (copy_private) against cp, and against cp followed by
//     an fsync of the copy (the private copy is durable, cp is not);
//   - the daemon's hashing (host::sha256) against sha256sum run directly;
//   - migration_authorize_transfer against the copies and hashes it must
//     make (the archive hashed in place, copied to the outbox, the copy
//     hashed);
//   - migration_restore against its copies and hashes (the inbox archive
//     hashed, copied, the copy hashed) plus the Podman restore command itself
//     and the archive reads of its preflight (listing, configuration and
//     decompressed size), each measured with the same tools;
//   - the restore space watch: CPU spent by the destination daemon and its
//     helpers per second of a running restore, against the same host idle;
//   - the reference rsync transport against a plain rsync of the same folder.
//
// Needs root and a build that expects the simulated host's runtime kit
// (-DZANDREL_TEST_KIT_DIGESTS=ON, as bench/run.sh configures).
//
//   bench_road [ARCHIVE_MIB] [ROUNDS]     (default 1024 MiB, 3 rounds)
#include "support.h"

#include "common/files.h"
#include "common/process.h"
#include "ctl/transport.h"
#include "fixture/host.h"
#include "fixture/sim_control.h"
#include "host/commands.h"
#include "host/paths.h"
#include "host/sha256.h"
#include "store/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zandrel;
using namespace zandrel::bench;
using testhost::Hook;
using testhost::Host;
using testhost::HostOptions;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUniverse = "6a0de3c2-0b1e-4d7a-9c55-2f0e8d4b7a11";
constexpr const char* kWatchedUniverse = "6a0de3c2-0b1e-4d7a-9c55-2f0e8d4b7a12";

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "bench_road: %s\n", why.c_str());
  std::exit(1);
}

void must(bool ok, const std::string& why) {
  if (!ok) give_up(why);
}

json journaled_request(const char* operation, const std::string& op, const std::string& universe_uuid) {
  return json{
      {"operation", operation}, {"operation_id", op}, {"universe_uuid", universe_uuid}, {"authorization_ref", "bench"}};
}

json ok_data(Host& host, const json& request) {
  json reply = host.request(request);
  if (!reply.value("ok", false)) give_up(request.dump() + "\n -> " + reply.dump());
  return reply.value("data", json());
}

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return seconds_since(start);
}

// The fastest of the rounds: on a shared machine the others measure the
// neighbours as well.
double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Timed from a clean start: what earlier steps left for the disk to write is
// written first, outside the measurement.
double clean_timed(const std::function<void()>& work) {
  ::sync();
  return timed(work);
}

// Runs a tool with its output discarded; exits the benchmark when it fails.
void tool(const std::string& program, const std::vector<std::string>& args) {
  Command command(program, args);
  command.stdout_sink = Sink::discard;
  command.stderr_sink = Sink::discard;
  auto done = run(command);
  if (!done || !done->status.success()) give_up(program + " failed");
}

void fsync_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) give_up("cannot sync " + path);
}

void remove_file(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::uint64_t size_of(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) give_up("cannot measure " + path);
  return size;
}

void print_ratio(const char* what, double ratio, const char* relation, double target) {
  const bool met = relation[0] == '>' ? ratio >= target : ratio <= target;
  std::printf("  %-46s %6.3f   target %s %.2f: %s\n", what, ratio, relation, target, met ? "met" : "NOT met");
}

// The best times of the tools and primitives every comparison below is built from.
struct Floors {
  double cp = 0, cp_synced = 0, private_copy = 0, sha256sum = 0, host_sha256 = 0;
};

Floors copies_and_hashes(const std::string& archive, const std::string& scratch, int rounds) {
  const double mib = static_cast<double>(size_of(archive)) / (1 << 20);
  const std::string by_cp = scratch + "/by-cp.tar.zst", by_daemon = scratch + "/by-daemon.tar.zst";
  std::vector<double> cp, cp_synced, copied, sums, hashed;
  // Once through everything first: the archive is then in the page cache for
  // every measured round, as it is when the daemon copies what it just wrote.
  tool("/usr/bin/cat", {archive});
  std::vector<std::function<void()>> steps = {
      [&] {
        cp.push_back(clean_timed([&] { tool("/usr/bin/cp", {"--", archive, by_cp}); }));
      },
      [&] {
        cp_synced.push_back(clean_timed([&] {
          tool("/usr/bin/cp", {"--", archive, by_cp});
          fsync_file(by_cp);
        }));
      },
      [&] {
        copied.push_back(clean_timed([&] {
          if (!store::copy_private(archive, by_daemon)) give_up("copy_private failed");
        }));
      },
      [&] {
        sums.push_back(clean_timed([&] { tool(host::kSha256sum, {"--", archive}); }));
      },
      [&] {
        hashed.push_back(clean_timed([&] {
          if (!host::sha256(archive)) give_up("host::sha256 failed");
        }));
      },
  };
  for (int r = 0; r < rounds; ++r) {
    // Every other round in the opposite order, so that neither side always
    // runs just after the other.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      steps[r % 2 ? steps.size() - 1 - i : i]();
      remove_file(by_cp);
      remove_file(by_daemon);
    }
  }
  Floors f{best(cp), best(cp_synced), best(copied), best(sums), best(hashed)};
  std::printf("Private copy of the archive (%.0f MiB, best of %d rounds, page cache warm):\n", mib, rounds);
  std::printf("  cp                          %8.3f s  %8.1f MiB/s\n", f.cp, mib / f.cp);
  std::printf("  cp + fsync of the copy      %8.3f s  %8.1f MiB/s\n", f.cp_synced, mib / f.cp_synced);
  std::printf("  copy_private (synced)       %8.3f s  %8.1f MiB/s\n", f.private_copy, mib / f.private_copy);
  print_ratio("throughput copy_private / cp", f.cp / f.private_copy, ">=", 0.9);
  std::printf("  %-46s %6.3f   (both durable; for reference)\n", "throughput copy_private / (cp + fsync)",
              f.cp_synced / f.private_copy);
  std::printf("Hashing the archive:\n");
  std::printf("  sha256sum alone             %8.3f s  %8.1f MiB/s\n", f.sha256sum, mib / f.sha256sum);
  std::printf("  host::sha256                %8.3f s  %8.1f MiB/s\n", f.host_sha256, mib / f.host_sha256);
  print_ratio("throughput host::sha256 / sha256sum", f.sha256sum / f.host_sha256, ">=", 0.95);
  return f;
}

std::int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One copy and two hashes of `archive` with the host's tools (sha256sum, cp
// and an fsync of the copy): what an authorization or a restore must do to
// the archive at the least, measured right beside the request.
double copy_and_two_hashes(const std::string& archive, const std::string& scratch) {
  const std::string copy = scratch + "/floor.tar.zst";
  double seconds = clean_timed([&] { tool(host::kSha256sum, {"--", archive}); });
  seconds += clean_timed([&] {
    tool("/usr/bin/cp", {"--", archive, copy});
    fsync_file(copy);
  });
  seconds += clean_timed([&] { tool(host::kSha256sum, {"--", copy}); });
  remove_file(copy);
  return seconds;
}

// The calls the destination made to the simulated tools between two
// instants, with their offsets: where a request's time went between them
// is the daemon's own work (hashes, copies, archive reads).
void print_timeline(Host& host, std::int64_t from, std::int64_t to) {
  std::vector<std::pair<std::int64_t, std::string>> calls;
  for (const char* name : {"podman", "systemd-run", "systemctl", "df", "kit-criu"})
    for (const auto& call : host.sim().calls(name)) {
      const std::int64_t at = call.value("time_ns", std::int64_t{0});
      if (at < from || at > to) continue;
      std::string words = name;
      const json args = call.value("args", json::array());
      for (std::size_t i = 0; i < args.size() && i < 3; ++i)
        if (args[i].is_string()) {
          words += ' ';
          words.append(args[i].get_ref<const std::string&>(), 0, 24);
        }
      calls.emplace_back(at, words);
    }
  std::sort(calls.begin(), calls.end());
  std::printf("  calls of the simulated tools during the request (seconds from its start):\n");
  for (const auto& [at, words] : calls)
    std::printf("    %8.3f  %s\n", static_cast<double>(at - from) / 1e9, words.c_str());
}

// Starts of the Podman restore command and of the next Podman call the
// daemon made after it (the command had ended by then), in CLOCK_REALTIME ns.
std::optional<double> restore_command_seconds(Host& host) {
  std::optional<std::int64_t> started;
  for (const auto& call : host.sim().calls("podman")) {
    const json args = call.value("args", json::array());
    const std::int64_t at = call.value("time_ns", std::int64_t{0});
    const bool restore = args.size() >= 2 && args[0] == "container" && args[1] == "restore";
    if (restore && !started)
      started = at;
    else if (started && !restore && at > *started)
      return static_cast<double>(at - *started) / 1e9;
  }
  return std::nullopt;
}

// CPU time of everything in the host's cgroup (daemon, its helpers, the
// simulators and the containers), in seconds.
double host_cpu_seconds(const Host& host) {
  std::ifstream in(host.cgroup_dir() / "cpu.stat");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "usage_usec") return static_cast<double>(value) / 1e6;
  give_up("no usage_usec in " + (host.cgroup_dir() / "cpu.stat").string());
}

struct CpuWindow {
  double wall = 0, host_cpu = 0, daemon_cpu = 0;
  std::size_t samples = 0;
};

CpuWindow cpu_window(Host& host, double seconds) {
  const auto wall_start = std::chrono::system_clock::now();
  const double host_before = host_cpu_seconds(host);
  const auto daemon_before = cpu_time(host.daemon_pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  CpuWindow w;
  w.wall = seconds_since(start);
  w.host_cpu = host_cpu_seconds(host) - host_before;
  w.daemon_cpu = std::chrono::duration<double>(cpu_time(host.daemon_pid()) - daemon_before).count();
  const auto from = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_start.time_since_epoch()).count();
  const auto to = from + static_cast<std::int64_t>(w.wall * 1e9);
  for (const auto& call : host.sim().calls("df")) {
    const std::int64_t at = call.value("time_ns", std::int64_t{0});
    if (at >= from && at <= to) ++w.samples;
  }
  return w;
}

// stdout is the terminal's when run by hand: rsync's progress is left out
// of both sides of the comparison.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(null.get(), STDOUT_FILENO);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

class Road {
 public:
  Road() : source_(HostOptions::named("source")), destination_(HostOptions::named("destination")) {
    must(source_.ok(), source_.setup_error());
    must(destination_.ok(), destination_.setup_error());
    image_ = source_.import_image("localhost/universe-base:1");
    must(destination_.import_image("localhost/universe-base:1", {}, {"/bin/sleep", "1000000"}, image_) == image_,
         "the destination did not take the image");
    must(source_.start(), source_.stderr_text());
    must(destination_.start(), destination_.stderr_text());
    source_uuid_ = ok_data(source_, {{"operation", "identity"}}).value("host_uuid", "");
    destination_uuid_ = ok_data(destination_, {{"operation", "identity"}}).value("host_uuid", "");
  }

  Host& source() { return source_; }
  Host& destination() { return destination_; }

  // A running universe checkpointed on the source with `pages_bytes` of
  // memory; the checkpoint's wall time.
  double checkpointed(const std::string& u, std::optional<std::uint64_t> pages_bytes) {
    json options = {{"process_image", "musl"}};
    if (pages_bytes) options["checkpoint_pages_bytes"] = *pages_bytes;
    source_.sim().set_container_options("zandrel-" + u, options);
    json create = journaled_request("create", "create-" + u, u);
    create["image"] = "sha256:" + image_;
    create["command"] = {"/bin/sleep", "1000000"};
    ok_data(source_, create);
    json start = journaled_request("start", "start-" + u, u);
    start["observe_seconds"] = 0;
    ok_data(source_, start);
    json checkpoint = journaled_request("migration_checkpoint", checkpoint_op(u), u);
    checkpoint["container_id"] = source_.sim().container("zandrel-" + u).value()["id"];
    checkpoint["image"] = "sha256:" + image_;
    checkpoint["source_host_uuid"] = source_uuid_;
    checkpoint["destination_host_uuid"] = destination_uuid_;
    return timed([&] { ok_data(source_, checkpoint); });
  }

  std::string archive(const std::string& u) {
    return (source_.state_dir() / "migrations" / checkpoint_op(u) / "checkpoint.tar.zst").string();
  }

  // The authorization's ID, and the request's wall time.
  std::pair<std::string, double> authorized(const std::string& u) {
    json r = journaled_request("migration_authorize_transfer", "auth-" + u.substr(32), u);
    r["checkpoint_operation_id"] = checkpoint_op(u);
    r["destination_host_uuid"] = destination_uuid_;
    json data;
    const double seconds = clean_timed([&] { data = ok_data(source_, r); });
    return {data.value("authorization_id", ""), seconds};
  }

  ctl::Transport transport() const {
    ctl::Transport t;
    t.source_state = source_.state_dir().string();
    t.destination_state = destination_.state_dir().string();
    return t;
  }

  json restore_request(const std::string& u, const std::string& id) {
    json r = journaled_request("migration_restore", "restore-" + u.substr(32), u);
    r["authorization_id"] = id;
    return r;
  }

 private:
  static std::string checkpoint_op(const std::string& u) { return "ckpt-" + u.substr(32); }

  Host source_, destination_;
  std::string image_, source_uuid_, destination_uuid_;
};

void transport_figure(Road& road, const std::string& id, const std::string& scratch, int rounds) {
  const ctl::Transport t = road.transport();
  const std::string outbox = (road.source().state_dir() / "outbox" / id).string();
  const std::string inbox = (road.destination().state_dir() / "inbox" / id).string();
  const std::string plain = scratch + "/plain-rsync";
  std::vector<double> carried, copied;
  for (int r = 0; r < rounds; ++r) {
    auto plain_rsync = [&] {
      fs::remove_all(plain);
      copied.push_back(clean_timed([&] {
        QuietStdout quiet;
        tool("/usr/bin/rsync", {"--recursive", outbox + "/", plain + "/"});
      }));
    };
    auto reference = [&] {
      fs::remove_all(inbox);
      carried.push_back(clean_timed([&] {
        QuietStdout quiet;
        if (!ctl::carry_handoff(t, id)) give_up("the reference transport failed");
      }));
    };
    if (r % 2) {
      reference();
      plain_rsync();
    } else {
      plain_rsync();
      reference();
    }
  }
  fs::remove_all(plain);
  const double c = best(carried), p = best(copied);
  std::printf("Transport of the handoff folder (best of %d rounds):\n", rounds);
  std::printf("  plain rsync --recursive     %8.3f s\n", p);
  std::printf("  reference transport         %8.3f s\n", c);
  std::printf("  %-46s %6.3f   (no target stated)\n", "time reference transport / plain rsync", c / p);
}

void watch_figure(Road& road, double restore_seconds) {
  const std::string u = kWatchedUniverse;
  road.checkpointed(u, std::nullopt);
  const std::string id = road.authorized(u).first;
  {
    QuietStdout quiet;
    if (!ctl::carry_handoff(road.transport(), id)) give_up("the reference transport failed");
  }
  Host& host = road.destination();
  host.sim().set_container_options("zandrel-" + u,
                                   {{"restore_duration_ms", static_cast<long>(restore_seconds * 1000)}});
  host.sim().add_hook(Hook("kit-criu", {"restore"}).touch("watched-restoring"));
  // The host idle first, for the same length as the window below.
  const double window = restore_seconds - 1.5;
  const CpuWindow idle = cpu_window(host, window);
  json reply;
  std::thread restore([&] { reply = host.request(road.restore_request(u, id)); });
  must(host.sim().wait_signal("watched-restoring", std::chrono::seconds(60)), "the watched restore never ran");
  // The watch attests the attempt in its first steps; the window starts after.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const CpuWindow busy = cpu_window(host, window);
  restore.join();
  if (!reply.value("ok", false)) give_up("the watched restore failed: " + reply.dump());
  std::printf("Restore space watch (a restore running %.1f s; a window of %.2f s inside it):\n", restore_seconds,
              busy.wall);
  std::printf("  space samples in the window %8zu  (%.2f per second)\n", busy.samples,
              static_cast<double>(busy.samples) / busy.wall);
  std::printf("  daemon CPU                  %8.2f ms per second of the restore\n", busy.daemon_cpu / busy.wall * 1e3);
  std::printf("  host CPU (daemon + helpers) %8.2f ms per second of the restore, %.2f ms per second idle\n",
              busy.host_cpu / busy.wall * 1e3, idle.host_cpu / idle.wall * 1e3);
  std::printf("  %-46s %6.2f ms   (no target stated)\n", "sampling cost per second of a running restore",
              (busy.host_cpu / busy.wall - idle.host_cpu / idle.wall) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const long archive_mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (archive_mib <= 0 || rounds <= 0) give_up("usage: bench_road [ARCHIVE_MIB] [ROUNDS]");
  std::printf("Migration road with a large archive (two simulated hosts)\n");
  if (!BENCH_TEST_KIT_DIGESTS) {
    std::printf(
        "  not measured: this build expects a deployed runtime kit, so the simulated hosts cannot "
        "checkpoint (configure with -DZANDREL_TEST_KIT_DIGESTS=ON, as bench/run.sh does)\n");
    return 0;
  }
  if (auto why = Host::unavailable_reason()) give_up("the simulated hosts cannot run here: " + *why);

  Road road;
  const std::string scratch = (road.source().root() / "bench-scratch").string();
  fs::create_directories(scratch);
  const double checkpoint = road.checkpointed(kUniverse, static_cast<std::uint64_t>(archive_mib) << 20);
  const std::string archive = road.archive(kUniverse);
  std::printf("  checkpoint of %ld MiB of memory: %.3f s, archive %.1f MiB\n", archive_mib, checkpoint,
              static_cast<double>(size_of(archive)) / (1 << 20));

  copies_and_hashes(archive, scratch, rounds);

  // The request runs once (its archive is authorized once); the floor is
  // measured just before and just after it, so that a neighbour's load
  // weighs on both sides alike.
  const double authorize_before = copy_and_two_hashes(archive, scratch);
  const auto [id, authorize] = road.authorized(kUniverse);
  const double authorize_after = copy_and_two_hashes(archive, scratch);
  const double authorize_floor = (authorize_before + authorize_after) / 2;
  std::printf("migration_authorize_transfer:\n");
  std::printf("  request                     %8.3f s\n", authorize);
  std::printf(
      "  its copies and hashes       %8.3f s  (hash in place + cp with fsync + hash of the copy; %.3f before, "
      "%.3f after)\n",
      authorize_floor, authorize_before, authorize_after);
  print_ratio("time request / copies and hashes", authorize / authorize_floor, "<=", 1.15);

  transport_figure(road, id, scratch, rounds);

  // The preflight's reads of the inbox archive, with the same tools, and
  // the copies and hashes, just before and just after the request.
  const std::string inbox_archive = (road.destination().state_dir() / "inbox" / id / "checkpoint.tar.zst").string();
  auto reads_of = [&](double& config, double& listing, double& unpacked) {
    config = clean_timed([&] { tool(host::kTar, host::tar_extract_config(inbox_archive)); });
    listing = clean_timed([&] { tool(host::kTar, host::tar_list(inbox_archive)); });
    unpacked = clean_timed([&] { tool(host::kZstd, host::zstd_decompress(inbox_archive)); });
    return config + listing + unpacked;
  };
  double config[2], listing[2], unpacked[2];
  const double reads_before = reads_of(config[0], listing[0], unpacked[0]);
  const double restore_floor_before = copy_and_two_hashes(inbox_archive, scratch);
  double restore = 0;
  const std::int64_t restore_from = realtime_ns();
  {
    json reply;
    restore = clean_timed([&] { reply = road.destination().request(road.restore_request(kUniverse, id)); });
    if (!reply.value("ok", false)) give_up("the restore failed: " + reply.dump());
  }
  const std::int64_t restore_to = realtime_ns();
  const auto command = restore_command_seconds(road.destination());
  must(command.has_value(), "the destination's call log shows no Podman restore");
  const double restore_floor_after = copy_and_two_hashes(inbox_archive, scratch);
  const double reads_after = reads_of(config[1], listing[1], unpacked[1]);
  const double copies_hashes = (restore_floor_before + restore_floor_after) / 2;
  const double reads = (reads_before + reads_after) / 2;
  std::printf("migration_restore:\n");
  std::printf("  request                     %8.3f s\n", restore);
  std::printf(
      "  its copies and hashes       %8.3f s  (hash of the inbox archive + cp with fsync + hash of the copy; "
      "%.3f before, %.3f after)\n",
      copies_hashes, restore_floor_before, restore_floor_after);
  std::printf("  the Podman restore command  %8.3f s  (simulated import: unpacks the archive)\n", *command);
  std::printf(
      "  its preflight's reads       %8.3f s  (tar -xOf config.dump %.3f, tar -tf %.3f, zstd -dc %.3f; "
      "means of before and after)\n",
      reads, (config[0] + config[1]) / 2, (listing[0] + listing[1]) / 2, (unpacked[0] + unpacked[1]) / 2);
  print_ratio("time request / (copies, hashes, command, reads)", restore / (copies_hashes + *command + reads),
              "<=", 1.15);
  std::printf("  %-46s %6.3f   (for reference)\n", "time request / (copies, hashes, command)",
              restore / (copies_hashes + *command));
  print_timeline(road.destination(), restore_from, restore_to);

  watch_figure(road, 5.0);
  fs::remove_all(scratch);
  return 0;
}
