// An instant stand-in for /usr/bin/podman, bound over it in a private mount
// namespace by the benchmarks and the dispatch fuzzer. It answers the calls
// the daemon makes without running any container:
//
//   ps --all --format json, container inspect NAME…, create … --name NAME
//   --label K=V … IMAGE CMD…, images, info, start, stop, kill, rm
//
// With ZANDREL_STANDIN_DIR set, created containers are kept there as one
// small JSON file each, so a create is followed by a listing and an inspect
// that see it; without it every listing is empty. With ZANDREL_STANDIN_LOG
// set, every call's arguments are appended to that file as one JSON line.
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

// Named in the version answer, and looked for in this program's bytes by the
// dispatch fuzzer before it lets any request reach Podman.
const char kMarker[] = "zandrel-podman-standin";

const char* store_dir() { return std::getenv("ZANDREL_STANDIN_DIR"); }

std::string container_file(const std::string& name) { return std::string(store_dir()) + "/" + name + ".json"; }

std::vector<json> stored() {
  std::vector<json> out;
  if (!store_dir()) return out;
  DIR* dir = ::opendir(store_dir());
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    std::string file = entry->d_name;
    if (file.size() < 6 || file.substr(file.size() - 5) != ".json") continue;
    std::ifstream in(std::string(store_dir()) + "/" + file);
    json doc = json::parse(in, nullptr, false);
    if (!doc.is_discarded()) out.push_back(std::move(doc));
  }
  ::closedir(dir);
  return out;
}

std::string id_for(const std::string& name) {
  std::size_t h = std::hash<std::string>{}(name);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", h);
  std::string id;
  for (int i = 0; i < 4; ++i) id += hex;
  return id;
}

json inspect_document(const json& c) {
  const bool running = c["Status"] == "running";
  return json{{"Id", c["Id"]},
              {"Name", c["Name"]},
              {"Image", c["Image"]},
              {"State",
               {{"Status", c["Status"]},
                {"Running", running},
                {"Pid", running ? 4242 : 0},
                {"ExitCode", 0},
                {"StartedAt", c.value("StartedAt", "0001-01-01T00:00:00Z")},
                {"FinishedAt", "0001-01-01T00:00:00Z"}}},
              {"Config", {{"Labels", c["Labels"]}, {"StopSignal", "SIGTERM"}, {"Cmd", c["Cmd"]}}},
              {"HostConfig", {{"NetworkMode", "none"}}},
              {"Mounts", json::array()}};
}

int ps() {
  json list = json::array();
  for (const json& c : stored())
    list.push_back({{"Id", c["Id"]}, {"Names", {c["Name"]}}, {"State", c["Status"]}, {"Labels", c["Labels"]}});
  std::cout << list.dump() << "\n";
  return 0;
}

int inspect(const Args& names) {
  json docs = json::array();
  std::vector<json> all = stored();
  for (const std::string& n : names)
    for (const json& c : all)
      if (c["Name"] == n || c["Id"] == n) docs.push_back(inspect_document(c));
  std::cout << docs.dump(4) << "\n";
  if (docs.size() == names.size()) return 0;
  std::cerr << "Error: no such container\n";
  return 125;
}

int create(const Args& args) {
  json c{{"Status", "created"}, {"Labels", json::object()}, {"Cmd", json::array()}};
  std::size_t i = 1;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--name" && i + 1 < args.size())
      c["Name"] = args[++i];
    else if (args[i] == "--label" && i + 1 < args.size()) {
      const std::string& kv = args[++i];
      auto eq = kv.find('=');
      c["Labels"][kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
  }
  if (i < args.size()) c["Image"] = args[i++];
  for (; i < args.size(); ++i) c["Cmd"].push_back(args[i]);
  const std::string name = c.value("Name", "unnamed");
  c["Name"] = name;
  c["Id"] = id_for(name);
  if (store_dir()) {
    std::ofstream out(container_file(name));
    out << c.dump();
  }
  std::cout << c["Id"].get<std::string>() << "\n";
  return 0;
}

// A Podman UTC timestamp of now, with nanoseconds, so each start differs.
std::string timestamp_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&ts.tv_sec));
  return std::string(text) + "." + std::to_string(ts.tv_nsec) + "Z";
}

int set_status(const std::string& name, const char* status) {
  for (json c : stored())
    if (c["Name"] == name || c["Id"] == name) {
      c["Status"] = status;
      if (std::string(status) == "running") c["StartedAt"] = timestamp_now();
      std::ofstream(container_file(c["Name"])) << c.dump();
      return 0;
    }
  return 0;
}

void log_call(const Args& args) {
  const char* log = std::getenv("ZANDREL_STANDIN_LOG");
  if (!log) return;
  std::string line = json(args).dump() + "\n";
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  log_call(args);
  if (args.empty()) return 125;
  const std::string& verb = args[0];
  if (verb == "--version" || verb == "version") {
    std::cout << "podman version 4.3.1 (" << kMarker << ")\n";
    return 0;
  }
  if (verb == "ps") return ps();
  if (verb == "container" && args.size() >= 2 && args[1] == "inspect") {
    Args names;
    for (std::size_t i = 2; i < args.size(); ++i)
      if (args[i].rfind("--", 0) != 0) names.push_back(args[i]);
    return inspect(names);
  }
  if (verb == "create") return create(args);
  if (verb == "images") {
    std::cout << "[]\n";
    return 0;
  }
  if (verb == "info") {
    std::cout << "/var/lib/containers/storage\n";
    return 0;
  }
  if (verb == "start" && args.size() == 2) return set_status(args[1], "running");
  if ((verb == "stop" || verb == "kill") && args.size() >= 2) return set_status(args.back(), "exited");
  if (verb == "rm" && args.size() == 2) {
    for (const json& c : stored())
      if (c["Name"] == args[1] || c["Id"] == args[1]) ::unlink(container_file(c["Name"]).c_str());
    return 0;
  }
  return 0;
}
