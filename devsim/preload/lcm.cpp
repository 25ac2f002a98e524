// Simulated control driver "/dev/lcm".
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "devices.h"

namespace devsim {
namespace {

bool lcm_match(const char* path, int* unit) {
  if (strcmp(path, "/dev/lcm") != 0) return false;
  *unit = 0;
  return true;
}

NodeFaults* lcm_faults(State& st, int) { return &st.lcm.faults; }

// The descriptor is a real one, so that the number is the program's own.
int lcm_open(State&, int, int) { return real::open("/dev/null", O_RDWR | O_CLOEXEC, 0); }

}  // namespace

const DeviceOps lcm_ops = {
    .name = "lcm",
    .match = lcm_match,
    .open = lcm_open,
    .faults = lcm_faults,
    .close = nullptr,
    .ioctl = nullptr,
    .read = nullptr,
    .write = nullptr,
    .tcgetattr = nullptr,
    .tcsetattr = nullptr,
    .tcflush = nullptr,
};

}  // namespace devsim
