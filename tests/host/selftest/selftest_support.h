// Shared by the fixture's own tests.
#pragma once

#include <gtest/gtest.h>

#include "fixture/host.h"

#define ZANDREL_REQUIRE_HOST()                                                           \
  do {                                                                                   \
    if (auto why = ::zandrel::testhost::Host::unavailable_reason()) GTEST_SKIP() << *why; \
  } while (0)

namespace zandrel::testhost::selftest {

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

inline HostOptions named(const std::string& name, const std::string& machine_id = "") {
  HostOptions options;
  options.name = name;
  options.machine_id = machine_id;
  return options;
}

inline HostOptions standin_options(const std::string& name) {
  HostOptions options;
  options.name = name;
  options.daemon = ZANDREL_TESTHOST_STANDIN_DAEMON;
  return options;
}

}  // namespace zandrel::testhost::selftest

#include <fstream>
#include <sstream>

namespace zandrel::testhost::selftest {

// A process that exists and is not a zombie (an orphan may wait to be reaped).
inline bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  return text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

}  // namespace zandrel::testhost::selftest
