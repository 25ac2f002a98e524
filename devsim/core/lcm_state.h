// The simulated control driver "/dev/lcm": 8 DI, 8 DO.
#pragma once

#include <atomic>
#include <cstdint>

#include "node_faults.h"

namespace devsim {

struct LcmState {
  NodeFaults faults;
};

}  // namespace devsim
