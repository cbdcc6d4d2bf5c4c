/*
 * Formats wall-clock nanoseconds as UTC text and as rough spoken durations; both RFC 3339 forms
 * share one date-time printer.
 */
#include "common/timefmt.h"

#include <time.h>

#include <cmath>
#include <cstdio>

namespace zandrel::testhost::sim {

int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

static std::string date_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  ::gmtime_r(&t, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string rfc3339_nano(int64_t ns) {
  int64_t seconds = ns / 1'000'000'000;
  int64_t fraction = ns % 1'000'000'000;
  // Division truncates toward zero, so negative times borrow a second: -1 ns gives
  // 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    seconds -= 1;
  }
  std::string text = date_time(seconds);
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
    std::string part = digits;
    while (part.back() == '0') part.pop_back();
    text += part;
  }
  return text + "Z";
}

std::string rfc3339_seconds(int64_t ns) { return date_time(ns / 1'000'000'000) + "Z"; }

std::string human_duration(int64_t ns) {
  // Each band truncates and hours are rounded: 1.9 s is "1 second", 90 s "About a minute", 5400 s
  // "2 hours", 50 hours "2 days".
  double seconds = static_cast<double>(ns) / 1e9;
  auto n = [](double v) { return std::to_string(static_cast<long long>(v)); };
  if (seconds < 1) return "Less than a second";
  if (static_cast<long long>(seconds) == 1) return "1 second";
  if (seconds < 60) return n(seconds) + " seconds";
  double minutes = seconds / 60;
  if (static_cast<long long>(minutes) == 1) return "About a minute";
  if (minutes < 60) return n(minutes) + " minutes";
  // Beyond 47 hours the larger units count 24-hour days, 7-day weeks, 30-day months and 365-day
  // years, each starting at two of its unit.
  double hours = std::round(seconds / 3600);
  if (hours == 1) return "About an hour";
  if (hours < 48) return n(hours) + " hours";
  if (hours < 24 * 7 * 2) return n(hours / 24) + " days";
  if (hours < 24 * 30 * 2) return n(hours / 24 / 7) + " weeks";
  if (hours < 24 * 365 * 2) return n(hours / 24 / 30) + " months";
  return n(hours / 24 / 365) + " years";
}

}  // namespace zandrel::testhost::sim
