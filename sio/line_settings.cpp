// Line settings: speed, character format and flow control of an open port.
// Setters edit the record's termios copy under the per-port lock, hand it to
// the driver whole and read back what the driver took; getters decode the
// copy and never ask the driver.
#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "sio.h"
#include "port_table.h"

using sio::MutexLock;
using sio::port_guard;
using sio::serial_info;

namespace {

struct speed_row {
  uint32_t code;  // the CBAUD/CBAUDEX bits of c_cflag
  uint32_t baud;
};

// The rates the library accepts and reports. 7200 has no termios code of its
// own and goes out as 2400; a lookup by code stops at the 2400 row first.
constexpr std::array<speed_row, 20> speed_table = {{
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B2400, 7200},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B921600, 921600},
}};

// A lookup by baud must find at most one row.
constexpr bool bauds_unique() {
  for (size_t i = 0; i < speed_table.size(); ++i)
    for (size_t j = i + 1; j < speed_table.size(); ++j)
      if (speed_table[i].baud == speed_table[j].baud) return false;
  return true;
}
static_assert(bauds_unique());
static_assert(speed_table[11].baud == 7200 && speed_table[11].code == speed_table[9].code);

constexpr tcflag_t kSpeedBits = CBAUD | CBAUDEX;
constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;
// Everything sio_ioctl rewrites in c_cflag; the flow-control bit is not among them.
constexpr tcflag_t kFormatBits = kSpeedBits | CSIZE | CSTOPB | kParityBits;
constexpr tcflag_t kSoftFlowBits = IXON | IXOFF;
// The bits of c_cflag that the setters own and check after tcsetattr.
constexpr tcflag_t kOwnedCflag = kFormatBits | CRTSCTS;

// Mode value bits 0-1: data bits.
constexpr std::array<tcflag_t, 4> kDataBits = {CS5, CS6, CS7, CS8};
// Mode value bits 3-5, shifted down: parity. 0x10, 0x20 and 0x30 mean none.
constexpr std::array<tcflag_t, 8> kParity = {
    0,                          // 0x00 none
    PARENB | PARODD,            // 0x08 odd
    0,                          // 0x10
    PARENB,                     // 0x18 even
    0,                          // 0x20
    PARENB | PARODD | CMSPAR,   // 0x28 mark
    0,                          // 0x30
    PARENB | CMSPAR,            // 0x38 space
};

#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__) || defined(__i386__)
// The generic Linux termios values the encodings were laid out against.
static_assert(kSpeedBits == 0x100F);
static_assert((~kFormatBits & 0xFFFFFFFFu) == 0xBFFFEC80u);
static_assert(CSIZE == 0x30 && CS5 == 0x00 && CS6 == 0x10 && CS7 == 0x20 && CS8 == 0x30);
static_assert(CSTOPB == 0x40 && PARENB == 0x100 && PARODD == 0x200 && CMSPAR == 0x40000000);
static_assert(CRTSCTS == 0x80000000u && IXON == 0x400 && IXOFF == 0x1000);
static_assert(B50 == 0x0001 && B75 == 0x0002 && B110 == 0x0003 && B134 == 0x0004 &&
              B150 == 0x0005 && B300 == 0x0007 && B600 == 0x0008 && B1200 == 0x0009 &&
              B1800 == 0x000A && B2400 == 0x000B && B4800 == 0x000C && B9600 == 0x000D &&
              B19200 == 0x000E && B38400 == 0x000F && B57600 == 0x1001 &&
              B115200 == 0x1002 && B230400 == 0x1003 && B460800 == 0x1004 &&
              B921600 == 0x1007);
#endif
static_assert(SIO_DATA_BITS_8 == 0x03 && SIO_STOP_BITS_2 == 0x04 && SIO_PARITY_ODD == 0x08 &&
              SIO_PARITY_EVEN == 0x18 && SIO_PARITY_MARK == 0x28 && SIO_PARITY_SPACE == 0x38);
static_assert(SIO_FLOW_HARDWARE == 0x03 && SIO_FLOW_SOFTWARE == 0x0C);

const speed_row* lookup_baud(int baud) {
  for (const speed_row& row : speed_table)
    if (static_cast<int64_t>(row.baud) == baud) return &row;
  return nullptr;
}

bool owned_bits_equal(const termios& a, const termios& b) {
  return (a.c_cflag & kOwnedCflag) == (b.c_cflag & kOwnedCflag) &&
         (a.c_iflag & kSoftFlowBits) == (b.c_iflag & kSoftFlowBits);
}

// Hands the record's copy to the driver and reads back what it took: a
// driver may accept a request and apply only part of it (a UART keeps its
// old speed above its base rate, and tcsetattr still succeeds). Returns
// SIO_OK when the driver holds the speed, format and flow bits asked for.
// Otherwise SIO_ERR_SYSTEM, and the copy takes those bits from the driver,
// or, when they cannot be read back from a driver that refused, goes back
// to what it held before. The caller holds the per-port lock.
int apply_settings(serial_info* info, const termios& before) {
  const bool taken = tcsetattr(info->fd, TCSANOW, &info->tio) == 0;
  termios held{};
  if (tcgetattr(info->fd, &held) != 0) {
    if (taken) return SIO_OK;
    info->tio = before;
    return SIO_ERR_SYSTEM;
  }
  if (taken && owned_bits_equal(held, info->tio)) return SIO_OK;
  info->tio.c_cflag = (info->tio.c_cflag & ~kOwnedCflag) | (held.c_cflag & kOwnedCflag);
  info->tio.c_iflag = (info->tio.c_iflag & ~kSoftFlowBits) | (held.c_iflag & kSoftFlowBits);
  return SIO_ERR_SYSTEM;
}

}  // namespace

extern "C" {

int sio_ioctl(int port, int baud, int mode) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;
  const speed_row* row = lookup_baud(baud);
  if (!row) return SIO_ERR_PARAM;

  MutexLock lock(info->mutex);
  const termios before = info->tio;
  tcflag_t cflag = info->tio.c_cflag & ~kFormatBits;
  cflag |= row->code;
  cflag |= kDataBits[static_cast<unsigned>(mode) & 0x03u];
  if (mode & SIO_STOP_BITS_2) cflag |= CSTOPB;
  cflag |= kParity[(static_cast<unsigned>(mode) & 0x38u) >> 3];
  info->tio.c_cflag = cflag;
  return apply_settings(info, before);
}

int sio_baud(int port, int baud) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;
  const speed_row* row = lookup_baud(baud);
  if (!row) return SIO_ERR_PARAM;

  MutexLock lock(info->mutex);
  const termios before = info->tio;
  info->tio.c_cflag = (info->tio.c_cflag & ~kSpeedBits) | row->code;
  return apply_settings(info, before);
}

int sio_flowctrl(int port, int flow) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;

  MutexLock lock(info->mutex);
  const termios before = info->tio;
  info->tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  info->tio.c_iflag &= ~kSoftFlowBits;
  if (flow & SIO_FLOW_HARDWARE) info->tio.c_cflag |= CRTSCTS;
  if (flow & SIO_FLOW_SOFTWARE) info->tio.c_iflag |= kSoftFlowBits;
  return apply_settings(info, before);
}

int sio_getbaud(int port) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;

  tcflag_t code;
  {
    MutexLock lock(info->mutex);
    code = info->tio.c_cflag & kSpeedBits;
  }
  for (const speed_row& row : speed_table)
    if (row.code == code) return static_cast<int>(row.baud);
  return SIO_ERR_SYSTEM;
}

int sio_getmode(int port) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;

  MutexLock lock(info->mutex);
  const tcflag_t cflag = info->tio.c_cflag;
  int mode = 0;
  switch (cflag & CSIZE) {
    case CS6: mode |= SIO_DATA_BITS_6; break;
    case CS7: mode |= SIO_DATA_BITS_7; break;
    case CS8: mode |= SIO_DATA_BITS_8; break;
    default: mode |= SIO_DATA_BITS_5; break;
  }
  if (cflag & CSTOPB) mode |= SIO_STOP_BITS_2;
  if (cflag & PARENB) {
    const bool odd = (cflag & PARODD) != 0;
    if (cflag & CMSPAR)
      mode |= odd ? SIO_PARITY_MARK : SIO_PARITY_SPACE;
    else
      mode |= odd ? SIO_PARITY_ODD : SIO_PARITY_EVEN;
  }
  return mode;
}

int sio_getflow(int port) {
  serial_info* info = nullptr;
  if (int rc = port_guard(port, &info); rc != SIO_OK) return rc;

  MutexLock lock(info->mutex);
  int flow = SIO_FLOW_NONE;
  if (info->tio.c_cflag & CRTSCTS) flow |= SIO_FLOW_HARDWARE;
  if (info->tio.c_iflag & kSoftFlowBits) flow |= SIO_FLOW_SOFTWARE;
  return flow;
}

}  // extern "C"
