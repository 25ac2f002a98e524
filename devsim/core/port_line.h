// The life of a simulated port's line, as whoever plays its UART keeps it:
// the daemon of `devsim up`, or the testkit for a SimDevice. One type, so
// that both make the pty, reset the port and hang it up in the same order.
//
//   PortLine line(state, 0);
//   line.start();        // a fresh pty, with the settings a UART starts with
//   line.publish();      // /dev/ttyM0 now opens
//   ...
//   if (line.carrier_hangs_up()) line.hang_up();  // the far end went away
#pragma once

#include <termios.h>

#include <string>

#include "state.h"

namespace devsim {

// The control modes the 8250 driver gives a port before any program has
// set it: 9600 baud, 8 data bits, the receiver on, HUPCL and CLOCAL. A line
// is raw otherwise (a program sets its own modes in any case).
inline constexpr tcflag_t kInitialCflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;

// A pty pair, non-blocking and close-on-exec; -1 for a side not open.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;

  Pty() = default;
  Pty(Pty&& other) noexcept;
  Pty& operator=(Pty&& other) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty() { close(); }

  // A fresh raw pair whose line starts as kInitialCflag; false with errno.
  bool open();
  void close();
};

class PortLine {
 public:
  PortLine(State& st, int port) : st_(&st), port_(port) {}
  PortLine(PortLine&&) noexcept = default;
  PortLine& operator=(PortLine&&) noexcept = default;

  // Gives the line a fresh pty, not yet published; false with errno (a
  // path too long for the state is ENAMETOOLONG).
  bool start();

  // Forgets what an earlier line of the port left in the state: nothing
  // driven, nothing recorded, no emulation switched on, no holders. A
  // device brought up afresh starts zeroed and needs none of it.
  void reset();

  // Makes the node open to programs (its pty's path in the state), and
  // takes it away again; descriptors already open keep working.
  void publish();
  void withdraw();

  // Hangs the line up as a UART's tty does: the port's descriptors are
  // dead at once (the preload tells them by line_gen), lose the transmit
  // buffer and the driven lines, and a fresh pty with the same settings is
  // published before the old one's master is closed, which makes the
  // kernel hang up every descriptor on it (POLLHUP, read 0, EIO). A
  // released master (release_master) is the caller's to close after.
  // false, with the old line kept, when no fresh pty can be made.
  bool hang_up();

  // What the tty layer does when the far end's lines drop (its program
  // closed or went away; the null-modem cable takes DCD, DSR and CTS down):
  // the line hangs up only while the program's settings have CLOCAL clear.
  bool carrier_hangs_up() const;

  // The settings the program's side runs with: those it handed the driver,
  // else the pty's own.
  bool settings(termios* tio) const;

  // Hands the master to the caller (the testkit's far end), who closes it.
  int release_master();

  int master() const { return pty_.master; }
  int slave() const { return pty_.slave; }
  const std::string& path() const { return pty_.path; }
  int port() const { return port_; }

 private:
  PortState& state() const { return st_->serial.port[port_]; }

  State* st_;
  int port_;
  Pty pty_;
};

}  // namespace devsim
