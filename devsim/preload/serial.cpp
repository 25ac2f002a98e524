// Simulated serial driver for "/dev/ttyM<N>".
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices.h"

namespace devsim {
namespace {

bool serial_match(const char* path, int* unit) {
  static constexpr char kPrefix[] = "/dev/ttyM";
  if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* num = path + sizeof kPrefix - 1;
  char* end = nullptr;
  errno = 0;
  long n = strtol(num, &end, 10);
  if (end == num || *end != '\0') return false;
  *unit = errno == 0 && n >= 0 && n < kMaxPorts ? static_cast<int>(n) : -1;
  return true;
}

NodeFaults* serial_faults(State& st, int unit) { return &st.serial.port[unit].faults; }

int serial_open(State& st, int unit, int flags) {
  PortState& p = st.serial.port[unit];
  if (!p.present.load(std::memory_order_acquire)) {
    errno = ENOENT;
    return -1;
  }
  // The pty must not become the program's controlling terminal.
  return real::open(p.tty_path, flags | O_NOCTTY, 0);
}

}  // namespace

const DeviceOps serial_ops = {
    .name = "serial",
    .match = serial_match,
    .open = serial_open,
    .faults = serial_faults,
    .close = nullptr,
    .ioctl = nullptr,
    .read = nullptr,
    .write = nullptr,
    .tcgetattr = nullptr,
    .tcsetattr = nullptr,
    .tcflush = nullptr,
};

}  // namespace devsim
