// The shared state of one simulated device. It lives in the file "state" of
// the state directory, mapped shared by every process that uses the device
// (the program under test, the devsim tool, the test itself), so all of them
// see one device. Fields are lock-free atomics; a zero-filled file is a
// device with no ports, all DI and DO 0, and no faults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "events.h"
#include "lcm_state.h"
#include "mtd_state.h"
#include "serial_state.h"

namespace devsim {

inline constexpr uint32_t kStateMagic = 0x4d495344;  // "DSIM"

struct StateHeader {
  std::atomic<uint32_t> magic;  // written last, once the state is set up; 0 once taken down
  uint32_t size;                // sizeof(State) of the build that made it
};

struct State {
  StateHeader header;
  SerialState serial;
  LcmState lcm;
  MtdState mtd;
  EventLog events;
};

// The state directory: $DEVSIM_DIR, else /tmp/devsim-<uid>. Writes a
// NUL-terminated path into buf and returns buf, or null if it does not fit.
const char* state_dir(char* buf, size_t size);

// Joins the state directory and a file name; null if it does not fit.
const char* state_file(char* buf, size_t size, const char* dir, const char* name);

// Maps dir/state. With create, makes the directory and a fresh state file
// (replacing any old one). Returns null with errno set on failure, or when the
// file is missing, of another build, or not yet set up (then errno ENOENT).
State* map_state(const char* dir, bool create);
void unmap_state(State* state);

// Takes the device in dir down: marks its state dead, so that processes
// which still map it see that at once, and removes the file.
void remove_state(const char* dir);

}  // namespace devsim
