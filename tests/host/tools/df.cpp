// df with chosen figures. config.json "df" holds rules:
//   {"path": "/var/lib/containers/storage", "avail": N, "size": M}   bytes
//   {"path": ..., "fail": {"code": 1, "stderr": "df: ...\n"}}
//   {"path": ..., "stdout": "anything\n"}                          printed as is
// The rule with the longest matching path prefix (by whole components) answers;
// paths without a rule go to the real df. Below the graph root the space
// restores consume (common/space_ledger.h) is taken off the chosen avail, so a
// test changes what df says by changing the world, not by scripting each call.
// Figures are printed in the block size of -B/--block-size (1024 by default),
// rounded up, with df's headers.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <optional>

#include "common/control_files.h"
#include "common/space_ledger.h"
#include "tools/tools.h"

namespace zandrel::testhost::tools {

using nlohmann::json;

namespace {

bool under(const std::string& path, const std::string& prefix) {
  if (path.rfind(prefix, 0) != 0) return false;
  return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

std::string right(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

int real_df(const Args& args) {
  std::string real = std::string(sim::kControlDir) + "/bin/df.real";
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/df")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  ::execv(real.c_str(), argv.data());
  std::fprintf(stderr, "df simulator: the real df is unavailable\n");
  return 1;
}

// A block size as -B takes it: a number with an optional unit (K, M, G, T,
// P, E powers of 1024; KB, MB, ... or kB powers of 1000; KiB, MiB, ...), or a
// unit alone, which also puts the unit after every figure.
struct BlockSize {
  unsigned long long bytes = 1024;
  std::string suffix;  // printed after each figure when the size had no number
  std::string header = "1K-blocks";
};

std::optional<BlockSize> parse_block_size(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::string unit = text.substr(digits);
  unsigned long long number = digits ? std::stoull(text.substr(0, digits)) : 1;
  unsigned long long base = 1024, power = 0;
  const std::string letters = "KMGTPE";
  if (!unit.empty()) {
    char first = static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
    size_t at = letters.find(first);
    if (at == std::string::npos) return std::nullopt;
    power = at + 1;
    std::string rest = unit.substr(1);
    if (rest == "B")
      base = 1000;
    else if (rest != "" && rest != "iB")
      return std::nullopt;
  }
  unsigned long long multiplier = 1;
  for (unsigned long long i = 0; i < power; ++i) multiplier *= base;
  BlockSize size;
  size.bytes = number * multiplier;
  if (size.bytes == 0) return std::nullopt;
  if (!digits) size.suffix = unit;
  // df names the block size by its largest exact unit: "1B", "1K", "4K", "1kB".
  std::string name;
  unsigned long long b = size.bytes;
  if (b % 1024 == 0 && base == 1024) {
    int k = 0;
    while (b % 1024 == 0 && k < 6) {
      b /= 1024;
      ++k;
    }
    name = std::to_string(b) + letters[k - 1];
  } else if (b % 1000 == 0) {
    int k = 0;
    while (b % 1000 == 0 && k < 6) {
      b /= 1000;
      ++k;
    }
    name = std::to_string(b) + (k == 1 ? std::string("k") : std::string(1, letters[k - 1])) + "B";
  } else {
    name = std::to_string(b) + "B";
  }
  size.header = name + "-blocks";
  return size;
}

std::string in_blocks(unsigned long long bytes, const BlockSize& size) {
  return std::to_string((bytes + size.bytes - 1) / size.bytes) + size.suffix;
}

}  // namespace

int df(const Args& args) {
  std::string output = "source,size,used,avail,pcent,target";
  std::string path, block_text;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--output=", 0) == 0)
      output = a.substr(9);
    else if (a.rfind("--block-size=", 0) == 0)
      block_text = a.substr(13);
    else if ((a == "-B" || a == "--block-size") && i + 1 < args.size())
      block_text = args[++i];
    else if (a.rfind("-B", 0) == 0)
      block_text = a.substr(2);
    else if (a == "--") {
      if (i + 1 < args.size()) path = args[i + 1];
      break;
    } else if (a[0] != '-')
      path = a;
  }
  json rules = sim::read_config(sim::kControlDir).value("df", json::array());
  const json* best = nullptr;
  for (const auto& rule : rules) {
    std::string prefix = rule.value("path", std::string());
    if (!prefix.empty() && under(path, prefix) && (!best || prefix.size() > (*best)["path"].get<std::string>().size()))
      best = &rule;
  }
  if (!best) return real_df(args);

  if (best->contains("fail")) {
    std::fputs((*best)["fail"].value("stderr", std::string()).c_str(), stderr);
    return (*best)["fail"].value("code", 1);
  }
  if (best->contains("stdout")) {
    std::fputs((*best)["stdout"].get<std::string>().c_str(), stdout);
    return best->value("code", 0);
  }
  auto block = block_text.empty() ? std::optional<BlockSize>(BlockSize{}) : parse_block_size(block_text);
  if (!block) {
    std::fprintf(stderr, "df: invalid -B argument '%s'\n", block_text.c_str());
    return 1;
  }
  unsigned long long avail = best->value("avail", 0ULL);
  unsigned long long size = best->value("size", avail * 2);
  if (under(path, sim::kGraphRoot)) {
    unsigned long long consumed = sim::ledger_consumed();
    avail = consumed >= avail ? 0 : avail - consumed;
  }
  std::string a = in_blocks(avail, *block), s = in_blocks(size, *block);
  if (output == "avail") {
    size_t w = std::max<size_t>(5, a.size());
    std::printf("%s\n%s\n", right("Avail", w).c_str(), right(a, w).c_str());
  } else if (output == "size,avail") {
    size_t ws = std::max(block->header.size(), s.size()), wa = std::max<size_t>(5, a.size());
    std::printf("%s %s\n%s %s\n", right(block->header, ws).c_str(), right("Avail", wa).c_str(), right(s, ws).c_str(),
                right(a, wa).c_str());
  } else {
    std::fprintf(stderr, "df simulator: --output=%s is not simulated for a path with chosen figures\n", output.c_str());
    return 1;
  }
  return 0;
}

}  // namespace zandrel::testhost::tools
