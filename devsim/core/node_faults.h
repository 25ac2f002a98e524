// Faults that any simulated device node can show when it is opened.
#pragma once

#include <atomic>
#include <cstdint>

namespace devsim {

struct NodeFaults {
  std::atomic<int32_t> missing;   // open fails with ENOENT, as for an absent node
  std::atomic<int32_t> readonly;  // may be read, not written: write access gives EACCES
};

// errno for an open of a node with these faults and these open flags; 0 if none.
int open_fault(const NodeFaults& faults, int flags);

}  // namespace devsim
