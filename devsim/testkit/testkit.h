// Test-side helper: a simulated device of its own for each test. Tests run
// under the preload library (CTest sets LD_PRELOAD); SimDevice makes a fresh
// state directory and names it in DEVSIM_DIR, so the code under test and the
// programs the test starts all see this device and no other.
#pragma once

#include <string>
#include <vector>

#include "../core/state.h"

namespace devsim::testkit {

// A copy of one recorded event.
struct EventRecord {
  uint64_t index;
  uint64_t mono_ns;
  EventKind kind;
  int unit;
  int64_t a;
  int64_t b;
};

class SimDevice {
 public:
  SimDevice();
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const std::string& dir() const { return dir_; }
  State& state() { return *state_; }

  // Events recorded so far, optionally of one kind only.
  std::vector<EventRecord> events(EventKind kind = EventKind::none) const;

 private:
  std::string dir_;
  State* state_;
};

// True when the preload library is loaded into this process.
bool preload_active();

// Paths of the build's devsim tool and preload library (from the test's
// environment), for tests that start programs.
std::string tool_path();
std::string preload_path();

// What a run of the devsim tool gave: its exit status (-1 if it did not
// exit) and its standard output and error together.
struct ToolRun {
  int status;
  std::string output;
};

// Runs the devsim tool with args, words as a shell reads them. Cross builds
// run it, a device program, under $FIELDKIT_EMULATOR.
ToolRun run_tool(const std::string& args);

}  // namespace devsim::testkit
