// The next definition of each wrapped function (libc's, or a sanitizer's).
#include "devices.h"
#include "next_symbol.h"

namespace devsim::real {

// Forwards calls past the preload's own wrappers: RTLD_NEXT searches only after this object, so a
// wrapper calling in here does not re-enter itself. Each function caches its own pointer; threads
// racing on the first call just repeat the lookup.
int open(const char* path, int flags, mode_t mode) {
  using Fn = int (*)(const char*, int, ...);
  DEVSIM_NEXT("open", Fn);
  return fn(path, flags, mode);
}

int close(int fd) {
  using Fn = int (*)(int);
  DEVSIM_NEXT("close", Fn);
  return fn(fd);
}

int ioctl(int fd, unsigned long request, void* arg) {
  using Fn = int (*)(int, unsigned long, ...);
  DEVSIM_NEXT("ioctl", Fn);
  // Requests that take an integer, such as TCXONC, carry it in the pointer's bits.
  return fn(fd, request, arg);
}

ssize_t read(int fd, void* buf, size_t n) {
  using Fn = ssize_t (*)(int, void*, size_t);
  DEVSIM_NEXT("read", Fn);
  return fn(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  DEVSIM_NEXT("write", Fn);
  // The result and errno pass through unchanged: serial_write tests for EAGAIN to start buffering.
  return fn(fd, buf, n);
}

int tcgetattr(int fd, termios* tio) {
  using Fn = int (*)(int, termios*);
  DEVSIM_NEXT("tcgetattr", Fn);
  return fn(fd, tio);
}

int tcsetattr(int fd, int action, const termios* tio) {
  using Fn = int (*)(int, int, const termios*);
  DEVSIM_NEXT("tcsetattr", Fn);
  return fn(fd, action, tio);
}

int tcflush(int fd, int selector) {
  using Fn = int (*)(int, int);
  DEVSIM_NEXT("tcflush", Fn);
  // serial_tcflush empties the simulated transmit buffer only after a 0 from here.
  return fn(fd, selector);
}

}  // namespace devsim::real
