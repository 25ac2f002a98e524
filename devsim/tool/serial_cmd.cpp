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

// Ties a word of the command line or the output to a termios or modem constant.
struct Named {
  const char* name;
  uint32_t value;
};

constexpr std::array<Named, 4> kStatusLines = {{
    {"cts", TIOCM_CTS},
    {"dsr", TIOCM_DSR},
    {"ri", TIOCM_RNG},
    {"dcd", TIOCM_CAR},
}};

// The B constants are codes, not rates (on Linux B9600 is not 9600), so printing a speed takes a
// lookup.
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
  // Each prefix is cut on its own: "/dev/ttyM3" becomes "ttyM3", then "3". The limit of kMaxPorts
  // - 1 lets callers use the result as an index into the port array.
  if (!strncmp(text, "/dev/", 5)) text += 5;
  if (!strncmp(text, "ttyM", 4)) text += 4;
  return static_cast<int>(parse_long(text, 0, kMaxPorts - 1, "the port number"));
}

// A number within range may still be a port this device was not brought up with, so commands that
// change a port go through here.
PortState& present_port(Context& ctx, int port) {
  PortState& p = ctx.need_state().serial.port[port];
  if (!p.present.load()) fail("ttyM%d is not a port of this device", port);
  return p;
}

// Gives the usual short form first, such as "9600 8N1, flow none", then the raw flag words for
// what it does not cover.
std::string describe_settings(const termios& tio) {
  const tcflag_t c = tio.c_cflag;
  // Stays "?" when the speed bits match no entry of kSpeeds.
  std::string speed = "?";
  for (const Named& s : kSpeeds)
    if ((c & CBAUD) == s.value) speed = s.name;
  // PARENB decides whether there is parity at all. With CMSPAR the bit is fixed, PARODD choosing
  // mark over space; without it PARODD chooses odd over even.
  const char* parity = !(c & PARENB) ? "N" : (c & CMSPAR) ? ((c & PARODD) ? "M" : "S") : ((c & PARODD) ? "O" : "E");
  // CSIZE is a field of several bits, so it is masked and compared; testing a CS constant as a
  // single flag would confuse the sizes.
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
  // link holds the other port's number plus one, so that 0 can mean no link: 3 stands for ttyM2.
  if (int l = p.link.load()) return "null-modem link to ttyM" + std::to_string(l - 1);
  // The port number is worked out from the element's address, so p must be a reference into the
  // device's own port array, never a copy.
  std::string peer = peer_link_path(ctx, static_cast<int>(&p - &ctx.state->serial.port[0]));
  if (access(peer.c_str(), F_OK) == 0) return "peer " + peer;
  return "held by a test";
}

// Does not check that the port is present; port_command and serial_status do that before calling.
void show_port(Context& ctx, int port, FILE* out) {
  State& st = ctx.need_state();
  PortState& p = st.serial.port[port];
  const int now = open_descriptors(p);
  fprintf(out, "ttyM%d: pty %s, %s, %d descriptor%s open, opened %u time%s\n", port, p.tty_path,
          far_end(ctx, p).c_str(), now, now == 1 ? "" : "s", p.opens.load(), p.opens.load() == 1 ? "" : "s");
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
  // The far end's DTR and RTS are shown only while some program has the peer open.
  if (const int far = open_descriptors(p.peer_holder); far > 0) {
    const int w = peer_modem_word(st.serial, port);
    fprintf(out, "  far end: a program holds the peer (%d descriptor%s); its DTR %s, RTS %s\n", far,
            far == 1 ? "" : "s", onoff(w & TIOCM_DTR), onoff(w & TIOCM_RTS));
  }
  const int max = p.max_baud.load();
  fprintf(out, "  line: %s, %s, %d bytes waiting to be sent\n", p.pace.load() ? "paced at its rate" : "not paced",
          max > 0 ? ("speeds up to " + std::to_string(max)).c_str() : "every speed", p.tx.count.load());
  // Stored plus one like link: 0 means none was accepted yet, and 1 means interface 0.
  const int code = p.iface_code.load() - 1;
  if (code >= 0)
    fprintf(out, "  interface: %d (%u requests)\n", code, p.iface_count.load());
  else
    fprintf(out, "  interface: none accepted (%u requests)\n", p.iface_count.load());
  if (int rate = p.drain_rate.load(); rate > 0) {
    // queued_locked needs the queue's lock held. outq_command takes the same lock to reset the
    // count and the rate, so the count is not read in the middle of that; the lock goes at the end
    // of this block.
    OutqLock lock(p);
    fprintf(out, "  output queue: draining at %d bytes/s, %lld queued\n", rate,
            static_cast<long long>(queued_locked(p, rate, monotonic_ns())));
  } else {
    fprintf(out, "  output queue: not emulated (reads 0)\n");
  }
  FaultView view;
  const std::string node = "ttyM" + std::to_string(port);
  // A fault view that cannot be had is shown as "none", the same as an empty one.
  const std::string faults = fault_view(st, node.c_str(), &view) == 0 ? fault_summary(view) : "";
  fprintf(out, "  faults: %s\n", faults.empty() ? "none" : faults.c_str());
}

// Asks the daemon to hang the port's line up and waits until it has.
int hang_up_port(Context& ctx, int port) {
  PortState& p = present_port(ctx, port);
  // Without a daemon nobody would answer the request, and the loop below would wait its full time
  // for nothing.
  if (!running_daemon(ctx)) fail("ttyM%d: no serial daemon runs for this device", port);
  // Requests are numbered: fetch_add returns the old count, so with 4 made before, this one is
  // number 5 and is done when hangup_done reads 5.
  const uint32_t want = p.hangup_request.fetch_add(1) + 1;
  // 500 rounds of 10 ms, so it gives up after about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    if (p.hangup_done.load() == want) return 0;
    usleep(10000);
  }
  fail("ttyM%d: the serial daemon did not hang the line up", port);
}

int port_command(Context& ctx, int argc, char** argv) {
  if (argc < 2) usage_error("usage: devsim port N [hangup | pace on|off | max-baud BAUD|off]");
  const int port = parse_port(argv[1]);
  if (argc == 2) {
    // Called for its check alone; it fails for a port that is not there.
    present_port(ctx, port);
    show_port(ctx, port, stdout);
    return 0;
  }
  const char* what = argv[2];
  if (!strcmp(what, "hangup") && argc == 3) return hang_up_port(ctx, port);
  if (!strcmp(what, "pace") && argc == 4) {
    // The word is parsed before the port is looked up, so a bad one changes nothing.
    const bool on = parse_switch(argv[3], "pace");
    present_port(ctx, port).pace.store(on ? 1 : 0);
    return 0;
  }
  if (!strcmp(what, "max-baud") && argc == 4) {
    // 0 stands for no limit, which show_port prints as "every speed"; a given limit has to be from
    // 50 to 4000000.
    const int max = !strcmp(argv[3], "off") ? 0 : static_cast<int>(parse_long(argv[3], 50, 4000000, "max-baud"));
    present_port(ctx, port).max_baud.store(max);
    return 0;
  }
  // Reached for an unknown word and also for a known one with the wrong number of arguments.
  usage_error("usage: devsim port N [hangup | pace on|off | max-baud BAUD|off]");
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
    // Setting a bit in one mask takes it out of the other, so the two never overlap and the last
    // mention wins: "cts on cts off" leaves CTS off.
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
  // All lines change in one atomic step. When another process changed the word meanwhile, the
  // exchange puts the fresh value in old and the new word is computed again, so lines not named
  // here keep their latest state.
  while (!p.modem_in.compare_exchange_weak(old, (old & ~clear) | set)) {
  }
  return 0;
}

int outq_command(Context& ctx, int argc, char** argv) {
  if (argc != 3) usage_error("usage: devsim outq N BYTES_PER_SECOND|off");
  const int port = parse_port(argv[1]);
  // "off" and 0 mean the same: the queue is no longer emulated, and show_port says so.
  const int rate = !strcmp(argv[2], "off") ? 0 : static_cast<int>(parse_long(argv[2], 0, 100000000, "the rate"));
  PortState& p = present_port(ctx, port);
  // The count and the rate change under one lock, so whoever else takes it never finds old bytes
  // with the new rate.
  OutqLock lock(p);
  p.outq_bytes = 0;
  p.drain_rate.store(rate);
  return 0;
}

// Each port once: a link joins two, a plug fits one, the rest get a peer.
int serial_up(Context& ctx, const UpOptions& opts) {
  std::vector<PortPlan> plan;
  // Indexed by port number without a check, so the links and loopbacks in opts must name ports
  // below opts.ports.
  std::vector<int> used(static_cast<size_t>(opts.ports), 0);
  auto claim = [&](int port) {
    // The increment marks the port while the test sees the old count: the first claim finds 0 and
    // passes, the second finds 1 and is refused.
    if (used[static_cast<size_t>(port)]++) {
      fprintf(stderr, "devsim: ttyM%d is named by more than one --link or --loopback\n", port);
      return false;
    }
    return true;
  };
  for (auto [a, b] : opts.links) {
    // A port linked to itself fails here too, since its second claim finds it taken.
    if (!claim(a) || !claim(b)) return 2;
    // Each end gets an entry of its own naming the other, so a link of 0 and 1 adds two.
    plan.push_back({a, FarEnd::link, b});
    plan.push_back({b, FarEnd::link, a});
  }
  for (int p : opts.loopbacks) {
    if (!claim(p)) return 2;
    plan.push_back({p, FarEnd::loopback, -1});
  }
  for (int p = 0; p < opts.ports; ++p)
    if (!used[static_cast<size_t>(p)]) plan.push_back({p, FarEnd::peer, -1});
  // Pace and speed limit are stored before the daemon starts, so they hold from its first moment
  // on.
  State& st = ctx.need_state();
  for (int p = 0; p < opts.ports; ++p) {
    st.serial.port[p].pace.store(opts.pace ? 1 : 0);
    st.serial.port[p].max_baud.store(opts.max_baud);
  }
  return start_serial_daemon(ctx, plan);
}

void serial_down(Context& ctx) { stop_serial_daemon(ctx); }

void serial_status(Context& ctx, FILE* out) {
  State& st = ctx.need_state();
  // A recorded pid with no running daemon means that it ended without "down"; a device that never
  // had one gives no such line.
  if (const int pid = st.serial.daemon_pid.load(); pid > 0 && !running_daemon(ctx))
    fprintf(out, "serial: the line daemon (pid %d) is not running: the ports carry nothing; run 'devsim up' again\n",
            pid);
  // Goes over every slot the state has room for, since the ports in use are known only by their
  // present flag.
  for (int p = 0; p < kMaxPorts; ++p)
    if (st.serial.port[p].present.load()) show_port(ctx, p, out);
}

// The rows named "port" share one function, which tells the forms apart by its own arguments; the
// extra rows give each form its usage and help line. A null name ends the table.
const Command serial_commands[] = {
    {"port", "N", "show a serial port: settings, modem lines, interface, faults", port_command},
    {"port", "N hangup", "hang the port's line up, as the far end going away does", port_command},
    {"port", "N pace on|off", "let output leave at the line's character rate", port_command},
    {"port", "N max-baud BAUD|off", "keep the old speed for requests above BAUD, as a UART does", port_command},
    {"line", "N cts|dsr|ri|dcd on|off [...]", "set status lines the program reads", line_command},
    {"outq", "N BYTES_PER_SECOND|off", "emulate an output queue draining at that rate", outq_command},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Unlike a module of commands alone, this one takes part when a device goes up or down and when
// its status is shown.
const Module serial_module = {
    .name = "serial",
    .commands = serial_commands,
    .up = serial_up,
    .down = serial_down,
    .status = serial_status,
    .fault = nullptr,
};

}  // namespace devsim::tool
