// Simulated serial driver for "/dev/ttyM<N>", and the far end's side of a
// port's line at "$DEVSIM_DIR/ttyM<N>.peer". The program opens the pty slave
// that stands in for the port, so data and termios are real; the calls a pty
// does not carry out as a serial driver would are answered here from the
// port's shared state.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "devices.h"
#include "serial_events.h"
#include "serial_line.h"

namespace devsim {
namespace {

// The serial driver's private interface-select request; its argument points
// to an int code, 0 to 3.
constexpr unsigned long kSetInterface = 0x442;
constexpr int kOpenLines = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2;  // what an 8250 drives at open
// Peer descriptors are routed with this bit in their unit, so that their
// events stay apart from the port's own.
constexpr int kPeerUnit = 0x10000;

// The pty generation each port descriptor was opened on: descriptors of a
// pty that was hung up hold the port no longer.
constexpr int kMaxFd = 1 << 16;
std::atomic<uint32_t> g_fd_gen[kMaxFd];

template <class T>
bool fail(T* result, int err) {
  errno = err;
  *result = -1;
  return true;
}

// Fails the call with the fault's errno while the fault is on.
template <class T>
bool faulty(const PortState& p, SerialFault f, T* result) {
  const int32_t err = p.fault_slots.raw(static_cast<size_t>(f));
  return err != 0 && fail(result, err);
}

bool done(int* result) {
  *result = 0;
  return true;
}

void sleep_ns(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A descriptor of a pty that was hung up: every request on it fails with EIO.
bool hung_up(int fd) {
  termios t;
  const int saved = errno;
  const bool dead = real::tcgetattr(fd, &t) != 0 && errno == EIO;
  errno = saved;
  return dead;
}

// The same, also while the hang-up is still under way: a descriptor opened
// on an earlier line is dead once the line has been replaced, before the
// kernel has hung its pty up (a write must not fill the emptied buffer then).
bool hung_up(const PortState& p, int fd) {
  if (fd >= 0 && fd < kMaxFd &&
      g_fd_gen[fd].load(std::memory_order_acquire) != p.line_gen.load(std::memory_order_acquire))
    return true;
  return hung_up(fd);
}

// Every "/dev/ttyM..." path is the device's: port N is "/dev/ttyM" and N in
// decimal as sio writes it; any other name ("/dev/ttyM01", "/dev/ttyM-1",
// "/dev/ttyM+1") is a node that does not exist.
bool parse_unit(const char* num, const char* end, int* unit) {
  bool canonical = num != end && !(num[0] == '0' && num + 1 != end);
  long n = 0;
  for (const char* c = num; c != end && canonical; ++c) {
    if (*c < '0' || *c > '9') canonical = false;
    else if (n < kMaxPorts) n = n * 10 + (*c - '0');
  }
  *unit = canonical && n < kMaxPorts ? static_cast<int>(n) : -1;
  return canonical;
}

bool serial_match(const char* path, int* unit) {
  static constexpr char kPrefix[] = "/dev/ttyM";
  if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* num = path + sizeof kPrefix - 1;
  parse_unit(num, num + strlen(num), unit);
  return true;
}

NodeFaults* node_faults_of(State& st, int unit) { return &st.serial.port[unit].faults; }

// Drives the control lines and records the change: request is TIOCMSET,
// TIOCMBIS or TIOCMBIC with the bits it was given, or 0 for the driver's own
// change at open and close.
void set_control(State& st, int unit, int word, unsigned long request = 0, int given = 0) {
  PortState& p = st.serial.port[unit];
  const int bits = word & kControlBits;
  const int old = p.modem_out.exchange(bits, std::memory_order_acq_rel);
  if (old != bits) record_event(st.events, EventKind::modem, unit, bits, modem_event_b(request, given));
}

int serial_open(State& st, int unit, int flags) {
  PortState& p = st.serial.port[unit];
  uint32_t gen = 0;
  int fd = -1;
  // A hang-up replaces the pty under an open: the node is absent for a
  // moment, and a path read meanwhile may name the old pty, or none.
  for (int tries = 0;; ++tries) {
    const bool hanging_up = p.hangup_request.load(std::memory_order_acquire) !=
                            p.hangup_done.load(std::memory_order_acquire);
    gen = p.line_gen.load(std::memory_order_acquire);
    if (!p.present.load(std::memory_order_acquire)) {
      if (hanging_up && tries < 1000) {
        sleep_ns(1000000);
        continue;
      }
      errno = ENOENT;
      return -1;
    }
    // The program's own flags: without O_NOCTTY a session leader takes the
    // port as its controlling terminal, as it would on the device.
    fd = real::open(p.tty_path, flags, 0);
    if (p.line_gen.load(std::memory_order_acquire) == gen || tries >= 1000) break;
    if (fd >= 0) real::close(fd);
  }
  if (fd < 0) return -1;
  if (fd < kMaxFd) g_fd_gen[fd].store(gen, std::memory_order_release);
  // Like the 8250 driver, the first open raises DTR, RTS and OUT2.
  const int saved = errno;
  if (open_descriptors(p) == 0) set_control(st, unit, kOpenLines);
  add_holder(p, getpid());
  p.opens.fetch_add(1, std::memory_order_acq_rel);
  errno = saved;
  return fd;
}

void serial_close(State& st, int fd, int unit) {
  PortState& p = st.serial.port[unit];
  if (fd < kMaxFd && g_fd_gen[fd].load(std::memory_order_acquire) != p.line_gen.load(std::memory_order_acquire))
    return;  // a descriptor of a line that was hung up
  remove_holder(p, getpid());
  if (open_descriptors(p) != 0) return;
  // The last close drops the control lines when the settings ask for it.
  termios tio;
  if (load_termios(p, &tio) && (tio.c_cflag & HUPCL))
    set_control(st, unit, p.modem_out.load() & ~(TIOCM_DTR | TIOCM_RTS));
  if (p.in_break.exchange(0)) record_event(st.events, EventKind::break_off, unit);
}

// A break for duration_ds tenths of a second (0: a quarter of a second), as
// tcsendbreak sends it.
void timed_break(std::atomic<int32_t>& flag, std::atomic<uint32_t>& count, long duration_ds) {
  flag.store(1, std::memory_order_release);
  count.fetch_add(1, std::memory_order_acq_rel);
  sleep_ns(duration_ds > 0 ? static_cast<uint64_t>(duration_ds) * 100000000u : 250000000u);
  flag.store(0, std::memory_order_release);
}

// Waits until the transmit buffer is empty, as tcdrain does.
void drain(const PortState& p) {
  while (p.tx.count.load(std::memory_order_acquire) > 0) sleep_ns(1000000);
}

bool serial_ioctl(State& st, int fd, int unit, unsigned long request, void* arg, int* result) {
  PortState& p = st.serial.port[unit];
  int* word = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET:
      if (faulty(p, SerialFault::tiocmget, result)) return true;
      if (!word) return fail(result, EFAULT);
      if (hung_up(fd)) return fail(result, EIO);
      *word = modem_word(st.serial, unit);
      return done(result);
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
      if (faulty(p, SerialFault::tiocmset, result)) return true;
      if (!word) return fail(result, EFAULT);
      if (hung_up(fd)) return fail(result, EIO);
      // TIOCMSET sets every driven bit as given; the others touch only theirs.
      const int old = p.modem_out.load(std::memory_order_acquire);
      const int bits = *word & kControlBits;
      set_control(st, unit, request == TIOCMSET ? bits : request == TIOCMBIS ? old | bits : old & ~bits, request,
                  bits);
      return done(result);
    }
    case TIOCSBRK:
    case TIOCCBRK: {
      if (hung_up(fd)) return fail(result, EIO);
      const bool on = request == TIOCSBRK;
      if (p.in_break.exchange(on ? 1 : 0) == 0 && on) p.port_breaks.fetch_add(1, std::memory_order_acq_rel);
      record_event(st.events, on ? EventKind::break_on : EventKind::break_off, unit);
      return done(result);
    }
    case TCSBRK:
    case TCSBRKP: {
      const long n = static_cast<long>(reinterpret_cast<intptr_t>(arg));
      if (hung_up(fd)) return fail(result, EIO);
      drain(p);
      if (request == TCSBRK && n != 0) return false;  // tcdrain: the pty's own wait follows
      record_event(st.events, EventKind::break_on, unit);
      timed_break(p.in_break, p.port_breaks, request == TCSBRKP ? n : 0);
      record_event(st.events, EventKind::break_off, unit);
      return done(result);
    }
    case kSetInterface: {
      if (!word) return fail(result, EFAULT);
      const int code = *word;
      const int32_t refused = p.fault_slots.raw(static_cast<size_t>(SerialFault::iface));
      int err = refused ? refused : code < 0 || code > 3 ? EINVAL : 0;
      if (!err) p.iface_code.store(code + 1, std::memory_order_release);
      p.iface_count.fetch_add(1, std::memory_order_acq_rel);
      record_event(st.events, EventKind::iface, unit, code, -err);
      if (err) return fail(result, err);
      return done(result);
    }
    case FIONREAD:
      if (faulty(p, SerialFault::fionread, result)) return true;
      return false;
    case TIOCOUTQ: {
      if (faulty(p, SerialFault::tiocoutq, result)) return true;
      if (!word) return fail(result, EFAULT);
      const int rate = p.drain_rate.load(std::memory_order_acquire);
      if (rate <= 0) {
        if (hung_up(fd)) return fail(result, EIO);
        *word = p.tx.count.load(std::memory_order_acquire);
        return done(result);
      }
      OutqLock lock(p);
      const int64_t q = queued_locked(p, rate, monotonic_ns());
      *word = q > 0x7fffffff ? 0x7fffffff : static_cast<int>(q);
      return done(result);
    }
    case TIOCMIWAIT: {
      // Until a status line of the mask changes, as the UART's modem status
      // interrupt wakes the wait; a hang-up ends it with EIO, a signal with
      // EINTR (the driver's wait restarts only under SA_RESTART).
      const int mask = static_cast<int>(reinterpret_cast<intptr_t>(arg)) & (TIOCM_RNG | TIOCM_DSR | TIOCM_CAR | TIOCM_CTS);
      if (hung_up(p, fd)) return fail(result, EIO);
      const int first = modem_word(st.serial, unit);
      for (;;) {
        timespec step{0, 1000000};
        if (nanosleep(&step, nullptr) != 0 && errno == EINTR) return fail(result, EINTR);
        if (st.header.magic.load(std::memory_order_acquire) != kStateMagic || hung_up(p, fd)) return fail(result, EIO);
        if ((modem_word(st.serial, unit) ^ first) & mask) return done(result);
      }
    }
    case TIOCSERGETLSR:
      // The transmitter is empty once the buffer is: a pty has no FIFO.
      if (!word) return fail(result, EFAULT);
      if (hung_up(fd)) return fail(result, EIO);
      *word = p.tx.count.load(std::memory_order_acquire) == 0 ? TIOCSER_TEMT : 0;
      return done(result);
    default:
      return false;
  }
}

bool non_blocking(int fd) {
  const int saved = errno;
  const int fl = fcntl(fd, F_GETFL);
  errno = saved;
  return fl >= 0 && (fl & O_NONBLOCK);
}

// Output the line cannot take now goes to the driver's transmit buffer, which
// the far end's side empties as the line allows; a full buffer refuses
// non-blocking writes and makes blocking ones wait.
bool serial_write(State& st, int fd, int unit, const void* buf, size_t n, ssize_t* result) {
  PortState& p = st.serial.port[unit];
  const int rate = p.drain_rate.load(std::memory_order_acquire);
  if (rate > 0) {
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
  const bool buffered = p.tx.count.load(std::memory_order_acquire) > 0 ||
                        p.pace.load(std::memory_order_acquire) || tx_held(st.serial, unit);
  if (!buffered) {
    *result = real::write(fd, buf, n);
    // A pty stopped by XOFF (or full) takes nothing; the driver buffers it.
    if (*result >= 0 || errno != EAGAIN || n == 0) return true;
  }
  if (n == 0) {
    *result = 0;
    return true;
  }
  const auto* bytes = static_cast<const unsigned char*>(buf);
  const bool nb = non_blocking(fd);
  size_t took = 0;
  for (;;) {
    // Looked at just before each push, so that a hang-up meanwhile ends the
    // write with what the old line took.
    if (hung_up(p, fd)) return took ? (*result = static_cast<ssize_t>(took), true) : fail(result, EIO);
    took += tx_push(p, bytes + took, n - took);
    // A buffer filled under a CTS hold stops the pty, so that poll reports no
    // room; the far end's side starts it again once there is.
    if (took < n && tx_held(st.serial, unit) && !p.tx.full_stop.exchange(1, std::memory_order_acq_rel))
      real::ioctl(fd, TCXONC, reinterpret_cast<void*>(intptr_t{TCOOFF}));
    if (took == n || (nb && took > 0)) break;
    if (nb) return fail(result, EAGAIN);
    sleep_ns(1000000);
  }
  *result = static_cast<ssize_t>(took);
  return true;
}

// A pty forgets parity and data bits; a serial driver reports them back.
bool serial_tcgetattr(State& st, int fd, int unit, termios* tio, int* result) {
  if (!tio) return false;
  *result = real::tcgetattr(fd, tio);
  if (*result == 0) load_termios(st.serial.port[unit], tio);
  return true;
}

// A UART keeps its old speed for a rate above its clock's reach, and still
// reports success.
void keep_speed_within(const PortState& p, int fd, termios* tio) {
  const int max = p.max_baud.load(std::memory_order_acquire);
  if (max <= 0 || baud_of_code(tio->c_cflag & CBAUD) <= max) return;
  termios old;
  if (!load_termios(p, &old) && real::tcgetattr(fd, &old) != 0) return;
  const speed_t code = old.c_cflag & CBAUD;
  tio->c_cflag = (tio->c_cflag & ~static_cast<tcflag_t>(CBAUD)) | code;
  cfsetospeed(tio, code);
  cfsetispeed(tio, code);
}

bool serial_tcsetattr(State& st, int fd, int unit, int action, const termios* tio, int* result) {
  PortState& p = st.serial.port[unit];
  if (faulty(p, SerialFault::tcsetattr, result)) return true;
  if (!tio) return fail(result, EFAULT);
  termios taken = *tio;
  keep_speed_within(p, fd, &taken);
  const termios carried = pty_settings(taken);
  *result = real::tcsetattr(fd, action, &carried);
  if (*result == 0) {
    store_termios(p, taken);
    p.crtscts.store((taken.c_cflag & CRTSCTS) ? 1u : 0u, std::memory_order_release);
    record_event(st.events, EventKind::termios, unit, static_cast<int64_t>(taken.c_cflag),
                 static_cast<int64_t>(taken.c_iflag));
  }
  return true;
}

bool serial_tcflush(State& st, int fd, int unit, int selector, int* result) {
  PortState& p = st.serial.port[unit];
  if (faulty(p, SerialFault::tcflush, result)) return true;
  *result = real::tcflush(fd, selector);
  if (*result == 0 && (selector == TCOFLUSH || selector == TCIOFLUSH)) {
    tx_clear(p);
    OutqLock lock(p);
    p.outq_bytes = 0;
  }
  return true;
}

// ---- The far end: "$DEVSIM_DIR/ttyM<N>.peer" under the preload ------------

bool peer_match(const char* path, int* unit) {
  static constexpr char kSuffix[] = ".peer";
  const size_t len = strlen(path);
  if (len < sizeof kSuffix || strcmp(path + len - (sizeof kSuffix - 1), kSuffix) != 0) return false;
  char dir[4096];
  if (!state_dir(dir, sizeof dir)) return false;
  const size_t d = strlen(dir);
  if (strncmp(path, dir, d) != 0 || strncmp(path + d, "/ttyM", 5) != 0) return false;
  int port = -1;
  if (!parse_unit(path + d + 5, path + len - (sizeof kSuffix - 1), &port)) return false;
  *unit = port < 0 ? -1 : port | kPeerUnit;
  return true;
}

PortState& peer_port(State& st, int unit) { return st.serial.port[unit & ~kPeerUnit]; }

int peer_open(State& st, int unit, int flags) {
  PortState& p = peer_port(st, unit);
  char dir[4096], path[4200];
  if (!state_dir(dir, sizeof dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  snprintf(path, sizeof path, "%s/ttyM%d.peer", dir, unit & ~kPeerUnit);
  int fd = real::open(path, flags, 0);
  if (fd < 0) return -1;
  // The far end's driver raises its DTR and RTS at its first open too.
  const int saved = errno;
  if (open_descriptors(p.peer_holder) == 0) p.peer_out.store(TIOCM_DTR | TIOCM_RTS, std::memory_order_release);
  add_holder(p.peer_holder, getpid());
  // Tells the daemon of an open it may be too slow to see on the pty.
  p.peer_opens.fetch_add(1, std::memory_order_acq_rel);
  errno = saved;
  return fd;
}

// The last close drops the far end's lines at once. The hang-up is the
// daemon's: it sees the last holder of the peer go, with or without the
// preload, killed or closing.
void peer_close(State& st, int, int unit) {
  PortState& p = peer_port(st, unit);
  remove_holder(p.peer_holder, getpid());
  if (open_descriptors(p.peer_holder) != 0) return;
  p.peer_out.store(0, std::memory_order_release);
  p.peer_in_break.store(0, std::memory_order_release);
}

bool peer_ioctl(State& st, int fd, int unit, unsigned long request, void* arg, int* result) {
  PortState& p = peer_port(st, unit);
  const int port = unit & ~kPeerUnit;
  int* word = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET:
      if (!word) return fail(result, EFAULT);
      *word = peer_modem_word(st.serial, port);
      return done(result);
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
      if (!word) return fail(result, EFAULT);
      const int old = p.peer_out.load(std::memory_order_acquire);
      const int bits = *word & kControlBits;
      p.peer_out.store(request == TIOCMSET ? bits : request == TIOCMBIS ? old | bits : old & ~bits,
                       std::memory_order_release);
      return done(result);
    }
    case TIOCSBRK:
    case TIOCCBRK: {
      const bool on = request == TIOCSBRK;
      if (p.peer_in_break.exchange(on ? 1 : 0) == 0 && on) p.peer_breaks.fetch_add(1, std::memory_order_acq_rel);
      return done(result);
    }
    case TCSBRK:
    case TCSBRKP: {
      const long n = static_cast<long>(reinterpret_cast<intptr_t>(arg));
      if (request == TCSBRK && n != 0) return false;  // tcdrain
      timed_break(p.peer_in_break, p.peer_breaks, request == TCSBRKP ? n : 0);
      return done(result);
    }
    default:
      (void)fd;
      return false;
  }
}

bool peer_tcgetattr(State& st, int fd, int unit, termios* tio, int* result) {
  if (!tio) return false;
  *result = real::tcgetattr(fd, tio);
  if (*result == 0) load_termios(peer_port(st, unit).peer_tio, tio);
  return true;
}

bool peer_tcsetattr(State& st, int fd, int unit, int action, const termios* tio, int* result) {
  if (!tio) return fail(result, EFAULT);
  termios carried = *tio;
  carried.c_iflag &= ~static_cast<tcflag_t>(PARMRK);
  *result = real::tcsetattr(fd, action, &carried);
  if (*result == 0) store_termios(peer_port(st, unit).peer_tio, *tio);
  return true;
}

}  // namespace

const DeviceOps serial_ops = {
    .name = "serial",
    .match = serial_match,
    .open = serial_open,
    .faults = node_faults_of,
    .close = serial_close,
    .ioctl = serial_ioctl,
    .read = nullptr,
    .write = serial_write,
    .tcgetattr = serial_tcgetattr,
    .tcsetattr = serial_tcsetattr,
    .tcflush = serial_tcflush,
};

const DeviceOps serial_peer_ops = {
    .name = "serial peer",
    .match = peer_match,
    .open = peer_open,
    .faults = nullptr,
    .close = peer_close,
    .ioctl = peer_ioctl,
    .read = nullptr,
    .write = nullptr,
    .tcgetattr = peer_tcgetattr,
    .tcsetattr = peer_tcsetattr,
    .tcflush = nullptr,
};

}  // namespace devsim
