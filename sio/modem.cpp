// Modem lines, break and interface selection of an open port. These talk to
// the driver directly; the only state kept is the record's interface code.
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "sio.h"
#include "port_table.h"
#include "timing.h"

using sio::MutexLock;
using sio::port_guard;
using sio::serial_info;

namespace {

#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__) || defined(__i386__)
// The generic Linux request numbers and modem bits.
static_assert(TIOCMGET == 0x5415 && TIOCMBIS == 0x5416 && TIOCMBIC == 0x5417 &&
              TIOCMSET == 0x5418);
static_assert(TIOCSBRK == 0x5427 && TIOCCBRK == 0x5428);
static_assert(TIOCM_DTR == 0x002 && TIOCM_RTS == 0x004 && TIOCM_CTS == 0x020 &&
              TIOCM_CAR == 0x040 && TIOCM_RNG == 0x080 && TIOCM_DSR == 0x100);
#endif
static_assert(SIO_IOCTL_SET_INTERFACE == 0x442);
static_assert(SIO_LS_CTS == 0x01 && SIO_LS_DSR == 0x02 && SIO_LS_RI == 0x04 &&
              SIO_LS_DCD == 0x08);
static_assert(SIO_LC_DTR == 0x01 && SIO_LC_RTS == 0x02);

struct status_bit {
  int modem;  // TIOCM_* bit of the driver's modem word
  int status; // SIO_LS_* bit reported for it
};
constexpr std::array<status_bit, 4> kStatusBits = {{
    {TIOCM_CTS, SIO_LS_CTS},
    {TIOCM_DSR, SIO_LS_DSR},
    {TIOCM_RNG, SIO_LS_RI},
    {TIOCM_CAR, SIO_LS_DCD},
}};

// RTS belongs to the driver while hardware flow control is on.
bool hardware_flow_on(serial_info* info) {
  MutexLock lock(info->mutex);
  return (info->tio.c_cflag & CRTSCTS) != 0;
}

// Drives one control line; the driver's answer is not reported.
void drive_line(int fd, int bit, int on) {
  int word = bit;
  (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &word);
}

}  // namespace

extern "C" {

int sio_lstatus(int port) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;

  int word = 0;
  if (ioctl(info->fd, TIOCMGET, &word) < 0) return SIO_ERR_SYSTEM;
  int status = 0;
  for (const status_bit& b : kStatusBits)
    if (word & b.modem) status |= b.status;
  return status;
}

int sio_lctrl(int port, int lines) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;

  // Both lines are set: RTS drops whenever its bit is clear, and only
  // raising it is refused under hardware flow control.
  int raise = 0;
  if (lines & SIO_LC_RTS) {
    if (hardware_flow_on(info)) return SIO_ERR_HWFLOW;
    raise |= TIOCM_RTS;
  }
  if (lines & SIO_LC_DTR) raise |= TIOCM_DTR;
  int drop = (TIOCM_DTR | TIOCM_RTS) & ~raise;
  // TIOCMBIS and TIOCMBIC touch only the bits given. TIOCMSET would also
  // clear OUT1, OUT2 and LOOP, and on PC-style UARTs OUT2 gates the
  // interrupt line: the port would go silent.
  if (raise && ioctl(info->fd, TIOCMBIS, &raise) < 0) return SIO_ERR_SYSTEM;
  if (drop && ioctl(info->fd, TIOCMBIC, &drop) < 0) return SIO_ERR_SYSTEM;
  return SIO_OK;
}

int sio_DTR(int port, int on) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;
  if (on != 0 && on != 1) return SIO_ERR_PARAM;

  drive_line(info->fd, TIOCM_DTR, on);
  return SIO_OK;
}

int sio_RTS(int port, int on) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;
  if (on != 0 && on != 1) return SIO_ERR_PARAM;
  if (hardware_flow_on(info)) return SIO_ERR_HWFLOW;

  drive_line(info->fd, TIOCM_RTS, on);
  return SIO_OK;
}

int sio_break_ex(int port, int time) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;
  if (time < 0) return SIO_ERR_PARAM;
  if (time == 0) return SIO_OK;

  // No lock is held across the break, so other calls on the port go ahead.
  (void)ioctl(info->fd, TIOCSBRK, nullptr);
  // A signal cannot shorten the break.
  fieldkit::timing::sleep_us(time / 1000);
  (void)ioctl(info->fd, TIOCCBRK, nullptr);
  return SIO_OK;
}

int sio_set_interface(int port, int code) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;
  if (code < 0 || code > 3) return SIO_ERR_PARAM;

  // Held across the request, so the driver sees codes in the order stored.
  MutexLock lock(info->mutex);
  info->interface = code;
  int arg = code;
  (void)ioctl(info->fd, SIO_IOCTL_SET_INTERFACE, &arg);
  return SIO_OK;
}

int sio_get_interface(int port, int* code) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;
  if (!code) return SIO_ERR_PARAM;

  MutexLock lock(info->mutex);
  *code = info->interface;
  return SIO_OK;
}

}  // extern "C"
