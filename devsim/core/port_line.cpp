/*
 * Keeps a port's pty pair and its shared PortState in step. start makes a pair that programs
 * cannot see yet, publish copies its path into the state and then raises present, and withdraw
 * lowers present again. hang_up builds the new pair before it touches anything, so that a failure
 * leaves the old line working; after that it clears what belonged to the old line and swaps the
 * pairs.
 */
#include "port_line.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "serial_line.h"

namespace devsim {

Pty::Pty(Pty&& other) noexcept
    : master(std::exchange(other.master, -1)), slave(std::exchange(other.slave, -1)), path(std::move(other.path)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
  if (this != &other) {
    // The pair held so far is closed first, or its descriptors would leak when overwritten.
    close();
    master = std::exchange(other.master, -1);
    slave = std::exchange(other.slave, -1);
    path = std::move(other.path);
  }
  return *this;
}

bool Pty::open() {
  close();
  master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return false;
  char name[PATH_MAX];
  // A step that fails leaves the sides opened so far in place; the next open, close or the
  // destructor closes them.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) return false;
  path = name;
  slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return false;
  termios tio;
  if (tcgetattr(slave, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag = kInitialCflag;
  return tcsetattr(slave, TCSANOW, &tio) == 0;
}

void Pty::close() {
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
  master = slave = -1;
  path.clear();
}

bool PortLine::start() {
  Pty fresh;
  if (!fresh.open()) return false;
  // tty_path has 108 bytes including the NUL, so a path of 107 characters fits and one of 108 is
  // refused.
  if (fresh.path.size() >= sizeof state().tty_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  pty_ = std::move(fresh);
  return true;
}

void PortLine::reset() {
  PortState& p = state();
  p.present.store(0, std::memory_order_release);
  p.modem_out = 0;
  p.modem_in = 0;
  p.link = 0;
  p.loopback = 0;
  p.in_break = 0;
  p.iface_code = 0;
  p.iface_count = 0;
  p.drain_rate = 0;
  {
    OutqLock lock(p);
    p.outq_bytes = 0;
  }
  p.max_baud = 0;
  p.pace = 0;
  p.crtscts = 0;
  p.peer_out = 0;
  tx_clear(p);
  // With a count of 0 load_termios reports no settings, so settings falls back to the pty's own.
  p.tio.count = 0;
  p.opens = 0;
  for (auto& h : p.holder) h = 0;
}

void PortLine::publish() {
  PortState& p = state();
  // The path must be complete before present rises; start and hang_up have already checked its
  // length.
  memcpy(p.tty_path, pty_.path.c_str(), pty_.path.size() + 1);
  p.present.store(1, std::memory_order_release);
}

void PortLine::withdraw() { state().present.store(0, std::memory_order_release); }

bool PortLine::hang_up() {
  PortState& p = state();
  Pty fresh;
  if (!fresh.open() || fresh.path.size() >= sizeof p.tty_path) return false;
  p.present.store(0, std::memory_order_release);
  // The descriptors on the old line are dead and hold the port no longer.
  p.line_gen.fetch_add(1, std::memory_order_acq_rel);
  for (auto& h : p.holder) h.store(0, std::memory_order_release);
  tx_clear(p);
  p.modem_out.store(0, std::memory_order_release);
  p.in_break.store(0, std::memory_order_release);
  // The port keeps its settings across the hang-up, as a driver does.
  termios tio;
  if (settings(&tio)) {
    const termios carried = pty_settings(tio);
    tcsetattr(fresh.slave, TCSANOW, &carried);
  }
  // The fresh line is published before the old one goes, so that an open
  // right after the hang-up finds the node; a master's last close hangs
  // its slaves up.
  Pty old = std::exchange(pty_, std::move(fresh));
  publish();
  old.close();
  return true;
}

bool PortLine::carrier_hangs_up() const {
  termios tio;
  return settings(&tio) && !(tio.c_cflag & CLOCAL);
}

bool PortLine::settings(termios* tio) const {
  if (load_termios(state(), tio)) return true;
  return pty_.slave >= 0 && tcgetattr(pty_.slave, tio) == 0;
}

// With the master at -1 here, close and the destructor leave the caller's descriptor alone.
int PortLine::release_master() { return std::exchange(pty_.master, -1); }

}  // namespace devsim
