// Test-side access to the simulated control driver "/dev/lcm" of a SimDevice:
// drive the DIs, look at the DOs, count what reached the driver, and make
// single commands misbehave.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "testkit.h"

namespace devsim::testkit {

class Lcm {
 public:
  explicit Lcm(SimDevice& dev) : lcm_(dev.state().lcm) {}

  void set_di(int point, int32_t value) { lcm_.din[index(point)].store(value); }
  int32_t di(int point) const { return lcm_.din[index(point)].load(); }
  // The DO as the program left it; set_dout gives it a level to start from.
  int32_t dout(int point) const { return lcm_.dout[index(point)].load(); }
  void set_dout(int point, int32_t value) { lcm_.dout[index(point)].store(value); }

  // Opens of the node that succeeded, and requests issued on it.
  uint64_t opens() const { return lcm_.opens.load(); }
  uint64_t commands() const { return lcm_.commands.load(); }

  // Command 15, 16 or 17 on one point: fail with -1 and errno, or do its
  // work and return a positive number; clear_fault restores it.
  void fail_command(unsigned long command, int point, int err = EIO) { fault(command, point).store(-err); }
  void return_from_command(unsigned long command, int point, int32_t result) {
    fault(command, point).store(result);
  }
  void clear_fault(unsigned long command, int point) { fault(command, point).store(0); }

 private:
  static size_t index(int point) {
    if (point < 0 || point >= kLcmPoints) {
      fprintf(stderr, "testkit: lcm point %d is not 0 to %d\n", point, kLcmPoints - 1);
      abort();
    }
    return static_cast<size_t>(point);
  }

  std::atomic<int32_t>& fault(unsigned long command, int point) {
    int c = lcm_command_index(command);
    if (c < 0) {
      fprintf(stderr, "testkit: %lu is not an lcm command\n", command);
      abort();
    }
    return lcm_.fault[c][index(point)];
  }

  LcmState& lcm_;
};

}  // namespace devsim::testkit
