// Data transfer and queues: the plain and one-character calls over a port's
// non-blocking descriptor, and the driver's queue requests. The block calls
// are in block.cpp.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sio.h"
#include "port_table.h"

namespace sio {
namespace {

// Each call turns the port number into its serial_info through port_guard or buffer_call, passes a
// refusal straight back, and otherwise makes one request on sp->fd without retrying. sio_read and
// sio_write return the raw result, so callers see short counts and -1. The one-character, flush
// and queue calls translate failures into SIO_ERR codes.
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
  // Any result other than kTransfer is already the final answer, such as 0 for an empty transfer
  // or SIO_ERR_PARAM for a null buffer.
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  return static_cast<int>(read(sp->fd, buf, static_cast<size_t>(len)));
}

int sio_write(int port, const char* buf, int len) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  return static_cast<int>(write(sp->fd, buf, static_cast<size_t>(len)));
}

int sio_getch(int port) {
  serial_info* sp;
  if (int rc = port_guard(port, &sp)) return rc;
  // Unsigned, so that byte 0xFF returns as 255 and not as -1.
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

int sio_flush(int port, int func) {
  serial_info* sp;
  if (int rc = port_guard(port, &sp)) return rc;
  int selector;
  switch (func) {
    case 0: selector = TCIFLUSH; break;
    case 1: selector = TCOFLUSH; break;
    case 2: selector = TCIOFLUSH; break;
    // Reached only after port_guard, so a port that is not open is reported ahead of a bad func.
    default: return SIO_ERR_PARAM;
  }
  return tcflush(sp->fd, selector) < 0 ? SIO_ERR_SYSTEM : SIO_OK;
}

int sio_iqueue(int port) { return queue_request(port, FIONREAD); }

int sio_oqueue(int port) { return queue_request(port, TIOCOUTQ); }

}  // extern "C"
