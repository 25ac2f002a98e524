#include "serial_serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "port_line.h"
#include "serial_line.h"

namespace devsim::tool {
namespace {

volatile sig_atomic_t g_stop = 0;

// The daemon's process name, which tells it from a process that took over its
// number. Its executable does not: under qemu-user that is the emulator.
constexpr char kDaemonName[] = "devsim-serial";

// One port's line as the daemon holds it.
struct Line {
  Line(State& st, const PortPlan& p) : plan(p), pty(st, p.port) {}

  PortPlan plan;
  // The port's own pty. Its slave is held open so that its master never
  // sees a hang-up.
  PortLine pty;
  // Its far end's, for FarEnd::peer. Its slave is let go, so that its
  // master shows whether a far-end program holds the pty: POLLHUP while
  // nobody does.
  Pty peer;
  int partner = -1;               // index of the linked line
  uint32_t port_breaks_seen = 0;  // breaks delivered so far, each way
  uint32_t peer_breaks_seen = 0;
  bool far_open = false;          // a program holds the peer, at the last look
  uint32_t peer_opens_seen = 0;   // opens of the peer under the preload, seen so far
  bool carrier = false;           // DCD at the last look
};

// Bytes on their way from one side of a line to another (a line's own port
// side for a loopback plug).
struct Flow {
  size_t from;
  bool from_peer;
  size_t to;
  bool to_peer;
  unsigned char buf[4096];
  size_t len = 0;
  size_t off = 0;
};

int master_of(const std::vector<Line>& lines, size_t i, bool peer) {
  return peer ? lines[i].peer.master : lines[i].pty.master();
}

// The settings of a side's receiver: what its program handed the driver, or
// the pty's own.
bool receiver_settings(const State& st, const Line& l, bool peer, termios* tio) {
  if (!peer) return l.pty.settings(tio);
  if (load_termios(st.serial.port[l.plan.port].peer_tio, tio)) return true;
  // A pty's master reads and sets its slave's settings.
  return tcgetattr(l.peer.master, tio) == 0;
}

// Whether the state file is still the one this daemon was started for: a
// device taken down marks it dead, one brought up anew is another file.
struct StateIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

bool identify(const Context& ctx, StateIdentity* id) {
  struct stat sb;
  if (stat(file_in_dir(ctx, "state").c_str(), &sb) != 0) return false;
  id->dev = sb.st_dev;
  id->ino = sb.st_ino;
  return true;
}

bool still_ours(const Context& ctx, const State& st, const StateIdentity& mine) {
  if (st.header.magic.load(std::memory_order_acquire) != kStateMagic) return false;
  StateIdentity now;
  return identify(ctx, &now) && now.dev == mine.dev && now.ino == mine.ino;
}

// Gives a line a fresh pty: every descriptor on the old one is hung up, and
// what was on its way to or from it is dropped.
void hang_up(std::vector<Line>& lines, size_t i, std::vector<Flow>& flows) {
  if (!lines[i].pty.hang_up()) return;
  for (Flow& f : flows)
    if ((f.from == i && !f.from_peer) || (f.to == i && !f.to_peer)) f.len = f.off = 0;
}

// A break for one side of a line. A peer that nobody holds gets none; the
// flush that BRKINT asks for needs the peer's slave, held just for it.
void break_to(const Line& r, bool peer, const termios& tio) {
  if (!peer) return deliver_break(r.pty.master(), r.pty.slave(), tio);
  if (!r.far_open) return;
  const int slave = open(r.peer.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return;
  deliver_break(r.peer.master, slave, tio);
  close(slave);
}

// Carries each break to the other side of its line.
void deliver_breaks(State& st, std::vector<Line>& lines, size_t i) {
  Line& l = lines[i];
  PortState& p = st.serial.port[l.plan.port];
  termios tio;
  if (const uint32_t n = p.port_breaks.load(std::memory_order_acquire); n != l.port_breaks_seen) {
    l.port_breaks_seen = n;
    const bool to_peer = l.plan.far == FarEnd::peer;
    const size_t to = l.plan.far == FarEnd::link ? static_cast<size_t>(l.partner) : i;
    const Line& r = lines[to];
    if (receiver_settings(st, r, to_peer, &tio)) break_to(r, to_peer, tio);
  }
  if (const uint32_t n = p.peer_breaks.load(std::memory_order_acquire); n != l.peer_breaks_seen) {
    l.peer_breaks_seen = n;
    if (receiver_settings(st, l, false, &tio)) deliver_break(l.pty.master(), l.pty.slave(), tio);
  }
}

// What was on its way to the far end is lost with it, as on a wire: what
// the program sent that the relay has not taken yet, the bytes in the relay,
// and those the peer's pty holds unread (a pty keeps them for its next
// opener). The far end's lines are down already, so output held by CTS
// stays in the driver's buffer for the next far end.
void drop_far_input(std::vector<Line>& lines, size_t i, std::vector<Flow>& flows) {
  tcflush(lines[i].pty.master(), TCIFLUSH);
  for (Flow& f : flows)
    if (f.to == i && f.to_peer) f.len = f.off = 0;
  const int slave = open(lines[i].peer.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return;
  tcflush(slave, TCIFLUSH);
  close(slave);
}

// Whether a program holds the peer: its master reports POLLHUP while nobody
// does, and what the last holder wrote before it let go is still relayed
// first. An open and close under the preload too quick to be seen on the pty
// is told by the preload's count of opens.
bool watch_far_end(State& st, std::vector<Line>& lines, size_t i, std::vector<Flow>& flows) {
  Line& l = lines[i];
  if (l.plan.far != FarEnd::peer) return false;
  PortState& p = st.serial.port[l.plan.port];
  pollfd pfd{l.peer.master, POLLIN, 0};
  if (poll(&pfd, 1, 0) < 0) return false;
  const bool held = !(pfd.revents & POLLHUP);
  const bool pending = (pfd.revents & POLLIN) != 0;
  const uint32_t opens = p.peer_opens.load(std::memory_order_acquire);
  const bool opened_unseen = opens != l.peer_opens_seen;
  l.peer_opens_seen = opens;
  if (!l.far_open && (held || pending || opened_unseen)) {
    // As a tty driver does at open, the far end's DTR and RTS rise; a
    // program under the preload has set its own.
    l.far_open = true;
    p.peer_attached.store(1, std::memory_order_release);
    if (open_descriptors(p.peer_holder) == 0) p.peer_out.store(TIOCM_DTR | TIOCM_RTS, std::memory_order_release);
  }
  if (l.far_open && !held && !pending) {
    // Its last close drops them, and the null-modem cable takes our DCD,
    // DSR and CTS down with them. The tty layer hangs the line up for that
    // only while the program's settings have CLOCAL clear.
    l.far_open = false;
    p.peer_attached.store(0, std::memory_order_release);
    p.peer_out.store(0, std::memory_order_release);
    p.peer_in_break.store(0, std::memory_order_release);
    if (l.pty.carrier_hangs_up()) p.hangup_request.fetch_add(1, std::memory_order_acq_rel);
    drop_far_input(lines, i, flows);
    return true;
  }
  return false;
}

// DCD falling for any other cause (the far end's program dropping DTR, a
// link's partner closing with HUPCL, `devsim line N dcd off`) hangs the line
// up the same way, while a program holds it with CLOCAL clear.
void watch_carrier(State& st, Line& l, bool far_end_went) {
  PortState& p = st.serial.port[l.plan.port];
  const bool dcd = (modem_word(st.serial, l.plan.port) & TIOCM_CAR) != 0;
  if (l.carrier && !dcd && !far_end_went && open_descriptors(p) > 0 && l.pty.carrier_hangs_up())
    p.hangup_request.fetch_add(1, std::memory_order_acq_rel);
  l.carrier = dcd;
}

// Moves what each flow can carry; true if anything moved.
bool relay(State& st, std::vector<Line>& lines, std::vector<Flow>& flows, const std::vector<pollfd>& fds) {
  bool moved = false;
  for (size_t i = 0; i < flows.size(); ++i) {
    Flow& f = flows[i];
    if (!fds[i].revents) continue;
    if (!f.len) {
      ssize_t got = read(master_of(lines, f.from, f.from_peer), f.buf, sizeof f.buf);
      if (got > 0) {
        f.len = static_cast<size_t>(got);
        f.off = 0;
        moved = true;
      }
    }
    if (f.len && f.to_peer && !lines[f.to].far_open) {
      // Nobody at the far end, as far as the last look saw; one that has
      // just come gets what follows its open.
      watch_far_end(st, lines, f.to, flows);
      if (!lines[f.to].far_open) {
        f.len = f.off = 0;
        moved = true;
        continue;
      }
    }
    if (f.len) {
      termios tio;
      const bool known = receiver_settings(st, lines[f.to], f.to_peer, &tio);
      long put = write_received(master_of(lines, f.to, f.to_peer), known ? &tio : nullptr, f.buf + f.off,
                                f.len - f.off);
      if (put > 0) {
        f.off += static_cast<size_t>(put);
        moved = true;
        if (f.off == f.len) f.len = f.off = 0;
      }
    }
  }
  return moved;
}

// The descriptor a flow waits on, or -1 for a peer that nobody holds: its
// master would report POLLHUP at once, for ever.
int poll_target(const std::vector<Line>& lines, const Flow& f) {
  const size_t i = f.len ? f.to : f.from;
  const bool peer = f.len ? f.to_peer : f.from_peer;
  if (peer && !lines[i].far_open) return -1;
  return master_of(lines, i, peer);
}

// Output that the line may carry now; output held by CTS waits for a change
// of the lines, which the idle step sees soon enough.
bool output_waiting(const State& st, const std::vector<Line>& lines) {
  for (const Line& l : lines)
    if (st.serial.port[l.plan.port].tx.count.load(std::memory_order_acquire) > 0 && !tx_held(st.serial, l.plan.port))
      return true;
  return false;
}

// Relays until stopped, or until the device is taken down or replaced without
// the daemon being told (a test that ends without "devsim down", say).
void serve(const Context& ctx, State& st, std::vector<Line>& lines, std::vector<Flow>& flows) {
  StateIdentity mine;
  if (!identify(ctx, &mine)) return;
  std::vector<pollfd> fds(flows.size());
  uint64_t next_look = 0;
  while (!g_stop) {
    const uint64_t now = monotonic_ns();
    if (now >= next_look) {
      if (!still_ours(ctx, st, mine)) return;
      next_look = now + 200000000u;
    }
    // Every step: an open of the peer shows on no descriptor that poll waits on.
    for (size_t i = 0; i < lines.size(); ++i) watch_carrier(st, lines[i], watch_far_end(st, lines, i, flows));
    for (size_t i = 0; i < flows.size(); ++i) {
      const Flow& f = flows[i];
      fds[i] = pollfd{poll_target(lines, f), static_cast<short>(f.len ? POLLOUT : POLLIN), 0};
    }
    // Short steps while output waits for its line, so that pacing is smooth.
    int n = poll(fds.data(), fds.size(), output_waiting(st, lines) ? 1 : 10);
    if (n < 0 && errno != EINTR) return;
    const bool moved = n > 0 && relay(st, lines, flows, fds);
    for (size_t i = 0; i < lines.size(); ++i) {
      PortState& p = st.serial.port[lines[i].plan.port];
      tx_pump(st.serial, lines[i].plan.port, lines[i].pty.slave(), monotonic_ns());
      deliver_breaks(st, lines, i);
      if (const uint32_t want = p.hangup_request.load(std::memory_order_acquire);
          want != p.hangup_done.load(std::memory_order_acquire)) {
        hang_up(lines, i, flows);
        p.hangup_done.store(want, std::memory_order_release);
        // The hang-up drops our own lines, which a loopback plug feeds back.
        lines[i].carrier = (modem_word(st.serial, lines[i].plan.port) & TIOCM_CAR) != 0;
      }
    }
    // A hang-up that keeps poll returning must not spin the processor.
    if (n > 0 && !moved) usleep(10000);
  }
}

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) off += static_cast<size_t>(n);
  }
}

[[noreturn]] void child_fail(int report, const std::string& what) {
  write_all(report, what + ": " + strerror(errno) + "\n");
  _exit(1);
}

// Leaves the caller's session and holds nothing of its (a test's pipes,
// say) beyond the report pipe.
void detach(int report) {
  setsid();
  prctl(PR_SET_NAME, kDaemonName);
  if (report > 3) close_range(3, static_cast<unsigned>(report) - 1, 0);
  close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
}

// A pty for every planned port, and for each peer its far end's pty, named
// by a symlink in the state directory.
std::vector<Line> open_lines(const Context& ctx, State& st, const std::vector<PortPlan>& plan, int report) {
  std::vector<Line> lines;
  lines.reserve(plan.size());
  for (const PortPlan& pp : plan) {
    Line& l = lines.emplace_back(st, pp);
    const int port = pp.port;
    if (!l.pty.start()) child_fail(report, "cannot make a pty for ttyM" + std::to_string(port));
    if (pp.far != FarEnd::peer) continue;
    if (!l.peer.open()) child_fail(report, "cannot make the peer pty of ttyM" + std::to_string(port));
    close(l.peer.slave);
    l.peer.slave = -1;
    const std::string link = peer_link_path(ctx, port);
    unlink(link.c_str());
    if (symlink(l.peer.path.c_str(), link.c_str()) != 0) child_fail(report, "cannot create " + link);
  }
  for (Line& l : lines)
    for (size_t j = 0; j < lines.size(); ++j)
      if (l.plan.far == FarEnd::link && lines[j].plan.port == l.plan.partner) l.partner = static_cast<int>(j);
  return lines;
}

// What each line carries: a peer both ways, a link to its partner, a plug
// back to itself.
std::vector<Flow> plan_flows(const std::vector<Line>& lines) {
  std::vector<Flow> flows;
  flows.reserve(lines.size() * 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    switch (lines[i].plan.far) {
      case FarEnd::peer:
        flows.push_back({i, false, i, true, {}, 0, 0});
        flows.push_back({i, true, i, false, {}, 0, 0});
        break;
      case FarEnd::link:
        flows.push_back({i, false, static_cast<size_t>(lines[i].partner), false, {}, 0, 0});
        break;
      case FarEnd::loopback:
        flows.push_back({i, false, i, false, {}, 0, 0});
        break;
    }
  }
  return flows;
}

// Makes the ports usable: each gets its pty and its far end in the state.
void publish(State& st, std::vector<Line>& lines) {
  for (Line& l : lines) {
    PortState& p = st.serial.port[l.plan.port];
    if (l.plan.far == FarEnd::link) p.link = l.plan.partner + 1;
    if (l.plan.far == FarEnd::loopback) p.loopback = 1;
    l.pty.publish();
  }
  st.serial.daemon_pid.store(static_cast<int32_t>(getpid()), std::memory_order_release);
}

void write_pid_file(const std::string& pid_path, int report) {
  FILE* pf = fopen(pid_path.c_str(), "w");
  if (!pf) child_fail(report, "cannot write " + pid_path);
  fprintf(pf, "%d\n", static_cast<int>(getpid()));
  fclose(pf);
}

void handle_signals() {
  struct sigaction sa = {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

void quiet_stdio() {
  int devnull = open("/dev/null", O_RDWR);
  if (devnull < 0) return;
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  if (devnull > 2) close(devnull);
}

// The ports stop existing with their daemon.
void withdraw(State& st, std::vector<Line>& lines, const std::string& pid_path) {
  for (Line& l : lines) l.pty.withdraw();
  st.serial.daemon_pid.store(0, std::memory_order_release);
  unlink(pid_path.c_str());
}

[[noreturn]] void run_daemon(Context& ctx, const std::vector<PortPlan>& plan, int report) {
  detach(report);
  State& st = ctx.need_state();
  std::vector<Line> lines = open_lines(ctx, st, plan, report);
  std::vector<Flow> flows = plan_flows(lines);
  publish(st, lines);
  const std::string pid_path = serial_pid_path(ctx);
  write_pid_file(pid_path, report);
  handle_signals();
  quiet_stdio();
  write_all(report, "ok\n");
  close(report);

  serve(ctx, st, lines, flows);

  withdraw(st, lines, pid_path);
  _exit(0);
}

}  // namespace

pid_t running_daemon(const Context& ctx) {
  FILE* f = fopen(serial_pid_path(ctx).c_str(), "r");
  if (!f) return 0;
  int pid = 0;
  int got = fscanf(f, "%d", &pid);
  fclose(f);
  if (got != 1 || pid <= 1) return 0;
  // Only the daemon counts: the number may have been reused since.
  char comm[32] = {};
  const std::string proc = "/proc/" + std::to_string(pid) + "/comm";
  FILE* c = fopen(proc.c_str(), "r");
  if (!c) return 0;
  const bool named = fgets(comm, sizeof comm, c) != nullptr;
  fclose(c);
  if (!named) return 0;
  comm[strcspn(comm, "\n")] = '\0';
  if (strcmp(comm, kDaemonName) != 0) return 0;
  // A daemon that was killed and not reaped yet serves nothing.
  char state = '?';
  if (FILE* s = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    if (fscanf(s, "%*d (%*[^)]) %c", &state) != 1) state = '?';
    fclose(s);
  }
  return state == 'Z' || state == 'X' ? 0 : pid;
}

std::string peer_link_path(const Context& ctx, int port) {
  return file_in_dir(ctx, ("ttyM" + std::to_string(port) + ".peer").c_str());
}

std::string serial_pid_path(const Context& ctx) { return file_in_dir(ctx, "serial.pid"); }

int start_serial_daemon(Context& ctx, const std::vector<PortPlan>& plan) {
  if (plan.empty()) return 0;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    fprintf(stderr, "devsim: cannot start the serial daemon: %s\n", strerror(errno));
    return 1;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "devsim: cannot start the serial daemon: %s\n", strerror(errno));
    close(report[0]);
    close(report[1]);
    return 1;
  }
  if (pid == 0) {
    close(report[0]);
    run_daemon(ctx, plan, report[1]);
  }
  close(report[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      answer.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(report[0]);
  if (answer == "ok\n") return 0;
  waitpid(pid, nullptr, 0);
  fprintf(stderr, "devsim: serial ports: %s", answer.empty() ? "the daemon died\n" : answer.c_str());
  return 1;
}

void stop_serial_daemon(Context& ctx) {
  const std::string pid_path = serial_pid_path(ctx);
  if (pid_t pid = running_daemon(ctx)) {
    kill(pid, SIGTERM);
    // The daemon removes its pid file as it ends.
    for (int i = 0; i < 300 && access(pid_path.c_str(), F_OK) == 0; ++i) usleep(10000);
  }
  unlink(pid_path.c_str());
  for (int p = 0; p < kMaxPorts; ++p) unlink(peer_link_path(ctx, p).c_str());
}

}  // namespace devsim::tool
