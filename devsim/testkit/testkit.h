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
  int64_t c;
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

// Switches a fault of a node by the names devsim's fault tables give them
// (node "mtd5", "lcm", "ttyM1"; fault "short-write", "missing"): a toggle on
// for n != 0 and off for 0; a count with N = n, off for n < 0. Aborts on an
// unknown node or fault, or on one that its module parses (custom).
void set_fault(State& st, const char* node, const char* name, int32_t n = 1);
void set_fault(SimDevice& dev, const char* node, const char* name, int32_t n = 1);

// Switches every fault of a node's table off (the common ones included).
void clear_faults(State& st, const char* node);
void clear_faults(SimDevice& dev, const char* node);

// A fault's slot as the state holds it: 0 off, a toggle's on value (an errno
// or 1), a count's N + 1.
int32_t fault_slot(State& st, const char* node, const char* name);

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
