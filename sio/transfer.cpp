// Data transfer and queues: plain, blocking, one-character and line calls
// over a port's non-blocking descriptor, and the driver's queue requests.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sio.h"
#include "sio_internal.h"

namespace sio {
namespace {

// The period of every wait.
constexpr int kPollMs = 10;

// Waits up to one period for fd to become ready for events. poll rather than
// select: select cannot watch a descriptor numbered 1024 or above.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, kPollMs) > 0 && (p.revents & events);
}

// buffer_call's answer when the call should go on to transfer bytes.
constexpr int kTransfer = 1;

// The guard and the argument checks shared by the buffer calls. Returns
// kTransfer with the record, or the result the call must give at once (a
// code, or 0 for a len of 0).
template <class Buf>
int buffer_call(int port, Buf* buf, int len, serial_info** out) {
  if (int rc = port_guard(port, out)) return rc;
  if (!buf || len < 0) return SIO_ERR_PARAM;
  return len == 0 ? 0 : kTransfer;
}

int queue_request(int port, unsigned long request) {
  serial_info* sp;
  if (int rc = port_guard(port, &sp)) return rc;
  int n = 0;
  if (ioctl(sp->fd, request, &n) < 0) return SIO_ERR_SYSTEM;
  return n;
}

}  // namespace
}  // namespace sio

using namespace sio;

extern "C" {

int sio_read(int port, char* buf, int len) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  return static_cast<int>(read(sp->fd, buf, static_cast<size_t>(len)));
}

int sio_write(int port, const char* buf, int len) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  return static_cast<int>(write(sp->fd, buf, static_cast<size_t>(len)));
}

int sio_block_read(int port, char* buf, int len) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  int count = 0;
  while (count < len) {
    if (!wait_ready(sp->fd, POLLIN)) continue;
    ssize_t n = read(sp->fd, buf + count, static_cast<size_t>(len - count));
    if (n > 0) count += static_cast<int>(n);
  }
  return count;
}

int sio_block_write(int port, const char* buf, int len) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  int count = 0;
  while (count < len) {
    if (!wait_ready(sp->fd, POLLOUT)) continue;
    ssize_t n = write(sp->fd, buf + count, static_cast<size_t>(len - count));
    if (n > 0) count += static_cast<int>(n);
  }
  // Drain wait. An error answer ends it: a driver that cannot report its
  // queue would otherwise keep the caller here for ever.
  int queued;
  do {
    poll(nullptr, 0, kPollMs);
    queued = sio_oqueue(port);
  } while (queued > 0);
  return count;
}

int sio_getch(int port) {
  serial_info* sp;
  if (int rc = port_guard(port, &sp)) return rc;
  unsigned char ch;
  if (read(sp->fd, &ch, 1) != 1) return SIO_ERR_IO;
  return ch;
}

int sio_putch(int port, int ch) {
  serial_info* sp;
  if (int rc = port_guard(port, &sp)) return rc;
  const unsigned char byte = static_cast<unsigned char>(ch & 0xFF);
  if (write(sp->fd, &byte, 1) != 1) return SIO_ERR_IO;
  return SIO_OK;
}

int sio_linput(int port, char* buf, int len, int term) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  const unsigned char stop = static_cast<unsigned char>(term & 0xFF);
  int count = 0;
  while (count < len) {
    unsigned char ch;
    if (read(sp->fd, &ch, 1) != 1) {
      // Nothing yet: wait for the next byte as the block calls do.
      wait_ready(sp->fd, POLLIN);
      continue;
    }
    buf[count++] = static_cast<char>(ch);
    if (ch == stop) break;
  }
  return count;
}

int sio_flush(int port, int func) {
  serial_info* sp;
  if (int rc = port_guard(port, &sp)) return rc;
  int selector;
  switch (func) {
    case 0: selector = TCIFLUSH; break;
    case 1: selector = TCOFLUSH; break;
    case 2: selector = TCIOFLUSH; break;
    default: return SIO_ERR_PARAM;
  }
  return tcflush(sp->fd, selector) < 0 ? SIO_ERR_SYSTEM : SIO_OK;
}

int sio_iqueue(int port) { return queue_request(port, FIONREAD); }

int sio_oqueue(int port) { return queue_request(port, TIOCOUTQ); }

}  // extern "C"
