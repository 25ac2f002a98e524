// The preload library's entry points. It takes over the device nodes that
// exist only on the device ("/dev/ttyM<N>", "/dev/lcm", "/dev/mtd5") and
// passes every other path and descriptor to the real system untouched.
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "devices.h"
#include "next_symbol.h"

#define DEVSIM_EXPORT extern "C" __attribute__((visibility("default")))

// Lets a test tell that it runs under the simulator.
DEVSIM_EXPORT const int devsim_preload_active = 1;

namespace devsim {
namespace {

constexpr std::array<const DeviceOps*, 4> kDevices{&serial_ops, &lcm_ops, &mtd_ops, &serial_peer_ops};

// Which driver owns each descriptor: 0 for none, else device index + 1 in the
// top byte and the unit in the rest.
constexpr int kMaxFd = 1 << 16;
std::array<std::atomic<uint32_t>, kMaxFd> g_route;
std::array<std::atomic<State*>, kMaxFd> g_state;

struct Route {
  const DeviceOps* ops;
  int unit;
  State* state;
};

bool route_of(int fd, Route* r) {
  if (fd < 0 || fd >= kMaxFd) return false;
  uint32_t v = g_route[static_cast<size_t>(fd)].load(std::memory_order_acquire);
  if (v == 0) return false;
  r->ops = kDevices[(v >> 24) - 1];
  r->unit = static_cast<int>(v & 0xffffffu);
  r->state = g_state[static_cast<size_t>(fd)].load(std::memory_order_acquire);
  return true;
}

// The state of the device named by the environment, mapped once and mapped
// again when the directory changes or the device is brought up anew (a device
// taken down marks its state dead, so a live mapping needs no check of the
// file on every open).
pthread_mutex_t g_state_lock = PTHREAD_MUTEX_INITIALIZER;
char g_state_dir[4096];
State* g_current;

}  // namespace

State* current_state() {
  char dir[sizeof g_state_dir];
  if (!state_dir(dir, sizeof dir)) return nullptr;
  pthread_mutex_lock(&g_state_lock);
  if (!g_current || strcmp(dir, g_state_dir) != 0 ||
      g_current->header.magic.load(std::memory_order_acquire) != kStateMagic) {
    // Old mappings stay: descriptors opened under them still use them.
    g_current = map_state(dir, false);
    memcpy(g_state_dir, dir, sizeof dir);
  }
  State* s = g_current;
  pthread_mutex_unlock(&g_state_lock);
  return s;
}

namespace {

// The flashvars tool's lock of the partition: a simulated device has its
// own, in its directory, as it has its own partition.
constexpr const char* kFlashvarsLock = "/run/lock/flashvars.lock";

// path is the caller's, which its fallback opens: a path the device keeps
// apart is changed for it.
template <class Fallback>
int open_node(const char*& path, int flags, Fallback fallback) {
  if (!path || path[0] != '/') return fallback();
  if (strcmp(path, kFlashvarsLock) == 0 && current_state()) {
    char dir[sizeof g_state_dir], lock[sizeof g_state_dir + 32];
    const bool fits = state_dir(dir, sizeof dir) &&
                      snprintf(lock, sizeof lock, "%s/flashvars.lock", dir) < static_cast<int>(sizeof lock);
    if (fits) {
      path = lock;
      return fallback();
    }
  }
  for (size_t i = 0; i < kDevices.size(); ++i) {
    const DeviceOps* ops = kDevices[i];
    int unit = -1;
    if (!ops->match(path, &unit)) continue;
    State* st = current_state();
    // With no simulated device up, the real node (if this machine has one)
    // is the program's.
    if (!st) return fallback();
    if (unit < 0 || unit > 0xffffff) {
      errno = ENOENT;
      return -1;
    }
    if (NodeFaults* f = ops->faults ? ops->faults(*st, unit) : nullptr) {
      if (int e = open_fault(*f, flags)) {
        errno = e;
        return -1;
      }
    }
    int fd = ops->open(*st, unit, flags);
    if (fd < 0) return -1;
    if (fd >= kMaxFd) {
      real::close(fd);
      errno = EMFILE;
      return -1;
    }
    g_state[static_cast<size_t>(fd)].store(st, std::memory_order_release);
    g_route[static_cast<size_t>(fd)].store(static_cast<uint32_t>(i + 1) << 24 | static_cast<uint32_t>(unit),
                                           std::memory_order_release);
    record_event(st->events, EventKind::open, unit, flags);
    return fd;
  }
  return fallback();
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  using Fn = int (*)(int, const char*, int, ...);
  DEVSIM_NEXT("openat", Fn);
  return fn(dirfd, path, flags, mode);
}

}  // namespace
}  // namespace devsim

using namespace devsim;

DEVSIM_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_node(path, flags, [&] { return real::open(path, flags, mode); });
}

DEVSIM_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_node(path, flags, [&] { return real::open(path, flags | O_LARGEFILE, mode); });
}

DEVSIM_EXPORT int __open_2(const char* path, int flags) {
  return open_node(path, flags, [&] { return real::open(path, flags, 0); });
}

DEVSIM_EXPORT int __open64_2(const char* path, int flags) {
  return open_node(path, flags, [&] { return real::open(path, flags | O_LARGEFILE, 0); });
}

DEVSIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_node(path, flags, [&] { return real_openat(dirfd, path, flags, mode); });
}

DEVSIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_node(path, flags, [&] { return real_openat(dirfd, path, flags | O_LARGEFILE, mode); });
}

DEVSIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return open_node(path, flags, [&] { return real_openat(dirfd, path, flags, 0); });
}

DEVSIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return open_node(path, flags, [&] { return real_openat(dirfd, path, flags | O_LARGEFILE, 0); });
}

DEVSIM_EXPORT int close(int fd) {
  Route r;
  if (route_of(fd, &r)) {
    // Forget the descriptor before the kernel may hand its number out again.
    g_route[static_cast<size_t>(fd)].store(0, std::memory_order_release);
    if (r.ops->close) r.ops->close(*r.state, fd, r.unit);
    record_event(r.state->events, EventKind::close, r.unit);
  }
  return real::close(fd);
}

static int ioctl_routed(int fd, unsigned long request, void* arg) {
  Route r;
  int result;
  if (route_of(fd, &r) && r.ops->ioctl && r.ops->ioctl(*r.state, fd, r.unit, request, arg, &result))
    return result;
  return real::ioctl(fd, request, arg);
}

DEVSIM_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return ioctl_routed(fd, request, arg);
}

// 32-bit glibc's entry for programs built with 64-bit time.
DEVSIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return ioctl_routed(fd, request, arg);
}

DEVSIM_EXPORT ssize_t read(int fd, void* buf, size_t n) {
  Route r;
  ssize_t result;
  if (route_of(fd, &r) && r.ops->read && r.ops->read(*r.state, fd, r.unit, buf, n, &result)) return result;
  return real::read(fd, buf, n);
}

DEVSIM_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t /*buflen*/) { return read(fd, buf, n); }

DEVSIM_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  Route r;
  ssize_t result;
  if (route_of(fd, &r) && r.ops->write && r.ops->write(*r.state, fd, r.unit, buf, n, &result)) return result;
  return real::write(fd, buf, n);
}

DEVSIM_EXPORT int tcgetattr(int fd, termios* tio) {
  Route r;
  int result;
  if (route_of(fd, &r) && r.ops->tcgetattr && r.ops->tcgetattr(*r.state, fd, r.unit, tio, &result)) return result;
  return real::tcgetattr(fd, tio);
}

DEVSIM_EXPORT int tcsetattr(int fd, int action, const termios* tio) {
  Route r;
  int result;
  if (route_of(fd, &r) && r.ops->tcsetattr && r.ops->tcsetattr(*r.state, fd, r.unit, action, tio, &result))
    return result;
  return real::tcsetattr(fd, action, tio);
}

DEVSIM_EXPORT int tcflush(int fd, int selector) {
  Route r;
  int result;
  if (route_of(fd, &r) && r.ops->tcflush && r.ops->tcflush(*r.state, fd, r.unit, selector, &result)) return result;
  return real::tcflush(fd, selector);
}

// glibc sends these requests from inside, past the ioctl above.
DEVSIM_EXPORT int tcsendbreak(int fd, int duration) {
  if (duration <= 0) return ioctl_routed(fd, TCSBRK, nullptr);
  return ioctl_routed(fd, TCSBRKP, reinterpret_cast<void*>(static_cast<intptr_t>((duration + 99) / 100)));
}

DEVSIM_EXPORT int tcdrain(int fd) { return ioctl_routed(fd, TCSBRK, reinterpret_cast<void*>(intptr_t{1})); }
