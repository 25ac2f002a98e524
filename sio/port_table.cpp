// The port table: one record per open port in a singly linked list under the
// global lock, opening with raw defaults, closing, and releasing it all.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sio.h"
#include "port_table.h"

namespace sio {

serial_info* serial_info_head = nullptr;
serial_info* serial_info_tail = nullptr;
pthread_mutex_t smutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> serial_init_flag{0};
std::atomic<serial_info*> port_index[kIndexedPorts] = {};

namespace {

// The raw defaults of a freshly opened port: 38400 baud, 8 data bits, no
// parity, 1 stop bit, receiver on, modem lines ignored.
constexpr tcflag_t kDefaultCflag = B38400 | CS8 | CREAD | CLOCAL;

#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__) || defined(__i386__)
static_assert(kDefaultCflag == 0x8BF);
static_assert(SIO_IOCTL_SET_INTERFACE == 0x442);
#endif

constexpr const char kNodeFormat[] = "/dev/ttyM%d";

}  // namespace

serial_info* searchport(int port) {
  if (port >= 0 && port < kIndexedPorts) return port_index[port].load(std::memory_order_relaxed);
  for (serial_info* sp = serial_info_head; sp; sp = sp->next)
    if (sp->port == port) return sp;
  return nullptr;
}

}  // namespace sio

using namespace sio;

extern "C" {

int sio_init(void) {
  MutexLock lock(smutex);
  serial_init_flag.store(1, std::memory_order_release);
  return SIO_OK;
}

void sio_release(void) {
  MutexLock lock(smutex);
  if (!serial_init_flag.load(std::memory_order_relaxed)) return;
  while (serial_info_head) {
    serial_info* sp = serial_info_head;
    close(sp->fd);  // a failed close still frees the record
    serial_info_head = sp->next;
    pthread_mutex_destroy(&sp->mutex);
    free(sp);
  }
  // The tail is not looked at while the head is null; clearing it keeps it
  // from pointing at freed memory.
  serial_info_tail = nullptr;
  for (auto& entry : port_index) entry.store(nullptr, std::memory_order_release);
  serial_init_flag.store(0, std::memory_order_release);
}

int sio_open(int port) {
  // The library is marked initialised in the same hold of smutex as the
  // record is appended, so no sio_release can come between the two and
  // leave an open port in the list of an uninitialised library. A failed
  // open still leaves the library initialised, as sio_init would.
  MutexLock lock(smutex);
  serial_init_flag.store(1, std::memory_order_release);
  if (searchport(port)) return SIO_ERR_OPEN;

  serial_info* sp = static_cast<serial_info*>(calloc(1, sizeof(serial_info)));
  if (!sp) return SIO_ERR_SYSTEM;
  sp->port = port;
  pthread_mutex_init(&sp->mutex, nullptr);

  // "/dev/ttyM" and any int, sign included, fit with room to spare.
  char path[sizeof kNodeFormat + 16];
  snprintf(path, sizeof path, kNodeFormat, port);
  // O_NOCTTY: a program that leads a session (a daemon from inittab, or
  // under setsid) must not take the port as its controlling terminal, or
  // its exit would hang the line up for every other user of the port.
  sp->fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (sp->fd < 0) {
    pthread_mutex_destroy(&sp->mutex);
    free(sp);
    return SIO_ERR_OPEN;
  }

  // Once the node is open the port counts as open: the results of the set-up
  // calls below are not looked at.
  tcgetattr(sp->fd, &sp->tio);
  sp->tio.c_iflag = 0;
  sp->tio.c_oflag = 0;
  sp->tio.c_lflag = 0;
  sp->tio.c_cflag = kDefaultCflag;
  sp->tio.c_cc[VTIME] = 0;
  sp->tio.c_cc[VMIN] = 0;
  tcsetattr(sp->fd, TCSANOW, &sp->tio);
  tcflush(sp->fd, TCIOFLUSH);
  sp->interface = 0;
  ioctl(sp->fd, SIO_IOCTL_SET_INTERFACE, &sp->interface);

  if (!serial_info_head)
    serial_info_head = sp;
  else
    serial_info_tail->next = sp;
  serial_info_tail = sp;
  // Published last: a lock-free lookup that finds it sees it complete.
  if (port >= 0 && port < kIndexedPorts) port_index[port].store(sp, std::memory_order_release);
  return SIO_OK;
}

int sio_close(int port) {
  MutexLock lock(smutex);
  serial_info* prev = nullptr;
  for (serial_info* sp = serial_info_head; sp; prev = sp, sp = sp->next) {
    if (sp->port != port) continue;
    if (!prev) {
      if (serial_info_tail == sp) serial_info_tail = nullptr;
      serial_info_head = sp->next;
    } else {
      if (serial_info_tail == sp) serial_info_tail = prev;
      prev->next = sp->next;
    }
    if (port >= 0 && port < kIndexedPorts) port_index[port].store(nullptr, std::memory_order_release);
    close(sp->fd);
    pthread_mutex_destroy(&sp->mutex);
    free(sp);
    break;
  }
  return SIO_OK;
}

int sio_port_to_fd(int port) {
  serial_info* sp;
  if (int rc = port_guard(port, &sp)) return rc;
  return sp->fd;
}

int sio_fd_to_port(int fd) {
  MutexLock lock(smutex);
  for (serial_info* sp = serial_info_head; sp; sp = sp->next)
    if (sp->fd == fd) return sp->port;
  return SIO_ERR_NOPORT;
}

}  // extern "C"
