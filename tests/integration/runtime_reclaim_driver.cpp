// Calls the runtime-process report or the reclaim inside a simulated host,
// where /sys/fs/cgroup is the host's view and /proc/<pid>/cgroup is read in
// the host's cgroup namespace. The API cannot reach them until the restore
// abort does, so the tests run this program with Host::run_in_host.
//
// Standard input: one JSON object,
//   {"call": "report" | "reclaim", "container_id", "claim_created_at"}, or
//   {"call": "signal", "container_id", "claim_created_at", "view": <process view>}
//   (one candidate, as the reclaim handles each).
// Standard output: one JSON line, the report, the proof or the signal
// record; or {"error": ...} for input it cannot use. Exit status 0 whenever
// a line was printed.
#include "common/json.h"
#include "containment/reclaim.h"
#include "containment/runtime_processes.h"

#include <iostream>
#include <iterator>
#include <string>

namespace {

using zandrel::json;

int print(const json& line) {
  std::cout << zandrel::dump_compact_lossy(line) << std::endl;
  return 0;
}

json call(const json& request) {
  const std::string what = request.at("call").get<std::string>();
  const std::string id = request.at("container_id").get<std::string>();
  const std::int64_t claim = request.at("claim_created_at").get<std::int64_t>();
  if (what == "report") return zandrel::containment::runtime_processes(id, claim);
  if (what == "reclaim") return zandrel::containment::reclaim(id, claim);
  if (what == "signal") return zandrel::containment::signal_candidate(request.at("view"), id, claim);
  return json{{"error", "unknown call " + what}};
}

}  // namespace

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto request = zandrel::parse_json(input);
  if (!request || !request->is_object())
    return print(json{{"error", request ? "the request is not an object" : request.error().message}});
  try {
    return print(call(*request));
  } catch (const json::exception& e) {
    return print(json{{"error", e.what()}});
  }
}
