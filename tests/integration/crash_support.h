// Crash and retry, shared by the crash tests: the names of one crash point,
// and the hook that kills the daemon at one Podman invocation of a recorded
// run, whose container and image IDs differ from run to run.
#pragma once

#include "lifecycle_support.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::integration {

using Renames = std::vector<std::pair<std::string, std::string>>;

// An operation or object name of crash point `k` (k = 0: the uninterrupted
// run). Fixed widths keep every such text unique as a substring.
inline std::string crash_id(const char* role, int k) {
  char text[32];
  std::snprintf(text, sizeof text, "%s-%04d", role, k);
  return text;
}

inline std::string replaced(std::string text, const Renames& pairs) {
  for (const auto& [from, to] : pairs)
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

inline bool holds_id(const std::string& arg) {
  size_t run = 0;
  for (char c : arg) {
    run = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
    if (run == 64) return true;
  }
  return false;
}

// A hook pattern for one invocation: words holding a container or image ID
// match any word.
inline std::vector<std::string> pattern_of(const std::vector<std::string>& args) {
  std::vector<std::string> pattern;
  for (const auto& a : args) pattern.push_back(holds_id(a) ? "*" : a);
  return pattern;
}

inline bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& args) {
  if (args.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != "*" && pattern[i] != args[i]) return false;
  return true;
}

// The hook that kills the daemon at invocation `i` of the recorded `log`,
// for the run whose names `renames` gives: just before it (the invocation
// then never acts) or just after it.
inline Hook kill_at(const std::vector<std::vector<std::string>>& log, size_t i, const Renames& renames, bool before) {
  const auto recorded = pattern_of(log[i]);
  int nth = 0;
  for (size_t j = 0; j <= i; ++j) nth += matches(recorded, log[j]) ? 1 : 0;
  std::vector<std::string> pattern;
  for (const auto& word : recorded) pattern.push_back(replaced(word, renames));
  Hook hook("podman", pattern);
  hook.nth(nth);
  if (before)
    hook.kill_daemon().die(SIGKILL);
  else
    hook.run().kill_daemon();
  return hook;
}

}  // namespace zandrel::integration
