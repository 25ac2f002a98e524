// The block calls: whole-buffer reads and writes and line input. Each waits
// in 10 ms steps, without a time limit or within one, and ends when the
// line does (a hang-up, an error, a read of nothing on a line that says it
// has data), so that no call spins on a dead line.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sio.h"
#include "port_table.h"
#include "timing.h"

namespace sio {
namespace {

using fieldkit::timing::Deadline;

// What one wait on the line found.
enum class Line {
  idle,   // nothing within the step
  ready,  // the events asked for
  ended,  // a hang-up, an error, or poll itself failed: waiting will not help
};

// Waits up to timeout_ms for events on fd. poll rather than select: select
// cannot watch a descriptor numbered 1024 or above. poll reports a hang-up
// and an error even when no events are asked for, so a plain step of
// waiting (events 0) sees the line end as well.
Line wait_line(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? Line::idle : Line::ended;
  if (r == 0) return Line::idle;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Line::ended;
  return (p.revents & events) ? Line::ready : Line::idle;
}

// A step of waiting after the line said it was ready and then moved
// nothing, so that a driver which keeps saying so is not asked again at
// once. A hang-up meanwhile is seen by the next wait.
void rest(int fd, const Deadline& dl) { (void)wait_line(fd, 0, dl.step_ms()); }

// The transfer failed for now and may work later.
bool try_again(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The result of a block call that stopped on a dead line.
int line_ended(int count) { return count > 0 ? count : SIO_ERR_IO; }

constexpr int kNoTerminator = -1;

// Reads into buf until len bytes are there or, with a terminator (0 to 255),
// until that byte is stored. Line input reads one byte at a time, so that
// nothing past the terminator is taken from the driver, and tries the next
// byte before it waits, as a line usually arrives faster than it is read.
// On a hang-up it first takes what the driver still holds, so nothing
// received is dropped.
int receive(int fd, char* buf, int len, int terminator, const Deadline& dl) {
  const bool by_byte = terminator != kNoTerminator;
  int count = 0;
  int empty_reads = 0;  // reads in a row that gave 0 although the line was ready
  bool wait_first = !by_byte;
  while (count < len) {
    Line line = Line::ready;
    if (wait_first) {
      line = wait_line(fd, POLLIN, dl.step_ms());
      if (line == Line::idle) {
        empty_reads = 0;
        if (dl.expired()) return count;
        continue;
      }
    }
    const size_t want = by_byte ? 1 : static_cast<size_t>(len - count);
    const ssize_t n = read(fd, buf + count, want);
    if (n > 0) {
      count += static_cast<int>(n);
      empty_reads = 0;
      wait_first = !by_byte;
      if (by_byte && static_cast<unsigned char>(buf[count - 1]) == terminator) break;
      continue;
    }
    if (n < 0 && !try_again(errno)) return line_ended(count);  // EIO and the like
    if (!wait_first) {
      // Tried without waiting: nothing there yet (a raw tty reads 0 then).
      wait_first = true;
      continue;
    }
    if (line == Line::ended) return line_ended(count);
    // A second read of 0 on a line that says it has data: a hung-up
    // driver that does not report the hang-up to poll.
    if (n == 0 && ++empty_reads == 2) return line_ended(count);
    if (dl.expired()) return count;
    rest(fd, dl);
  }
  return count;
}

struct Sent {
  int count;
  bool dead;  // the line ended before all of buf was taken
};

// Writes buf until all of it is taken, the line ends or the deadline passes.
Sent send(int fd, const char* buf, int len, const Deadline& dl) {
  int count = 0;
  while (count < len) {
    const Line line = wait_line(fd, POLLOUT, dl.step_ms());
    if (line == Line::ended) return {count, true};
    if (line == Line::ready) {
      const ssize_t n = write(fd, buf + count, static_cast<size_t>(len - count));
      if (n > 0) {
        count += static_cast<int>(n);
        continue;
      }
      if (n < 0 && !try_again(errno)) return {count, true};  // EIO and the like
    }
    if (dl.expired()) break;
    // Writable, yet nothing taken: a queue held by flow control.
    if (line == Line::ready) rest(fd, dl);
  }
  return {count, false};
}

// After the last write: waits in steps until the output queue is empty and
// then, where the driver can tell (TIOCSERGETLSR), until the transmitter
// has sent its last bit too; TIOCOUTQ counts only the driver's buffer, not
// the UART's FIFO and shift register. An error answer to either request
// ends that part of the wait, since a driver that cannot report would keep
// the caller here for ever. A dead line or the deadline ends it at once.
void drain(int fd, const Deadline& dl) {
  for (;;) {
    if (wait_line(fd, 0, dl.step_ms()) == Line::ended) return;
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) < 0 || queued <= 0) break;
    if (dl.expired()) return;
  }
  for (;;) {
    unsigned int lsr = 0;
    if (ioctl(fd, TIOCSERGETLSR, &lsr) < 0 || (lsr & TIOCSER_TEMT)) return;
    if (dl.expired()) return;
    if (wait_line(fd, 0, dl.step_ms()) == Line::ended) return;
  }
}

int block_write(serial_info* sp, const char* buf, int len, const Deadline& dl) {
  const Sent sent = send(sp->fd, buf, len, dl);
  if (sent.dead) return line_ended(sent.count);
  if (sent.count == len) drain(sp->fd, dl);
  return sent.count;
}

// buffer_call with a time limit: the limit is checked with the other
// arguments, before a len of 0 returns.
template <class Buf>
int timed_call(int port, Buf* buf, int len, int timeout_ms, serial_info** out) {
  const int rc = buffer_call(port, buf, len, out);
  if (rc < 0) return rc;
  if (timeout_ms < 0) return SIO_ERR_PARAM;
  return rc;
}

int terminator_of(int term) { return term & 0xFF; }

}  // namespace
}  // namespace sio

using namespace sio;
using fieldkit::timing::Deadline;

extern "C" {

int sio_block_read(int port, char* buf, int len) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  return receive(sp->fd, buf, len, kNoTerminator, Deadline::never());
}

int sio_block_read_timeout(int port, char* buf, int len, int timeout_ms) {
  serial_info* sp;
  if (int rc = timed_call(port, buf, len, timeout_ms, &sp); rc != kTransfer) return rc;
  return receive(sp->fd, buf, len, kNoTerminator, Deadline::after_ms(timeout_ms));
}

int sio_block_write(int port, const char* buf, int len) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  return block_write(sp, buf, len, Deadline::never());
}

int sio_block_write_timeout(int port, const char* buf, int len, int timeout_ms) {
  serial_info* sp;
  if (int rc = timed_call(port, buf, len, timeout_ms, &sp); rc != kTransfer) return rc;
  return block_write(sp, buf, len, Deadline::after_ms(timeout_ms));
}

int sio_linput(int port, char* buf, int len, int term) {
  serial_info* sp;
  if (int rc = buffer_call(port, buf, len, &sp); rc != kTransfer) return rc;
  return receive(sp->fd, buf, len, terminator_of(term), Deadline::never());
}

int sio_linput_timeout(int port, char* buf, int len, int term, int timeout_ms) {
  serial_info* sp;
  if (int rc = timed_call(port, buf, len, timeout_ms, &sp); rc != kTransfer) return rc;
  return receive(sp->fd, buf, len, terminator_of(term), Deadline::after_ms(timeout_ms));
}

}  // extern "C"
