// The simulated MTD partition "/dev/mtd5", backed by an image file.
#pragma once

#include <atomic>
#include <cstdint>

#include "node_faults.h"

namespace devsim {

struct MtdState {
  NodeFaults faults;
};

}  // namespace devsim
