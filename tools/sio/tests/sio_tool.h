// The sio tool as a process of the test, on the test's simulated device
// (it inherits the test's environment: the preload and DEVSIM_DIR).
#pragma once

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "program.h"
#include "serial.h"
#include "testkit.h"

namespace siotest {

using devsim::testkit::Program;
using Result = Program::Result;
using namespace std::chrono_literals;

// Splits on blanks; for arguments with blanks or escapes, pass a vector.
using devsim::testkit::words;

inline std::string tool_path() {
  const char* tool = getenv("SIO_TOOL");
  if (!tool) ADD_FAILURE() << "SIO_TOOL is not set; run through ctest";
  return tool ? tool : "/nonexistent";
}

// The tool's command line: through the cross emulator where there is one.
inline std::vector<std::string> tool_argv(const std::vector<std::string>& args) {
  return devsim::testkit::tool_command("SIO_TOOL", args);
}

class Sio : public Program {
 public:
  explicit Sio(const std::vector<std::string>& args) : Program(tool_argv(args)) {
    EXPECT_TRUE(started()) << "cannot start the sio tool";
  }
  explicit Sio(const std::string& args) : Sio(words(args)) {}
};

inline Result sio(const std::vector<std::string>& args) { return Sio(args).finish(); }
inline Result sio(const std::string& args) { return Sio(args).finish(); }

inline long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits until a tool started after termios_before settings were counted has
// the port open through the library and is past its open: the library's
// open has handed the driver its defaults (and emptied the queues), and the
// tool holds the one descriptor it keeps.
inline bool opened_by_tool(devsim::testkit::SimDevice& dev, int port, unsigned termios_before,
                           int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    if (devsim::testkit::termios_count(dev, port) > termios_before && devsim::testkit::open_count(dev, port) == 1)
      return true;
    usleep(2000);
  }
  return false;
}

}  // namespace siotest
