// term: an interactive terminal on a port, in the manner of picocom. The
// local terminal is raw while it runs; Ctrl-] leads the session's own keys.
// It ends on Ctrl-] alone (no key within a second after it), on Ctrl-] q,
// at the end of standard input, on a hang-up of the
// port (reported once, then the end) and on SIGTERM, SIGHUP, SIGINT or
// SIGQUIT, with the local terminal put back each time.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "line_text.h"
#include "local_terminal.h"
#include "port_access.h"
#include "port_view.h"
#include "sio.h"

namespace siotool {

using fieldkit::cli::fail;
using fieldkit::cli::kExitFailed;
using fieldkit::cli::kExitOk;
using fieldkit::cli::message;
using fieldkit::cli::usage_error;

namespace {

constexpr unsigned char kEscape = 0x1d;  // Ctrl-]
constexpr int kBreakNs = 250 * 1000000;
// Typed bytes the port has not taken in this long are dropped, so that a
// line held by flow control cannot freeze the session.
constexpr int kSendLimitMs = 2000;
// Ctrl-] with no key after it for this long quits, so that Ctrl-] alone
// ends the session while Ctrl-] b, d, r and s still reach their keys.
constexpr int kEscapeQuitMs = 1000;

enum class Outcome { quit, input_ended, hung_up, signalled };

struct Session {
  int port;
  int fd;
  bool escape = false;  // the last key was Ctrl-]
  bool dtr = true, rts = true;  // for a driver that does not report them
  int signal = 0;
};

// A note from the session, on its own line of the raw terminal.
__attribute__((format(printf, 1, 2))) void note(const char* fmt, ...) {
  char text[320];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  char line[340];
  snprintf(line, sizeof line, "\r\n[%s]\r\n", text);
  if (write(1, line, strlen(line)) < 0) {
  }
}

bool send_typed(Session& s, const char* buf, int n) {
  if (n == 0) return true;
  const int w = sio_block_write_timeout(s.port, buf, n, kSendLimitMs);
  if (w == SIO_ERR_IO) return false;
  if (w < 0) library_failure(s.port, "sio_block_write_timeout", w);
  if (w < n) {
    sio_flush(s.port, 1);
    note("the port took %d of %d bytes in %d ms; the rest was dropped (flow control?)", w, n, kSendLimitMs);
  }
  return true;
}

// The level of a control line as the driver has it, else as last set here.
bool line_level(const Session& s, int bit, bool fallback) {
  int word = 0;
  if (ioctl(s.fd, TIOCMGET, &word) != 0) return fallback;
  return word & bit;
}

void toggle_dtr(Session& s) {
  const bool on = !line_level(s, TIOCM_DTR, s.dtr);
  if (int rc = sio_DTR(s.port, on ? 1 : 0); rc != SIO_OK) {
    note("DTR unchanged: sio_DTR failed (%s)", code_name(rc));
    return;
  }
  s.dtr = on;
  note("DTR %s", on ? "on" : "off");
}

void toggle_rts(Session& s) {
  const bool on = !line_level(s, TIOCM_RTS, s.rts);
  const int rc = sio_RTS(s.port, on ? 1 : 0);
  if (rc == SIO_ERR_HWFLOW) {
    note("RTS unchanged: hardware flow control drives it (SIO_ERR_HWFLOW)");
    return;
  }
  if (rc != SIO_OK) {
    note("RTS unchanged: sio_RTS failed (%s)", code_name(rc));
    return;
  }
  s.rts = on;
  note("RTS %s", on ? "on" : "off");
}

void show_port(const Session& s) {
  PortView view;
  view_fd(s.fd, &view);
  char line[256];
  summary_line(view, line, sizeof line);
  note("port %d: %s", s.port, line);
}

void print_keys() {
  note("Ctrl-] alone (or Ctrl-] q) quits; Ctrl-] then: b break, d DTR, r RTS, s show the port, Ctrl-] send Ctrl-]");
}

// Handles typed bytes: sends what is not for the session, in order with the
// session's keys. False once the session is to end (q) or the line is dead.
bool typed(Session& s, const char* buf, ssize_t n, Outcome* outcome) {
  char out[512];
  int pending = 0;
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (!s.escape && c != kEscape) {
      out[pending++] = static_cast<char>(c);
      if (pending == static_cast<int>(sizeof out)) {
        if (!send_typed(s, out, pending)) return *outcome = Outcome::hung_up, false;
        pending = 0;
      }
      continue;
    }
    if (!s.escape) {
      s.escape = true;
      continue;
    }
    s.escape = false;
    if (!send_typed(s, out, pending)) return *outcome = Outcome::hung_up, false;
    pending = 0;
    switch (c) {
      case 'q':
        *outcome = Outcome::quit;
        return false;
      case 'b':
        sio_break_ex(s.port, kBreakNs);
        note("break sent (%d ms)", kBreakNs / 1000000);
        break;
      case 'd': toggle_dtr(s); break;
      case 'r': toggle_rts(s); break;
      case 's': show_port(s); break;
      case kEscape: out[pending++] = static_cast<char>(kEscape); break;
      default: print_keys(); break;
    }
  }
  if (!send_typed(s, out, pending)) return *outcome = Outcome::hung_up, false;
  return true;
}

// Copies what the port received to the terminal; false once the line is
// dead (a hang-up: POLLHUP, end of data, EIO).
bool received(Session& s, short revents) {
  char buf[4096];
  for (;;) {
    const int n = sio_read(s.port, buf, sizeof buf);
    if (n > 0) {
      write_stdout(buf, n);
      if (n == static_cast<int>(sizeof buf)) continue;
      break;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    break;
  }
  return !(revents & (POLLHUP | POLLERR | POLLNVAL));
}

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

Outcome run(Session& s, int signals) {
  pollfd fds[3] = {{s.fd, POLLIN, 0}, {0, POLLIN, 0}, {signals, POLLIN, 0}};
  long long escape_deadline = 0;
  for (;;) {
    int wait_ms = -1;
    if (s.escape) {
      if (!escape_deadline) escape_deadline = now_ms() + kEscapeQuitMs;
      const long long left = escape_deadline - now_ms();
      if (left <= 0) return Outcome::quit;
      wait_ms = static_cast<int>(left);
    } else {
      escape_deadline = 0;
    }
    const int ready = poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(kExitFailed, "poll: %s", strerror(errno));
    }
    if (ready == 0) continue;  // the escape's second is checked above
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        s.signal = static_cast<int>(info.ssi_signo);
        return Outcome::signalled;
      }
    }
    if (fds[0].revents && !received(s, fds[0].revents)) return Outcome::hung_up;
    if (fds[1].revents) {
      char buf[512];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Outcome::input_ended;  // the terminal went away, or piped input ended
      Outcome outcome;
      if (!typed(s, buf, n, &outcome)) return outcome;
    }
  }
}

}  // namespace

int term_command(int argc, char** argv) {
  const int n = read_command_line("term N [SPEED]", nullptr, argc, argv, nullptr);
  char** ops = argv;
  if (n < 1 || n > 2) usage_error("term takes a port number and a speed");
  const int port = parse_port(ops[0]);
  const long speed = n == 2 ? parse_number("term", ops[1], 1, 0x7fffffff) : 0;
  if (speed && !library_rate(speed)) usage_error("term: '%s' is not a rate the library sets (%s)", ops[1], library_rates());
  open_port(port);
  if (speed) {
    const int rc = sio_baud(port, static_cast<int>(speed));
    if (rc == SIO_ERR_SYSTEM)
      fail(kExitFailed, "port %d: the driver did not take %ld baud (SIO_ERR_SYSTEM); it kept %d", port, speed,
           sio_getbaud(port));
    if (rc != SIO_OK) library_failure(port, "sio_baud", rc);
  }
  // The signals that end a session come in through the poll, so that the
  // terminal is put back by the same code as on every other way out.
  sigset_t ending;
  sigemptyset(&ending);
  constexpr int kEnding[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  for (int sig : kEnding) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  if (signals < 0) fail(kExitFailed, "signalfd: %s", strerror(errno));
  signal(SIGPIPE, SIG_IGN);  // a vanished terminal is a write error, not a silent death

  Session s{port, port_fd(port)};
  char format[8];
  format_text(sio_getmode(port), format, sizeof format);
  message("port %d at %d %s, flow %s; Ctrl-] quits, Ctrl-] b break, d/r toggle DTR/RTS, s shows the port", port,
          sio_getbaud(port), format, flow_text(sio_getflow(port)));
  make_local_raw();  // standard input may also be a pipe
  const Outcome outcome = run(s, signals);
  if (outcome == Outcome::hung_up) note("port %d hung up", port);
  restore_local();
  switch (outcome) {
    case Outcome::quit:
    case Outcome::input_ended:
      return kExitOk;
    case Outcome::hung_up:
      message("port %d: the line hung up", port);
      return kExitFailed;
    case Outcome::signalled:
      message("ended by %s", strsignal(s.signal));
      // Ends the way the signal would have, now that the terminal is back.
      signal(s.signal, SIG_DFL);
      sigprocmask(SIG_UNBLOCK, &ending, nullptr);
      raise(s.signal);
      return kExitFailed;
  }
  return kExitFailed;
}

}  // namespace siotool
