#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "serial_line.h"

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
// never sees a hang-up while the program has the port closed, and it moves
// the driver's transmit buffer on to the line through that slave (a thread
// of its own plays the UART). Each entry maps the state itself, so that it
// outlives the SimDevice's mapping; a device taken down drops its entries.
struct HeldSlave {
  State* key;    // the SimDevice's state, which names the device
  State* state;  // the entry's own mapping
  int port;
  int fd;
};
// Never destroyed: the pump thread still runs while the program exits.
std::mutex& g_held_lock = *new std::mutex;
std::vector<HeldSlave>& g_held = *new std::vector<HeldSlave>;

void forget(HeldSlave& h) {
  close(h.fd);
  unmap_state(h.state);
}

void release_slave(State* st, int port) {
  std::lock_guard lock(g_held_lock);
  for (auto it = g_held.begin(); it != g_held.end(); ++it) {
    if (it->key == st && it->port == port) {
      forget(*it);
      g_held.erase(it);
      return;
    }
  }
}

[[noreturn]] void pump_lines() {
  for (;;) {
    bool busy = false;
    {
      std::lock_guard lock(g_held_lock);
      for (auto it = g_held.begin(); it != g_held.end();) {
        if (it->state->header.magic.load(std::memory_order_acquire) != kStateMagic) {
          forget(*it);
          it = g_held.erase(it);
          continue;
        }
        tx_pump(it->state->serial, it->port, it->fd, monotonic_ns());
        busy |= it->state->serial.port[it->port].tx.count.load(std::memory_order_acquire) > 0;
        ++it;
      }
    }
    usleep(busy ? 500 : 5000);
  }
}

void start_pump() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread(pump_lines).detach(); });
}

// A fresh raw pty for the port, its slave held by the testkit; returns the
// master. The port's other state stays.
int new_line(SimDevice& dev, int port) {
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
  State* mine = map_state(dev.dir().c_str(), false);
  if (!mine) die("map_state");
  {
    std::lock_guard lock(g_held_lock);
    g_held.push_back({&dev.state(), mine, port, slave});
  }
  start_pump();
  memcpy(p.tty_path, name, sizeof name);
  p.present.store(1, std::memory_order_release);
  return master;
}

int held_slave(SimDevice& dev, int port) {
  std::lock_guard lock(g_held_lock);
  for (const HeldSlave& h : g_held)
    if (h.key == &dev.state() && h.port == port) return h.fd;
  return -1;
}

}  // namespace

int add_port(SimDevice& dev, int port) {
  PortState& p = port_state(dev, port);
  // A fresh line: nothing driven, nothing recorded, no emulation switched on.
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
  p.tio.count = 0;
  p.opens = 0;
  for (auto& h : p.holder) h = 0;
  return new_line(dev, port);
}

int hang_up(SimDevice& dev, int port, int far) {
  PortState& p = port_state(dev, port);
  // The descriptors on the old line are dead and hold the port no longer.
  p.line_gen.fetch_add(1);
  for (auto& h : p.holder) h = 0;
  tx_clear(p);
  p.modem_out = 0;
  p.in_break = 0;
  if (far >= 0) close(far);  // a master's last close hangs its slaves up
  release_slave(&dev.state(), port);
  const int master = new_line(dev, port);
  // The port keeps its settings across the hang-up, as a driver does.
  termios tio;
  if (load_termios(p, &tio)) {
    const termios carried = pty_settings(tio);
    tcsetattr(held_slave(dev, port), TCSANOW, &carried);
  }
  return master;
}

void send_break(SimDevice& dev, int port, int far) {
  const int slave = held_slave(dev, port);
  termios tio;
  if (!load_termios(port_state(dev, port), &tio) && tcgetattr(slave, &tio) != 0) die("tcgetattr");
  deliver_break(far, slave, tio);
}

void set_pace(SimDevice& dev, int port, bool on) { port_state(dev, port).pace.store(on ? 1 : 0); }

void set_max_baud(SimDevice& dev, int port, int baud) { port_state(dev, port).max_baud.store(baud > 0 ? baud : 0); }

int modem_outputs(SimDevice& dev, int port) { return port_state(dev, port).modem_out.load(); }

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

int control_lines(SimDevice& dev, int port) {
  return port_state(dev, port).modem_out.load() & (TIOCM_DTR | TIOCM_RTS);
}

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
  const size_t i = static_cast<size_t>(fault);
  port_state(dev, port).fault_slots.slot[i].store(on ? kSerialFaults[i].on_value : 0);
}

void set_output_drain(SimDevice& dev, int port, int bytes_per_second) {
  PortState& p = port_state(dev, port);
  OutqLock lock(p);
  p.outq_bytes = 0;
  p.drain_rate.store(bytes_per_second > 0 ? bytes_per_second : 0);
}

bool emulated() {
  const char* emulator = getenv("FIELDKIT_EMULATOR");
  return emulator && *emulator;
}

int open_port(int port, int flags) { return open(("/dev/ttyM" + std::to_string(port)).c_str(), flags); }

int tiocm(int fd, unsigned long request, int word) { return ioctl(fd, request, &word); }

int modem_word_of(int fd) {
  int word = -1;
  return ioctl(fd, TIOCMGET, &word) == 0 ? word : -1;
}

bool set_raw_line(int fd, tcflag_t cflag, tcflag_t iflag) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag = cflag | CREAD | CLOCAL;
  tio.c_iflag = iflag;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

int output_queue(int fd) {
  int q = -1;
  return ioctl(fd, TIOCOUTQ, &q) == 0 ? q : -1;
}

std::string hang_up_missing(int fd, int timeout_ms) {
  std::string missing;
  pollfd pfd{fd, 0, 0};  // only a hang-up or an error wakes it
  if (poll(&pfd, 1, timeout_ms) != 1 || !(pfd.revents & POLLHUP)) missing += " no POLLHUP;";
  char c;
  if (read(fd, &c, 1) != 0) missing += " read gave no 0;";
  errno = 0;
  if (write(fd, "x", 1) != -1 || errno != EIO) missing += " write gave no EIO;";
  int word = 0;
  errno = 0;
  if (ioctl(fd, TIOCMGET, &word) != -1 || errno != EIO) missing += " TIOCMGET gave no EIO;";
  return missing;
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
