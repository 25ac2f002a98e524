// devsim commands for the simulated serial driver.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "command.h"
#include "serial_serve.h"

namespace devsim::tool {
namespace {

struct Named {
  const char* name;
  uint32_t value;
};

constexpr std::array<Named, 7> kFaults = {{
    {"tcsetattr", static_cast<uint32_t>(SerialFault::tcsetattr)},
    {"tiocmget", static_cast<uint32_t>(SerialFault::tiocmget)},
    {"tiocmset", static_cast<uint32_t>(SerialFault::tiocmset)},
    {"fionread", static_cast<uint32_t>(SerialFault::fionread)},
    {"tiocoutq", static_cast<uint32_t>(SerialFault::tiocoutq)},
    {"tcflush", static_cast<uint32_t>(SerialFault::tcflush)},
    {"interface", static_cast<uint32_t>(SerialFault::iface)},
}};

constexpr std::array<Named, 4> kStatusLines = {{
    {"cts", TIOCM_CTS},
    {"dsr", TIOCM_DSR},
    {"ri", TIOCM_RNG},
    {"dcd", TIOCM_CAR},
}};

constexpr std::array<Named, 31> kSpeeds = {{
    {"0", B0},           {"50", B50},         {"75", B75},           {"110", B110},
    {"134", B134},       {"150", B150},       {"200", B200},         {"300", B300},
    {"600", B600},       {"1200", B1200},     {"1800", B1800},       {"2400", B2400},
    {"4800", B4800},     {"9600", B9600},     {"19200", B19200},     {"38400", B38400},
    {"57600", B57600},   {"115200", B115200}, {"230400", B230400},   {"460800", B460800},
    {"500000", B500000}, {"576000", B576000}, {"921600", B921600},   {"1000000", B1000000},
    {"1152000", B1152000}, {"1500000", B1500000}, {"2000000", B2000000}, {"2500000", B2500000},
    {"3000000", B3000000}, {"3500000", B3500000}, {"4000000", B4000000},
}};

// "3", "ttyM3" or "/dev/ttyM3".
int parse_port(const char* text) {
  if (!text) usage_error("a port is needed: N or ttyM<N>");
  if (!strncmp(text, "/dev/", 5)) text += 5;
  if (!strncmp(text, "ttyM", 4)) text += 4;
  return static_cast<int>(parse_long(text, 0, kMaxPorts - 1, "the port number"));
}

PortState& present_port(Context& ctx, int port) {
  PortState& p = ctx.need_state().serial.port[port];
  if (!p.present.load()) fail("ttyM%d is not a port of this device", port);
  return p;
}

std::string describe_settings(const termios& tio) {
  const tcflag_t c = tio.c_cflag;
  std::string speed = "?";
  for (const Named& s : kSpeeds)
    if ((c & CBAUD) == s.value) speed = s.name;
  const char* parity = !(c & PARENB) ? "N" : (c & CMSPAR) ? ((c & PARODD) ? "M" : "S") : ((c & PARODD) ? "O" : "E");
  const int bits = (c & CSIZE) == CS5 ? 5 : (c & CSIZE) == CS6 ? 6 : (c & CSIZE) == CS7 ? 7 : 8;
  std::string flow;
  if (c & CRTSCTS) flow += " rts/cts";
  if (tio.c_iflag & IXON) flow += " xon";
  if (tio.c_iflag & IXOFF) flow += " xoff";
  char buf[160];
  snprintf(buf, sizeof buf, "%s %d%s%d, flow%s (cflag 0x%x iflag 0x%x oflag 0x%x lflag 0x%x vmin %u vtime %u)",
           speed.c_str(), bits, parity, (c & CSTOPB) ? 2 : 1, flow.empty() ? " none" : flow.c_str(), c,
           tio.c_iflag, tio.c_oflag, tio.c_lflag, tio.c_cc[VMIN], tio.c_cc[VTIME]);
  return buf;
}

const char* onoff(bool on) { return on ? "on" : "off"; }

std::string far_end(const Context& ctx, const PortState& p) {
  if (p.loopback.load()) return "loopback plug";
  if (int l = p.link.load()) return "null-modem link to ttyM" + std::to_string(l - 1);
  std::string peer = peer_link_path(ctx, static_cast<int>(&p - &ctx.state->serial.port[0]));
  if (access(peer.c_str(), F_OK) == 0) return "peer " + peer;
  return "held by a test";
}

void show_port(Context& ctx, int port, FILE* out) {
  State& st = ctx.need_state();
  PortState& p = st.serial.port[port];
  fprintf(out, "ttyM%d: pty %s, %s, open %d times\n", port, p.tty_path, far_end(ctx, p).c_str(),
          open_descriptors(p));
  termios tio;
  if (load_termios(p, &tio))
    fprintf(out, "  settings: %s\n", describe_settings(tio).c_str());
  else
    fprintf(out, "  settings: none handed to the driver yet\n");
  const int m = modem_word(st.serial, port);
  fprintf(out, "  control lines: DTR %s, RTS %s; status lines: CTS %s, DSR %s, RI %s, DCD %s\n",
          onoff(m & TIOCM_DTR), onoff(m & TIOCM_RTS), onoff(m & TIOCM_CTS), onoff(m & TIOCM_DSR),
          onoff(m & TIOCM_RNG), onoff(m & TIOCM_CAR));
  fprintf(out, "  break: %s\n", onoff(p.in_break.load()));
  const int code = p.iface_code.load() - 1;
  if (code >= 0)
    fprintf(out, "  interface: %d (%u requests)\n", code, p.iface_count.load());
  else
    fprintf(out, "  interface: none accepted (%u requests)\n", p.iface_count.load());
  if (int rate = p.drain_rate.load(); rate > 0) {
    OutqLock lock(p);
    fprintf(out, "  output queue: draining at %d bytes/s, %lld queued\n", rate,
            static_cast<long long>(queued_locked(p, rate, monotonic_ns())));
  } else {
    fprintf(out, "  output queue: not emulated (reads 0)\n");
  }
  std::string faults;
  for (const Named& f : kFaults)
    if (p.fault_mask.load() & f.value) faults += std::string(" ") + f.name;
  if (p.faults.on(kNodeMissing)) faults += " missing";
  if (p.faults.on(kNodeReadonly)) faults += " readonly";
  fprintf(out, "  faults:%s\n", faults.empty() ? " none" : faults.c_str());
}

int port_command(Context& ctx, int argc, char** argv) {
  if (argc != 2) usage_error("usage: devsim port N");
  const int port = parse_port(argv[1]);
  present_port(ctx, port);
  show_port(ctx, port, stdout);
  return 0;
}

int line_command(Context& ctx, int argc, char** argv) {
  if (argc < 4 || argc % 2) usage_error("usage: devsim line N cts|dsr|ri|dcd on|off [...]");
  const int port = parse_port(argv[1]);
  // Parse everything before changing anything.
  int set = 0, clear = 0;
  for (int i = 2; i < argc; i += 2) {
    const Named* line = nullptr;
    for (const Named& l : kStatusLines)
      if (!strcmp(argv[i], l.name)) line = &l;
    if (!line) usage_error("unknown line '%s': use cts, dsr, ri or dcd", argv[i]);
    const int bit = static_cast<int>(line->value);
    if (parse_switch(argv[i + 1], argv[i])) {
      set |= bit;
      clear &= ~bit;
    } else {
      clear |= bit;
      set &= ~bit;
    }
  }
  PortState& p = present_port(ctx, port);
  int old = p.modem_in.load();
  while (!p.modem_in.compare_exchange_weak(old, (old & ~clear) | set)) {
  }
  return 0;
}

int outq_command(Context& ctx, int argc, char** argv) {
  if (argc != 3) usage_error("usage: devsim outq N BYTES_PER_SECOND|off");
  const int port = parse_port(argv[1]);
  const int rate = !strcmp(argv[2], "off") ? 0 : static_cast<int>(parse_long(argv[2], 0, 100000000, "the rate"));
  PortState& p = present_port(ctx, port);
  OutqLock lock(p);
  p.outq_bytes = 0;
  p.drain_rate.store(rate);
  return 0;
}

// Each port once: a link joins two, a plug fits one, the rest get a peer.
int serial_up(Context& ctx, const UpOptions& opts) {
  std::vector<PortPlan> plan;
  std::vector<int> used(static_cast<size_t>(opts.ports), 0);
  auto claim = [&](int port) {
    if (used[static_cast<size_t>(port)]++) {
      fprintf(stderr, "devsim: ttyM%d is named by more than one --link or --loopback\n", port);
      return false;
    }
    return true;
  };
  for (auto [a, b] : opts.links) {
    if (!claim(a) || !claim(b)) return 2;
    plan.push_back({a, FarEnd::link, b});
    plan.push_back({b, FarEnd::link, a});
  }
  for (int p : opts.loopbacks) {
    if (!claim(p)) return 2;
    plan.push_back({p, FarEnd::loopback, -1});
  }
  for (int p = 0; p < opts.ports; ++p)
    if (!used[static_cast<size_t>(p)]) plan.push_back({p, FarEnd::peer, -1});
  return start_serial_daemon(ctx, plan);
}

void serial_down(Context& ctx) { stop_serial_daemon(ctx); }

void serial_status(Context& ctx, FILE* out) {
  State& st = ctx.need_state();
  for (int p = 0; p < kMaxPorts; ++p)
    if (st.serial.port[p].present.load()) show_port(ctx, p, out);
}

int serial_fault(Context& ctx, int unit, int argc, char** argv) {
  PortState& p = ctx.need_state().serial.port[unit];
  if (argc == 1 && !strcmp(argv[0], "clear")) {
    p.fault_mask.store(0);
    return 0;
  }
  for (const Named& f : kFaults) {
    if (strcmp(argv[0], f.name) != 0) continue;
    if (argc != 2) usage_error("usage: devsim fault ttyM<N> %s on|off", f.name);
    if (parse_switch(argv[1], f.name))
      p.fault_mask.fetch_or(f.value);
    else
      p.fault_mask.fetch_and(~f.value);
    return 0;
  }
  return -1;
}

// "fault" itself is the core's command; this entry lists the serial faults in
// the help text.
int fault_listing(Context&, int, char**) { fail("fault is handled by the core command"); }

const Command serial_commands[] = {
    {"port", "N", "show a serial port: settings, modem lines, interface, faults", port_command},
    {"line", "N cts|dsr|ri|dcd on|off [...]", "set status lines the program reads", line_command},
    {"outq", "N BYTES_PER_SECOND|off", "emulate an output queue draining at that rate", outq_command},
    {"fault", "ttyM<N> tcsetattr|tiocmget|tiocmset|fionread|tiocoutq|tcflush|interface on|off",
     "make a serial driver call fail", fault_listing},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const Module serial_module = {
    .name = "serial",
    .commands = serial_commands,
    .up = serial_up,
    .down = serial_down,
    .status = serial_status,
    .fault = serial_fault,
};

}  // namespace devsim::tool
