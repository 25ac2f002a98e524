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
int lcm_open(State& st, int, int) {
  int fd = real::open("/dev/null", O_RDWR | O_CLOEXEC, 0);
  if (fd >= 0) st.lcm.opens.fetch_add(1, std::memory_order_relaxed);
  return fd;
}

bool fail(int* result, int err) {
  errno = err;
  *result = -1;
  return true;
}

bool lcm_ioctl(State& st, int, int, unsigned long request, void* arg, int* result) {
  LcmState& lcm = st.lcm;
  lcm.commands.fetch_add(1, std::memory_order_relaxed);
  const int cmd = lcm_command_index(request);
  if (cmd < 0) {
    // tcgetattr, FIONREAD and the like: not a terminal, not a queue. The
    // request number tells such an event from a command's.
    record_event(st.events, EventKind::lcm_command, 0, static_cast<int64_t>(request), -1);
    return fail(result, ENOTTY);
  }
  if (!arg) return fail(result, EFAULT);
  LcmRequest req;
  memcpy(&req, arg, sizeof req);  // the caller's record need not be aligned
  record_event(st.events, EventKind::lcm_command, 0, static_cast<int64_t>(request), req.point,
               request == kLcmSetDout ? req.value : 0);
  if (req.point < 0 || req.point >= kLcmPoints) return fail(result, EINVAL);
  const auto p = static_cast<size_t>(req.point);
  const int32_t fault = lcm.fault[cmd][p].load(std::memory_order_relaxed);
  if (fault < 0) return fail(result, -fault);
  switch (request) {
    case kLcmSetDout:
      if (req.value != 0 && req.value != 1) return fail(result, EINVAL);
      lcm.dout[p].store(req.value, std::memory_order_relaxed);
      break;
    case kLcmGetDout:
      req.value = lcm.dout[p].load(std::memory_order_relaxed);
      memcpy(arg, &req, sizeof req);
      break;
    case kLcmGetDin:
      req.value = lcm.din[p].load(std::memory_order_relaxed);
      memcpy(arg, &req, sizeof req);
      break;
  }
  *result = fault;
  return true;
}

}  // namespace

const DeviceOps lcm_ops = {
    .name = "lcm",
    .match = lcm_match,
    .open = lcm_open,
    .faults = lcm_faults,
    .close = nullptr,
    .ioctl = lcm_ioctl,
    .read = nullptr,
    .write = nullptr,
    .tcgetattr = nullptr,
    .tcsetattr = nullptr,
    .tcflush = nullptr,
};

}  // namespace devsim
