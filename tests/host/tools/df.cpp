// df with chosen figures. config.json "df" holds rules:
//   {"path": "/var/lib/containers/storage", "avail": N, "size": M}
//   {"path": ..., "series": [{"avail": N1}, {"avail": N2}, ...]}   one entry per call,
//                                                                  the last repeats
//   {"path": ..., "fail": {"code": 1, "stderr": "df: ...\n"}}
//   {"path": ..., "stdout": "anything\n"}                          printed as is
// The rule with the longest matching path prefix (by whole components) answers;
// paths without a rule go to the real df.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/control_files.h"
#include "tools/tools.h"

namespace zandrel::testhost::tools {

using nlohmann::json;

static bool under(const std::string& path, const std::string& prefix) {
  if (path.rfind(prefix, 0) != 0) return false;
  return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

static std::string right(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

static int real_df(const Args& args) {
  std::string real = std::string(sim::kControlDir) + "/bin/df.real";
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/df")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  ::execv(real.c_str(), argv.data());
  std::fprintf(stderr, "df simulator: the real df is unavailable\n");
  return 1;
}

int df(const Args& args) {
  std::string output = "source,size,used,avail,pcent,target";
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--output=", 0) == 0) output = a.substr(9);
    else if (a == "--") {
      if (i + 1 < args.size()) path = args[i + 1];
      break;
    } else if (a[0] != '-') path = a;
  }
  json rules = sim::read_config(sim::kControlDir).value("df", json::array());
  const json* best = nullptr;
  size_t best_index = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    std::string prefix = rules[i].value("path", std::string());
    if (!prefix.empty() && under(path, prefix) &&
        (!best || prefix.size() > (*best)["path"].get<std::string>().size())) {
      best = &rules[i];
      best_index = i;
    }
  }
  if (!best) return real_df(args);

  json figures = *best;
  if (best->contains("series")) {
    sim::FileLock lock(std::filesystem::path(sim::kControlDir) / "df.lock");
    auto counts_path = std::filesystem::path(sim::kControlDir) / "df-counts.json";
    json counts = sim::read_json(counts_path, json::object());
    std::string key = std::to_string(best_index);
    size_t n = counts.value(key, 0);
    counts[key] = n + 1;
    sim::write_json_atomic(counts_path, counts);
    const json& series = (*best)["series"];
    if (series.empty()) return real_df(args);
    figures = series[std::min(n, series.size() - 1)];
  }
  if (figures.contains("fail")) {
    std::fputs(figures["fail"].value("stderr", std::string()).c_str(), stderr);
    return figures["fail"].value("code", 1);
  }
  if (figures.contains("stdout")) {
    std::fputs(figures["stdout"].get<std::string>().c_str(), stdout);
    return figures.value("code", 0);
  }
  std::string avail = std::to_string(figures.value("avail", 0ULL));
  std::string size = std::to_string(figures.value("size", figures.value("avail", 0ULL) * 2));
  if (output == "avail") {
    size_t w = std::max<size_t>(5, avail.size());
    std::printf("%s\n%s\n", right("Avail", w).c_str(), right(avail, w).c_str());
  } else if (output == "size,avail") {
    size_t ws = std::max<size_t>(9, size.size()), wa = std::max<size_t>(5, avail.size());
    std::printf("%s %s\n%s %s\n", right("1B-blocks", ws).c_str(), right("Avail", wa).c_str(),
                right(size, ws).c_str(), right(avail, wa).c_str());
  } else {
    return real_df(args);
  }
  return 0;
}

}  // namespace zandrel::testhost::tools
