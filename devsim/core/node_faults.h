// Faults that any simulated device node can show when it is opened. They
// come first in every node's list of faults.
#pragma once

#include <cstdint>

#include "fault_table.h"

namespace devsim {

inline constexpr FaultSpec kNodeFaults[] = {
    {"missing", FaultArg::toggle, 1, 0, "on|off", "open fails with ENOENT, as for an absent node"},
    {"readonly", FaultArg::toggle, 1, 0, "on|off", "open for writing fails with EACCES"},
};

inline constexpr size_t kNodeMissing = fault_index(kNodeFaults, "missing");
inline constexpr size_t kNodeReadonly = fault_index(kNodeFaults, "readonly");

using NodeFaults = FaultSlots<fault_count(kNodeFaults)>;

// errno for an open of a node with these faults and these open flags; 0 if none.
int open_fault(const NodeFaults& faults, int flags);

}  // namespace devsim
