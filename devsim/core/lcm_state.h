// The simulated control driver "/dev/lcm": 8 DI, 8 DO, driven by three
// plain-integer commands on an 8-byte native-order request record.
#pragma once

#include <atomic>
#include <cstdint>

#include "fault_table.h"
#include "node_faults.h"

namespace devsim {

inline constexpr int kLcmPoints = 8;

// The driver's commands; the request carries no direction or size bits.
inline constexpr unsigned long kLcmSetDout = 15;  // reads point, value
inline constexpr unsigned long kLcmGetDout = 16;  // reads point, writes value
inline constexpr unsigned long kLcmGetDin = 17;   // reads point, writes value
inline constexpr int kLcmCommands = 3;

// The record whose address each command is given.
struct LcmRequest {
  int32_t point;
  int32_t value;
};
static_assert(sizeof(LcmRequest) == 8);

// Index of a command in the per-command tables, -1 for an unknown request.
constexpr int lcm_command_index(unsigned long request) {
  return request >= kLcmSetDout && request <= kLcmGetDin ? static_cast<int>(request - kLcmSetDout) : -1;
}

constexpr unsigned long lcm_command_number(int index) { return kLcmSetDout + static_cast<unsigned long>(index); }

// The driver's own faults. "cmd" names a command and optionally a point, so
// it is parsed by the tool's lcm module and held in LcmState::fault below
// rather than in one slot.
inline constexpr FaultSpec kLcmFaults[] = {
    {"cmd", FaultArg::custom, 0, 0, "C [point P] fail [ERRNO]|return N|off",
     "command C (15-17) on point P (1-8: DI1-DI8 for 17, else DO1-DO8), or on all, fails (EIO) or does its work "
     "and returns N"},
};

struct LcmState {
  NodeFaults faults;
  // Input levels as the field wiring presents them, set from outside. Any
  // int32 is handed to the program as it is, so a misbehaving driver (one
  // that reports neither 0 nor 1) can be shown.
  std::atomic<int32_t> din[kLcmPoints];
  // Output states as the program last set them (0 or 1).
  std::atomic<int32_t> dout[kLcmPoints];
  // Successful opens of the node, and every request issued on it (known or
  // not), so a test can tell the driver was not touched.
  std::atomic<uint64_t> opens;
  std::atomic<uint64_t> commands;
  // Per command and point: 0 acts normally; a negative value makes the
  // command fail with -1 and errno = -value, doing nothing; a positive value
  // makes it do its work (a read still fills in value) and return that
  // number instead of 0.
  std::atomic<int32_t> fault[kLcmCommands][kLcmPoints];
};

}  // namespace devsim
