// Simulated MTD partition "/dev/mtd5".
#include <cerrno>
#include <cstring>

#include "devices.h"

namespace devsim {
namespace {

bool mtd_match(const char* path, int* unit) {
  if (strcmp(path, "/dev/mtd5") != 0) return false;
  *unit = 5;
  return true;
}

NodeFaults* mtd_faults(State& st, int) { return &st.mtd.faults; }

int mtd_open(State&, int, int) {
  errno = ENOENT;
  return -1;
}

}  // namespace

const DeviceOps mtd_ops = {
    .name = "mtd",
    .match = mtd_match,
    .open = mtd_open,
    .faults = mtd_faults,
    .close = nullptr,
    .ioctl = nullptr,
    .read = nullptr,
    .write = nullptr,
    .tcgetattr = nullptr,
    .tcsetattr = nullptr,
    .tcflush = nullptr,
};

}  // namespace devsim
