// Simulated serial driver for "/dev/ttyM<N>". The program opens the pty slave
// that stands in for the port, so data and termios are real; the calls a pty
// does not carry out as a serial driver would are answered here from the
// port's shared state.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devices.h"

namespace devsim {
namespace {

// The serial driver's private interface-select request; its argument points
// to an int code, 0 to 3.
constexpr unsigned long kSetInterface = 0x442;
constexpr int kControlLines = TIOCM_DTR | TIOCM_RTS;

bool faulty(const PortState& p, SerialFault f) {
  return (p.fault_mask.load(std::memory_order_acquire) & static_cast<uint32_t>(f)) != 0;
}

template <class T>
bool fail(T* result, int err) {
  errno = err;
  *result = -1;
  return true;
}

// Every "/dev/ttyM..." path is the device's: port N is "/dev/ttyM" and N in
// decimal as sio writes it; any other name ("/dev/ttyM01", "/dev/ttyM-1",
// "/dev/ttyM+1") is a node that does not exist.
bool serial_match(const char* path, int* unit) {
  static constexpr char kPrefix[] = "/dev/ttyM";
  if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* num = path + sizeof kPrefix - 1;
  bool canonical = *num != '\0' && !(num[0] == '0' && num[1] != '\0');
  long n = 0;
  for (const char* c = num; *c && canonical; ++c) {
    if (*c < '0' || *c > '9') canonical = false;
    else if (n < kMaxPorts) n = n * 10 + (*c - '0');
  }
  *unit = canonical && n < kMaxPorts ? static_cast<int>(n) : -1;
  return true;
}

NodeFaults* serial_faults(State& st, int unit) { return &st.serial.port[unit].faults; }

// Drives the control lines and records the change.
void set_control(State& st, int unit, int word) {
  PortState& p = st.serial.port[unit];
  const int old = p.modem_out.exchange(word & kControlLines, std::memory_order_acq_rel);
  if (old != (word & kControlLines)) record_event(st.events, EventKind::modem, unit, word & kControlLines);
}

int serial_open(State& st, int unit, int flags) {
  PortState& p = st.serial.port[unit];
  if (!p.present.load(std::memory_order_acquire)) {
    errno = ENOENT;
    return -1;
  }
  // The program's own flags: without O_NOCTTY a session leader takes the
  // port as its controlling terminal, as it would on the device.
  int fd = real::open(p.tty_path, flags, 0);
  if (fd < 0) return -1;
  // Like a serial driver, the first open raises DTR and RTS.
  const int saved = errno;
  if (open_descriptors(p) == 0) set_control(st, unit, kControlLines);
  add_holder(p, getpid());
  errno = saved;
  return fd;
}

void serial_close(State& st, int, int unit) {
  PortState& p = st.serial.port[unit];
  remove_holder(p, getpid());
  if (open_descriptors(p) != 0) return;
  // The last close drops the control lines when the settings ask for it.
  termios tio;
  if (load_termios(p, &tio) && (tio.c_cflag & HUPCL)) set_control(st, unit, 0);
  if (p.in_break.exchange(0)) record_event(st.events, EventKind::break_off, unit);
}

bool serial_ioctl(State& st, int fd, int unit, unsigned long request, void* arg, int* result) {
  PortState& p = st.serial.port[unit];
  int* word = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET:
      if (faulty(p, SerialFault::tiocmget)) return fail(result, EIO);
      if (!word) return fail(result, EFAULT);
      *word = modem_word(st.serial, unit);
      *result = 0;
      return true;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
      if (faulty(p, SerialFault::tiocmset)) return fail(result, EIO);
      if (!word) return fail(result, EFAULT);
      const int old = p.modem_out.load(std::memory_order_acquire);
      const int bits = *word & kControlLines;
      set_control(st, unit, request == TIOCMSET ? bits : request == TIOCMBIS ? old | bits : old & ~bits);
      *result = 0;
      return true;
    }
    case TIOCSBRK:
    case TIOCCBRK: {
      const bool on = request == TIOCSBRK;
      p.in_break.store(on ? 1 : 0, std::memory_order_release);
      record_event(st.events, on ? EventKind::break_on : EventKind::break_off, unit);
      *result = 0;
      return true;
    }
    case kSetInterface: {
      if (!word) return fail(result, EFAULT);
      const int code = *word;
      int err = faulty(p, SerialFault::iface) || code < 0 || code > 3 ? EINVAL : 0;
      if (!err) p.iface_code.store(code + 1, std::memory_order_release);
      p.iface_count.fetch_add(1, std::memory_order_acq_rel);
      record_event(st.events, EventKind::iface, unit, code, -err);
      if (err) return fail(result, err);
      *result = 0;
      return true;
    }
    case FIONREAD:
      if (faulty(p, SerialFault::fionread)) return fail(result, EIO);
      return false;
    case TIOCOUTQ: {
      if (faulty(p, SerialFault::tiocoutq)) return fail(result, EIO);
      const int rate = p.drain_rate.load(std::memory_order_acquire);
      if (rate <= 0) return false;
      if (!word) return fail(result, EFAULT);
      OutqLock lock(p);
      const int64_t q = queued_locked(p, rate, monotonic_ns());
      *word = q > 0x7fffffff ? 0x7fffffff : static_cast<int>(q);
      *result = 0;
      return true;
    }
    default:
      (void)fd;
      return false;
  }
}

bool serial_write(State& st, int fd, int unit, const void* buf, size_t n, ssize_t* result) {
  PortState& p = st.serial.port[unit];
  const int rate = p.drain_rate.load(std::memory_order_acquire);
  if (rate <= 0) return false;
  *result = real::write(fd, buf, n);
  if (*result > 0) {
    const int saved = errno;
    OutqLock lock(p);
    const uint64_t now = monotonic_ns();
    p.outq_bytes = queued_locked(p, rate, now) + *result;
    p.outq_stamp_ns = now;
    errno = saved;
  }
  return true;
}

bool serial_tcgetattr(State& st, int, int unit, termios* tio, int* result) {
  // A pty forgets parity and data bits; a serial driver reports them back.
  if (!tio || !load_termios(st.serial.port[unit], tio)) return false;
  *result = 0;
  return true;
}

bool serial_tcsetattr(State& st, int fd, int unit, int action, const termios* tio, int* result) {
  PortState& p = st.serial.port[unit];
  if (faulty(p, SerialFault::tcsetattr)) return fail(result, EIO);
  if (!tio) return fail(result, EFAULT);
  // A pty keeps neither data bits nor parity, and may refuse a request for
  // them; the line gets what it can carry, the state what was asked for.
  termios carried = *tio;
  carried.c_cflag = (carried.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR)) | CS8;
  *result = real::tcsetattr(fd, action, &carried);
  if (*result == 0) {
    store_termios(p, *tio);
    record_event(st.events, EventKind::termios, unit, static_cast<int64_t>(tio->c_cflag),
                 static_cast<int64_t>(tio->c_iflag));
  }
  return true;
}

bool serial_tcflush(State& st, int fd, int unit, int selector, int* result) {
  PortState& p = st.serial.port[unit];
  if (faulty(p, SerialFault::tcflush)) return fail(result, EIO);
  *result = real::tcflush(fd, selector);
  if (*result == 0 && (selector == TCOFLUSH || selector == TCIOFLUSH)) {
    OutqLock lock(p);
    p.outq_bytes = 0;
  }
  return true;
}

}  // namespace

const DeviceOps serial_ops = {
    .name = "serial",
    .match = serial_match,
    .open = serial_open,
    .faults = serial_faults,
    .close = serial_close,
    .ioctl = serial_ioctl,
    .read = nullptr,
    .write = serial_write,
    .tcgetattr = serial_tcgetattr,
    .tcsetattr = serial_tcsetattr,
    .tcflush = serial_tcflush,
};

}  // namespace devsim
