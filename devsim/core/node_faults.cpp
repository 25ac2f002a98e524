#include "node_faults.h"

#include <fcntl.h>

#include <cerrno>

namespace devsim {

int open_fault(const NodeFaults& faults, int flags) {
  if (faults.missing.load(std::memory_order_relaxed)) return ENOENT;
  if (faults.readonly.load(std::memory_order_relaxed) && (flags & O_ACCMODE) != O_RDONLY)
    return EACCES;
  return 0;
}

}  // namespace devsim
