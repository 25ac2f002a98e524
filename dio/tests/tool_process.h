// The dio tool as a process on the test's simulated device, and the lines
// its watch prints.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lcm.h"
#include "program.h"

namespace dio_tool_test {

using Result = devsim::testkit::Program::Result;

// The tool's command line, words split on blanks, through the cross emulator
// where there is one.
inline std::vector<std::string> tool_argv(const std::string& args) {
  return devsim::testkit::tool_command("DIO_TOOL", devsim::testkit::words(args));
}

// The tool, running with its output on pipes; it inherits the test's
// environment, so it sees the test's simulated device.
class DioTool : public devsim::testkit::Program {
 public:
  explicit DioTool(const std::string& args) : Program(tool_argv(args)) {
    EXPECT_TRUE(started()) << "cannot start the dio tool";
  }
};

inline Result run(const std::string& args) { return DioTool(args).finish(); }

// Waits until the driver has seen n more commands: once the tool watches,
// its polling thread reads the points in every pass.
inline void wait_commands(devsim::testkit::Lcm& lcm, uint64_t n) {
  const uint64_t target = lcm.commands() + n;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lcm.commands() < target) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the watch stopped reading the points";
      return;
    }
    usleep(200);
  }
}

// A watch line in the default format, "SECONDS.USEC DIn rise|fall".
struct WatchLine {
  int64_t us;
  int point;  // 1-8
  std::string edge;
};

inline std::optional<WatchLine> parse_watch_line(const std::string& line) {
  long long s = 0;
  long us = 0;
  int point = 0;
  char edge[16] = {};
  int used = 0;
  if (sscanf(line.c_str(), "%lld.%6ld DI%d %15s%n", &s, &us, &point, edge, &used) != 4 ||
      static_cast<size_t>(used) != line.size() || line.find('.') + 7 != line.find(' '))
    return std::nullopt;
  return WatchLine{s * 1000000 + us, point, edge};
}

// The next n lines of a watch, parsed; fewer when it stops printing.
inline std::vector<WatchLine> watch_lines(DioTool& tool, size_t n,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<WatchLine> lines;
  while (lines.size() < n) {
    auto l = tool.line(limit);
    if (!l) break;
    auto w = parse_watch_line(*l);
    EXPECT_TRUE(w) << "not a watch line: '" << *l << "'";
    if (w) lines.push_back(*w);
  }
  return lines;
}

}  // namespace dio_tool_test
