/*
 * Picks the errno with which a simulated node refuses an open; missing wins over readonly.
 */
#include "node_faults.h"

#include <fcntl.h>

#include <cerrno>

namespace devsim {

int open_fault(const NodeFaults& faults, int flags) {
  if (faults.on(kNodeMissing)) return ENOENT;
  if (faults.on(kNodeReadonly) && (flags & O_ACCMODE) != O_RDONLY) return EACCES;
  return 0;
}

}  // namespace devsim
