/*
 * Models the timing and flow control of a serial line on top of a pty. tx_push puts output into
 * the port's ring, and tx_pump later writes to the pty what CTS and the character rate allow. Both
 * change the ring under its lock, and next_ns carries the pacing from one pump to the next, with 0
 * for an idle line. Towards the receiver, deliver_break and write_received do by hand the PARMRK
 * marking that pty_settings switches off in the pty.
 */
#include "serial_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace devsim {
namespace {

struct Speed {
  speed_t code;
  int baud;
};

constexpr Speed kSpeeds[] = {
    {B0, 0},           {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},       {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

int baud_of_code(speed_t code) {
  for (const Speed& s : kSpeeds)
    if (s.code == code) return s.baud;
  return -1;
}

bool code_of_baud(int baud, speed_t* code) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

uint64_t char_time_ns(const termios& tio) {
  const int baud = baud_of_code(tio.c_cflag & CBAUD);
  // Catches both B0 (0) and an unknown code (-1), which would break the division below.
  if (baud <= 0) return 0;
  const tcflag_t c = tio.c_cflag;
  const int data = (c & CSIZE) == CS5 ? 5 : (c & CSIZE) == CS6 ? 6 : (c & CSIZE) == CS7 ? 7 : 8;
  const int bits = 1 + data + ((c & PARENB) ? 1 : 0) + ((c & CSTOPB) ? 2 : 1);
  // 8 data bits, no parity and one stop bit make 10 bits: at 9600 baud 10 * 1000000000 / 9600 =
  // 1041666 ns.
  return static_cast<uint64_t>(bits) * 1000000000u / static_cast<uint64_t>(baud);
}

bool tx_held(const SerialState& s, int port) {
  if (!s.port[port].crtscts.load(std::memory_order_acquire)) return false;
  // modem_word also feeds back a loopback plug, so there a port that drops its own RTS can hold
  // its own output.
  return (modem_word(s, port) & TIOCM_CTS) == 0;
}

size_t tx_push(PortState& p, const void* buf, size_t n) {
  SpinLock lock(p.tx.lock);
  const size_t held = static_cast<size_t>(p.tx.count.load(std::memory_order_relaxed));
  const size_t room = static_cast<size_t>(kTxCapacity) - held;
  const size_t take = n < room ? n : room;
  const auto* src = static_cast<const unsigned char*>(buf);
  // The ring wraps at 4096: with head 4090 and 4 bytes held, new bytes go to 4094, 4095, then 0.
  for (size_t i = 0; i < take; ++i) p.tx.buf[(p.tx.head + held + i) % sizeof p.tx.buf] = src[i];
  p.tx.count.store(static_cast<int32_t>(held + take), std::memory_order_release);
  return take;
}

size_t tx_pump(SerialState& s, int port, int fd, uint64_t now_ns) {
  PortState& p = s.port[port];
  // A buffer that was full has room again, or its hold has ended: the pty
  // takes writes again.
  if (p.tx.full_stop.load(std::memory_order_acquire) &&
      (p.tx.count.load(std::memory_order_acquire) < kTxCapacity || !tx_held(s, port)) &&
      p.tx.full_stop.exchange(0, std::memory_order_acq_rel))
    ioctl(fd, TCXONC, TCOON);
  // The restart above comes before this return, so a pty stopped for a full buffer resumes even
  // after tx_clear emptied it. The count is read again under the lock, since another process may
  // have drained it meanwhile.
  if (p.tx.count.load(std::memory_order_acquire) == 0) return 0;
  SpinLock lock(p.tx.lock);
  size_t held = static_cast<size_t>(p.tx.count.load(std::memory_order_relaxed));
  if (held == 0) return 0;
  if (tx_held(s, port)) {
    p.tx.next_ns = 0;  // the line is idle while CTS holds it
    return 0;
  }
  size_t may = held;
  if (p.pace.load(std::memory_order_acquire)) {
    termios tio;
    // Without stored settings or a usable speed t is 0, and the output goes unpaced.
    const uint64_t t = load_termios(p, &tio) ? char_time_ns(tio) : 0;
    if (t > 0) {
      if (p.tx.next_ns == 0) p.tx.next_ns = now_ns + t;  // a character starts now
      // One byte is due at next_ns and one more for each full t since. With t = 1000, next_ns =
      // 5000 and now_ns = 7500 that is 1 + 2 = 3 bytes; moving them sets next_ns to 8000, the end
      // of the fourth.
      may = now_ns < p.tx.next_ns ? 0 : 1 + static_cast<size_t>((now_ns - p.tx.next_ns) / t);
      if (may > held) may = held;
    }
  }
  size_t moved = 0;
  while (moved < may) {
    const size_t start = p.tx.head % sizeof p.tx.buf;
    size_t piece = may - moved;
    // A write cannot cross the end of the array; the next pass takes the rest from index 0.
    if (piece > sizeof p.tx.buf - start) piece = sizeof p.tx.buf - start;
    const ssize_t n = write(fd, p.tx.buf + start, piece);
    if (n <= 0) {
      if (n < 0 && errno == EIO) {  // hung up: the line is gone
        p.tx.count.store(0, std::memory_order_release);
        p.tx.next_ns = 0;
        return moved;
      }
      break;  // stopped by XOFF, or the far end is not reading
    }
    p.tx.head = static_cast<uint32_t>((start + static_cast<size_t>(n)) % sizeof p.tx.buf);
    moved += static_cast<size_t>(n);
  }
  held -= moved;
  p.tx.count.store(static_cast<int32_t>(held), std::memory_order_release);
  if (held == 0) {
    p.tx.next_ns = 0;
  } else if (moved > 0 && p.tx.next_ns != 0) {
    termios tio;
    const uint64_t t = load_termios(p, &tio) ? char_time_ns(tio) : 0;
    // Advances only by the bytes the pty took, so those it refused stay due and go at the next
    // pump.
    p.tx.next_ns += moved * t;
  }
  return moved;
}

void tx_clear(PortState& p) {
  SpinLock lock(p.tx.lock);
  // The next pump restarts a pty stopped for a full buffer.
  p.tx.count.store(0, std::memory_order_release);
  p.tx.next_ns = 0;
}

termios pty_settings(const termios& tio) {
  termios carried = tio;
  carried.c_cflag = (carried.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR)) | CS8;
  carried.c_iflag &= ~static_cast<tcflag_t>(PARMRK);
  return carried;
}

void deliver_break(int master, int slave, const termios& tio) {
  if (tio.c_iflag & IGNBRK) return;
  if (tio.c_iflag & BRKINT) {
    if (!(tio.c_lflag & NOFLSH)) tcflush(slave, TCIOFLUSH);
    ioctl(master, TIOCSIG, SIGINT);
    return;
  }
  // One array serves both cases: all three bytes when marked, else just the NUL at index 1.
  static const unsigned char kMarked[] = {0377, 0, 0};
  const bool marked = (tio.c_iflag & PARMRK) != 0;
  (void)!write(master, marked ? kMarked : kMarked + 1, marked ? 3 : 1);
}

long write_received(int master, const termios* tio, const unsigned char* data, size_t n) {
  // With ISTRIP a \377 loses its top bit and cannot be mistaken for a mark, so it is not doubled.
  const bool doubled = tio && (tio->c_iflag & PARMRK) && !(tio->c_iflag & ISTRIP);
  if (!doubled) return write(master, data, n);
  long done = 0;
  size_t start = 0;
  // Running to i == n flushes the tail. "A\377B" goes out as "A\377", "\377", "B" and returns 3:
  // the added \377 is not counted.
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && data[i] != 0377) continue;
    const size_t len = i - start + (i < n ? 1 : 0);
    if (len) {
      const ssize_t w = write(master, data + start, len);
      // An error after some progress reports the bytes already written; -1 means none were.
      if (w < 0) return done ? done : -1;
      done += w;
      if (static_cast<size_t>(w) < len) return done;
    }
    if (i < n) (void)!write(master, "\377", 1);
    start = i + 1;
  }
  return done;
}

}  // namespace devsim
