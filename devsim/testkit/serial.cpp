#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>

#include "port_line.h"
#include "program.h"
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

// The testkit keeps each port's line itself (the test holds its master, the
// far end), so that the far end never sees a hang-up while the program has
// the port closed, and it moves the driver's transmit buffer on to the line
// through its slave (a thread of its own plays the UART). Each entry maps the
// state itself, so that it outlives the SimDevice's mapping; a device taken
// down drops its entries.
struct HeldLine {
  HeldLine(State* k, State* own, int port) : key(k), state(own), line(std::in_place, *own, port) {}
  ~HeldLine() {
    line.reset();  // it lives in the mapping
    unmap_state(state);
  }
  HeldLine(const HeldLine&) = delete;
  HeldLine& operator=(const HeldLine&) = delete;

  State* key;    // the SimDevice's state, which names the device
  State* state;  // the entry's own mapping
  std::optional<PortLine> line;
};
// Never destroyed: the pump thread still runs while the program exits.
std::mutex& g_held_lock = *new std::mutex;
std::vector<std::unique_ptr<HeldLine>>& g_held = *new std::vector<std::unique_ptr<HeldLine>>;

void release_line(State* st, int port) {
  std::lock_guard lock(g_held_lock);
  for (auto it = g_held.begin(); it != g_held.end(); ++it) {
    if ((*it)->key == st && (*it)->line->port() == port) {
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
        HeldLine& h = **it;
        if (h.state->header.magic.load(std::memory_order_acquire) != kStateMagic) {
          it = g_held.erase(it);
          continue;
        }
        const int port = h.line->port();
        tx_pump(h.state->serial, port, h.line->slave(), monotonic_ns());
        busy |= h.state->serial.port[port].tx.count.load(std::memory_order_acquire) > 0;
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

// The port's line held by the testkit; aborts when there is none.
PortLine& held_line(SimDevice& dev, int port) {
  for (auto& h : g_held)
    if (h->key == &dev.state() && h->line->port() == port) return *h->line;
  fprintf(stderr, "testkit: ttyM%d has no line; add_port first\n", port);
  abort();
}

int held_slave(SimDevice& dev, int port) {
  std::lock_guard lock(g_held_lock);
  return held_line(dev, port).slave();
}

}  // namespace

int add_port(SimDevice& dev, int port) {
  port_state(dev, port);
  release_line(&dev.state(), port);
  State* mine = map_state(dev.dir().c_str(), false);
  if (!mine) die("map_state");
  auto held = std::make_unique<HeldLine>(&dev.state(), mine, port);
  PortLine& line = *held->line;
  // A fresh line: nothing driven, nothing recorded, no emulation switched on.
  line.reset();
  if (!line.start()) die("cannot make the port's pty");
  const int master = line.release_master();
  line.publish();
  {
    // The pump thread owns the entry from here on.
    std::lock_guard lock(g_held_lock);
    g_held.push_back(std::move(held));
  }
  start_pump();
  return master;
}

int hang_up(SimDevice& dev, int port, int far) {
  port_state(dev, port);
  {
    std::lock_guard lock(g_held_lock);
    PortLine& line = held_line(dev, port);
    if (!line.hang_up()) die("cannot make a fresh pty");
    if (far >= 0) close(far);  // a master's last close hangs its slaves up
    return line.release_master();
  }
}

int far_end_leaves(SimDevice& dev, int port, int far) {
  PortState& p = port_state(dev, port);
  // Its lines drop with it, and with them our CTS, DSR and DCD.
  p.modem_in.store(0);
  p.peer_out.store(0);
  bool hangs_up;
  {
    std::lock_guard lock(g_held_lock);
    hangs_up = held_line(dev, port).carrier_hangs_up();
  }
  if (hangs_up) return hang_up(dev, port, far);
  // What was on its way to it is lost: the master's unread input.
  tcflush(far, TCIFLUSH);
  return far;
}

void send_break(SimDevice& dev, int port, int far) {
  const int slave = held_slave(dev, port);
  termios tio;
  {
    std::lock_guard lock(g_held_lock);
    if (!held_line(dev, port).settings(&tio)) die("tcgetattr");
  }
  deliver_break(far, slave, tio);
}

void set_pace(SimDevice& dev, int port, bool on) { port_state(dev, port).pace.store(on ? 1 : 0); }

void set_max_baud(SimDevice& dev, int port, int baud) { port_state(dev, port).max_baud.store(baud > 0 ? baud : 0); }

int modem_outputs(SimDevice& dev, int port) { return port_state(dev, port).modem_out.load(); }

void remove_port(SimDevice& dev, int port) {
  port_state(dev, port).present.store(0, std::memory_order_release);
  release_line(&dev.state(), port);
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

bool set_clocal(int fd, bool on) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  if (on)
    tio.c_cflag |= CLOCAL;
  else
    tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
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
  // POLLHUP comes as the far end's master closes, a moment before the
  // kernel has hung the descriptor up; every request fails with EIO after.
  termios tio;
  for (int waited = 0; waited < timeout_ms && tcgetattr(fd, &tio) == 0; ++waited) usleep(1000);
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

bool modem_word_becomes(int fd, int mask, int want, int timeout_ms) {
  for (int waited = 0;; waited += 5) {
    const int w = modem_word_of(fd);
    if (w >= 0 && (w & mask) == want) return true;
    if (waited >= timeout_ms) return false;
    usleep(5000);
  }
}

std::unique_ptr<Program> start_plain_reader(const std::string& path, const std::string& out_path) {
  // The host's own cat, with no LD_PRELOAD in its environment.
  return std::make_unique<Program>(std::vector<std::string>{"/bin/sh", "-c", "exec cat \"$0\" > \"$1\"", path, out_path},
                                   ProgramOptions{.env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
}

}  // namespace devsim::testkit
