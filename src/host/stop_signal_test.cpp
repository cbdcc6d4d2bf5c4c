// The stop signal read from Config.StopSignal, named whether Podman reports
// it as a name or (as Podman 4 does) as a number.
#include "host/stop_signal.h"

#include <gtest/gtest.h>

namespace zandrel::host {
namespace {

TEST(StopSignal, NamesOrNumbersGiveTheSignalsName) {
  struct Case {
    json configured;
    const char* expected;
  } cases[] = {
      {"SIGINT", "SIGINT"}, {"SIGRTMIN+3", "SIGRTMIN+3"}, {15, "SIGTERM"},   {2, "SIGINT"},
      {9, "SIGKILL"},       {json(-15), "SIGTERM"},       {0, "SIGTERM"},    {65, "SIGTERM"},
      {15.0, "SIGTERM"},    {nullptr, "SIGTERM"},         {true, "SIGTERM"}, {json::array({2}), "SIGTERM"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stop_signal(json{{"Config", {{"StopSignal", c.configured}}}}), c.expected) << c.configured.dump();
  EXPECT_EQ(stop_signal(json{{"Config", json::object()}}), "SIGTERM");
  EXPECT_EQ(stop_signal(json::object()), "SIGTERM");
  // A real-time signal has no short name: its number is passed on as text.
  EXPECT_EQ(stop_signal(json{{"Config", {{"StopSignal", 40}}}}), "40");
}

}  // namespace
}  // namespace zandrel::host
