#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace devsim::testkit {
namespace {

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "testkit: %s: %s\n", what, strerror(errno));
  abort();
}

PortState& port_state(SimDevice& dev, int port) {
  if (port < 0 || port >= kMaxPorts) {
    fprintf(stderr, "testkit: port %d out of range\n", port);
    abort();
  }
  return dev.state().serial.port[port];
}

// The testkit keeps each port's slave open itself, so that the far end
// never sees a hang-up while the program has the port closed.
struct HeldSlave {
  State* state;
  int port;
  int fd;
};
std::mutex g_held_lock;
std::vector<HeldSlave> g_held;

void release_slave(State* st, int port) {
  std::lock_guard lock(g_held_lock);
  for (auto it = g_held.begin(); it != g_held.end(); ++it) {
    if (it->state == st && it->port == port) {
      close(it->fd);
      g_held.erase(it);
      return;
    }
  }
}

}  // namespace

int add_port(SimDevice& dev, int port) {
  PortState& p = port_state(dev, port);
  release_slave(&dev.state(), port);
  p.present.store(0, std::memory_order_release);

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) die("posix_openpt");
  if (grantpt(master) != 0 || unlockpt(master) != 0) die("grantpt");
  char name[sizeof p.tty_path];
  if (ptsname_r(master, name, sizeof name) != 0) die("ptsname_r");
  int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) die("open pty slave");
  termios tio;
  if (tcgetattr(slave, &tio) != 0) die("tcgetattr");
  cfmakeraw(&tio);
  if (tcsetattr(slave, TCSANOW, &tio) != 0) die("tcsetattr");
  {
    std::lock_guard lock(g_held_lock);
    g_held.push_back({&dev.state(), port, slave});
  }

  // A fresh line: nothing driven, nothing recorded, no emulation switched on.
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
  p.tio.count = 0;
  for (auto& h : p.holder) h = 0;
  memcpy(p.tty_path, name, sizeof name);
  p.present.store(1, std::memory_order_release);
  return master;
}

void remove_port(SimDevice& dev, int port) {
  port_state(dev, port).present.store(0, std::memory_order_release);
  release_slave(&dev.state(), port);
}

std::string port_tty(SimDevice& dev, int port) { return port_state(dev, port).tty_path; }

int modem_lines(SimDevice& dev, int port) {
  port_state(dev, port);
  return modem_word(dev.state().serial, port);
}

int open_count(SimDevice& dev, int port) { return open_descriptors(port_state(dev, port)); }

int control_lines(SimDevice& dev, int port) { return port_state(dev, port).modem_out.load(); }

void set_modem_inputs(SimDevice& dev, int port, int tiocm_bits) {
  port_state(dev, port).modem_in.store(tiocm_bits & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR));
}

std::optional<termios> last_termios(SimDevice& dev, int port) {
  termios tio;
  if (!load_termios(port_state(dev, port), &tio)) return std::nullopt;
  return tio;
}

unsigned termios_count(SimDevice& dev, int port) { return port_state(dev, port).tio.count.load(); }

int last_interface(SimDevice& dev, int port) { return port_state(dev, port).iface_code.load() - 1; }

unsigned interface_requests(SimDevice& dev, int port) { return port_state(dev, port).iface_count.load(); }

std::vector<EventRecord> port_events(SimDevice& dev, int port, EventKind kind) {
  std::vector<EventRecord> out;
  for (const EventRecord& e : dev.events(kind))
    if (e.unit == port && e.kind != EventKind::lcm_command && e.kind < EventKind::mtd_unlock) out.push_back(e);
  return out;
}

void set_serial_fault(SimDevice& dev, int port, SerialFault fault, bool on) {
  auto& mask = port_state(dev, port).fault_mask;
  if (on)
    mask.fetch_or(static_cast<uint32_t>(fault));
  else
    mask.fetch_and(~static_cast<uint32_t>(fault));
}

void set_output_drain(SimDevice& dev, int port, int bytes_per_second) {
  PortState& p = port_state(dev, port);
  OutqLock lock(p);
  p.outq_bytes = 0;
  p.drain_rate.store(bytes_per_second > 0 ? bytes_per_second : 0);
}

std::string read_far(int fd, size_t n, int timeout_ms) {
  std::string out;
  while (out.size() < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) break;
    char buf[4096];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = read(fd, buf, want);
    if (got > 0)
      out.append(buf, static_cast<size_t>(got));
    else if (got == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return out;
}

void write_far(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
    } else {
      die("write to the far end");
    }
  }
}

}  // namespace devsim::testkit
