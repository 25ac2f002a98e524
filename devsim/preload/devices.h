// What each simulated driver provides to the interposer. A driver claims its
// node paths; the interposer remembers which descriptors it opened and hands
// it every later call on them. A hook returns true when it handled the call
// and stored the result (with errno set as the kernel would); false passes the
// call on to the real system. Null hooks pass everything on.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>

#include "../core/state.h"

namespace devsim {

struct DeviceOps {
  const char* name;
  // True when path names this driver's node; *unit gets the port or node
  // number (-1 if the node number is valid syntax but no such node exists).
  bool (*match)(const char* path, int* unit);
  // Opens the node; returns a real descriptor or -1 with errno. Node faults
  // (missing, readonly) are checked before this is called.
  int (*open)(State& st, int unit, int flags);
  NodeFaults* (*faults)(State& st, int unit);
  void (*close)(State& st, int fd, int unit);
  bool (*ioctl)(State& st, int fd, int unit, unsigned long request, void* arg, int* result);
  bool (*read)(State& st, int fd, int unit, void* buf, size_t n, ssize_t* result);
  bool (*write)(State& st, int fd, int unit, const void* buf, size_t n, ssize_t* result);
  bool (*tcgetattr)(State& st, int fd, int unit, termios* tio, int* result);
  bool (*tcsetattr)(State& st, int fd, int unit, int action, const termios* tio, int* result);
  bool (*tcflush)(State& st, int fd, int unit, int selector, int* result);
};

extern const DeviceOps serial_ops;
extern const DeviceOps serial_peer_ops;  // the far end of a port, "$DEVSIM_DIR/ttyM<N>.peer"
extern const DeviceOps lcm_ops;
extern const DeviceOps mtd_ops;

// The state of the device that the environment names, or null when none is
// up; mapped anew when the device is replaced.
State* current_state();

// The real functions, found past the interposer.
namespace real {
int open(const char* path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
int tcgetattr(int fd, termios* tio);
int tcsetattr(int fd, int action, const termios* tio);
int tcflush(int fd, int selector);
}  // namespace real

}  // namespace devsim
