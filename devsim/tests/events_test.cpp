// "devsim events" as a user reads it: the lcm's commands by what they do,
// entries the log no longer holds reported where they were, and --since N
// going on after entry N.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit.h"

using devsim::EventKind;
using devsim::kLcmGetDin;
using devsim::kLcmGetDout;
using devsim::kLcmSetDout;
using devsim::LcmRequest;
using devsim::testkit::run_tool;
using devsim::testkit::SimDevice;

namespace {

void lcm_request(unsigned long request, int point, int value) {
  int fd = open("/dev/lcm", O_RDWR);
  ASSERT_GE(fd, 0);
  LcmRequest req{point, value};
  ioctl(fd, request, &req);
  close(fd);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

// The index an event line starts with; -1 for any other line.
long index_of(const std::string& line) {
  char* end = nullptr;
  long i = strtol(line.c_str(), &end, 10);
  return end != line.c_str() && *end == ' ' ? i : -1;
}

}  // namespace

TEST(devsim_events, lcm_commands_are_named_by_what_they_do) {
  SimDevice dev;
  struct Case {
    unsigned long request;
    int point;  // as the library numbers it
    int value;
    std::string shown;
  };
  char tcgets[64];  // its number differs between machines
  snprintf(tcgets, sizeof tcgets, "request 0x%lx (not a command)", static_cast<unsigned long>(TCGETS));
  const Case cases[] = {
      {kLcmSetDout, 0, 1, "set-do DO1 1"},
      {kLcmSetDout, 7, 0, "set-do DO8 0"},
      {kLcmSetDout, 2, 5, "set-do DO3 5"},  // refused by the driver, shown as asked
      {kLcmGetDout, 7, -99, "get-do DO8"},
      {kLcmGetDin, 4, -99, "get-di DI5"},
      {kLcmGetDin, 8, -99, "get-di point 8 (no such point)"},
      {kLcmSetDout, -1, 1, "set-do point -1 (no such point) 1"},
      {TCGETS, 0, 0, tcgets},
      {18, 3, 0, "request 0x12 (not a command)"},
  };
  for (const Case& c : cases) lcm_request(c.request, c.point, c.value);
  const auto r = run_tool("events");
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> seen;
  for (const std::string& line : lines_of(r.output)) {
    const size_t at = line.find(" lcm-command unit=0 ");
    if (at != std::string::npos) seen.push_back(line.substr(at + 20));
  }
  ASSERT_EQ(seen.size(), std::size(cases)) << r.output;
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].shown);
}

// A log that has gone round says how many entries it no longer holds, once,
// before the first one it has; --since N prints from N + 1 on.
TEST(devsim_events, dropped_entries_and_since) {
  constexpr uint64_t kRing = devsim::kEventRing;
  struct Case {
    uint64_t recorded;
    const char* args;
    long first;  // index of the first event printed; -1: none
    long last;
    const char* dropped;  // the line before the first event, or null
  };
  const Case cases[] = {
      {3, "events", 0, 2, nullptr},
      {3, "events --since 0", 1, 2, nullptr},
      {3, "events --since 1", 2, 2, nullptr},
      {3, "events --since 2", -1, -1, nullptr},
      {3, "events --since 3", -1, -1, nullptr},
      {kRing, "events", 0, kRing - 1, nullptr},
      {kRing + 1, "events", 1, kRing, "dropped 1 event, 0 to 0: the log keeps the last 4096"},
      {5000, "events", 904, 4999, "dropped 904 events, 0 to 903: the log keeps the last 4096"},
      {5000, "events --since 10", 904, 4999, "dropped 893 events, 11 to 903: the log keeps the last 4096"},
      {5000, "events --since 902", 904, 4999, "dropped 1 event, 903 to 903: the log keeps the last 4096"},
      {5000, "events --since 903", 904, 4999, nullptr},
      {5000, "events --since 4000", 4001, 4999, nullptr},
      {5000, "events --since 4999", -1, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.recorded) + " recorded, " + c.args);
    SimDevice dev;
    for (uint64_t i = 0; i < c.recorded; ++i)
      devsim::record_event(dev.state().events, EventKind::lcm_command, 0, kLcmGetDin, 4);
    const auto r = run_tool(c.args);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = lines_of(r.output);
    size_t at = 0;
    if (c.dropped) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], c.dropped);
      at = 1;
    }
    if (c.first < 0) {
      EXPECT_EQ(lines.size(), at) << r.output;
      continue;
    }
    ASSERT_EQ(lines.size(), at + static_cast<size_t>(c.last - c.first + 1));
    for (size_t i = at; i < lines.size(); ++i) {
      ASSERT_EQ(index_of(lines[i]), c.first + static_cast<long>(i - at)) << lines[i];
      EXPECT_NE(lines[i].find(" lcm-command unit=0 get-di DI5"), std::string::npos) << lines[i];
    }

    const auto status = run_tool("status");
    ASSERT_EQ(status.status, 0);
    const uint64_t dropped = c.recorded > kRing ? c.recorded - kRing : 0;
    EXPECT_NE(status.output.find("events: " + std::to_string(c.recorded) + " recorded, " + std::to_string(dropped) +
                                 " dropped (the log keeps the last 4096)\n"),
              std::string::npos)
        << status.output;
  }
}
