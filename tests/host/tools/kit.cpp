// The packaged checkpoint runtime's three files are small committed scripts
// (their digests are build settings) that hand over to this function. config.json
// "kit" may change the answers: {"version_text": "...", "check_code": 1,
// "check_text": "..."}.
//
// "dump" and "restore" are what runc asks of CRIU, reached when Podman finds
// the kit through its PATH: no memory is saved or restored, but the run takes
// as long as the Podman simulator's request says (SIM_RUNTIME_REQUEST:
// variant, duration_ms, consumes_bytes, container_id), a restore consumes
// graph-root space over that time, and the log is written with the markers
// and the git ID the variant calls for.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/control_files.h"
#include "common/space_ledger.h"
#include "tools/tools.h"

namespace zandrel::testhost::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kGitId = "(gitid v3.15.5.3)";
// The page image a dump writes.
constexpr uint64_t kDumpImageBytes = 65536;

std::string option(const Args& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return "";
}

json runtime_request() {
  const char* text = std::getenv("SIM_RUNTIME_REQUEST");
  json request = text ? json::parse(text, nullptr, false) : json::object();
  return request.is_object() ? request : json::object();
}

std::string criu_log(const std::string& variant, const std::string& last_line) {
  std::string gitid = variant == "wrong_gitid" ? "(gitid v3.15.5.2)" : kGitId;
  return "(00.000000) Version: 3.15 " + gitid + "\n(00.000012) Running on the simulated host\n" + "(00.004210) " +
         last_line + "\n";
}

// What CRIU prints when an image it writes no longer fits.
constexpr const char* kNoSpace = "Error (criu/image.c:418): Can't write image: No space left on device";

// `bytes` of xorshift output: as incompressible as real memory pages that
// hold data, and produced faster than any disk writes them.
bool write_random_pages(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  while (out && bytes > 0) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const std::uint64_t chunk = std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
    bytes -= chunk;
  }
  out.close();
  return static_cast<bool>(out);
}

int dump(const Args& args) {
  json request = runtime_request();
  const std::string variant = request.value("variant", std::string("ok"));
  std::this_thread::sleep_for(std::chrono::milliseconds(request.value("duration_ms", 0L)));
  const fs::path images = option(args, "--images-dir"), work = option(args, "--work-dir");
  const fs::path log = work / option(args, "--log-file");
  if (variant == "fail") {
    sim::overwrite_in_place(log, criu_log(variant, "Error (criu/cr-dump.c:2098): Dumping FAILED."));
    return 1;
  }
  // The images go under the graph root: a full one fails the dump, which
  // then leaves the process tree running.
  const json pages = request.value("pages_bytes", json(nullptr));
  const std::uint64_t page_bytes = pages.is_number_unsigned() ? pages.get<std::uint64_t>() : kDumpImageBytes;
  const auto room = sim::graph_root_room();
  if (room && *room < page_bytes) {
    sim::overwrite_in_place(log, criu_log(variant, std::string(kNoSpace) + "\n(00.004300) Error (criu/cr-dump.c:2098): "
                                                                           "Dumping FAILED."));
    return 1;
  }
  std::error_code ec;
  fs::create_directories(images, ec);
  sim::overwrite_in_place(images / "inventory.img", std::string("\x54\x5a\x54\x5a simulated inventory", 24));
  if (pages.is_number_unsigned()) {
    if (!write_random_pages(images / "pages-1.img", page_bytes)) {
      sim::overwrite_in_place(log, criu_log(variant, "Error (criu/page-xfer.c:1024): Can't write pages"));
      return 1;
    }
  } else {
    sim::overwrite_in_place(images / "pages-1.img", std::string(kDumpImageBytes, '\x5a'));
  }
  sim::overwrite_in_place(work / "stats-dump", "simulated dump statistics\n");
  std::string last = variant == "missing_marker" ? "Dumping seemed to go well" : "Dumping finished successfully";
  sim::overwrite_in_place(log, criu_log(variant, last));
  return 0;
}

int restore(const Args& args) {
  json request = runtime_request();
  const std::string variant = request.value("variant", std::string("ok"));
  const std::string container = request.value("container_id", std::string());
  const auto duration = std::chrono::milliseconds(request.value("duration_ms", 0L));
  const uint64_t bytes = request.value("consumes_bytes", 0ULL);
  const fs::path work = option(args, "--work-dir");
  const fs::path log = work / option(args, "--log-file");
  // A graph root without room for what the restore writes (or without any
  // room at all) fails it once the room is used up, as a write there fails.
  const auto room = sim::graph_root_room();
  if (room && (*room == 0 || *room < bytes)) {
    const std::chrono::milliseconds taken(
        bytes ? static_cast<long long>(static_cast<long double>(duration.count()) * *room / bytes) : 0);
    if (*room > 0) sim::ledger_accrue(container, *room, taken);
    std::this_thread::sleep_for(taken);
    if (*room > 0) sim::ledger_hold(container);
    sim::overwrite_in_place(log,
                            criu_log(variant, std::string(kNoSpace) + "\n(00.004300) Error (criu/cr-restore.c:2397): "
                                                                      "Restoring FAILED."));
    return 1;
  }
  if (bytes > 0) sim::ledger_accrue(container, bytes, duration);
  std::this_thread::sleep_for(duration);
  if (bytes > 0) sim::ledger_hold(container);
  sim::overwrite_in_place(work / "stats-restore", "simulated restore statistics\n");
  if (variant == "fail" || variant == "fail_leaving_processes") {
    sim::overwrite_in_place(log, criu_log(variant, "Error (criu/cr-restore.c:2397): Restoring FAILED."));
    return 1;
  }
  std::string last = variant == "missing_marker" ? "Restore seemed to go well" : "Restore finished successfully";
  sim::overwrite_in_place(log, criu_log(variant, last));
  return 0;
}

}  // namespace

int kit(const std::string&, const Args& args) {
  json config = sim::read_config(sim::kControlDir).value("kit", json::object());
  std::string first = args.empty() ? "" : args[0];
  if (first == "--version" || first == "-V") {
    std::fputs(config.value("version_text", std::string("Version: 3.15\nGitID: v3.15.5.3\n")).c_str(), stdout);
    return config.value("version_code", 0);
  }
  if (first == "check") {
    int code = config.value("check_code", 0);
    std::fputs(config.value("check_text", std::string(code == 0 ? "Looks good.\n" : "Error: check failed\n")).c_str(),
               code == 0 ? stdout : stderr);
    return code;
  }
  if (first == "dump") return dump(args);
  if (first == "restore") return restore(args);
  std::fprintf(stderr, "Error (criu/simulated): %s is not simulated\n", first.c_str());
  return 1;
}

}  // namespace zandrel::testhost::tools
