#include "serial_serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace devsim::tool {
namespace {

volatile sig_atomic_t g_stop = 0;

// The daemon's process name, which tells it from a process that took over its
// number. Its executable does not: under qemu-user that is the emulator.
constexpr char kDaemonName[] = "devsim-serial";

struct Pty {
  int master = -1;
  int slave = -1;  // held open so the master never sees a hang-up
  std::string path;
};

// A fresh raw pty pair; false with errno on failure.
bool make_pty(Pty* p) {
  p->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p->master < 0) return false;
  char name[PATH_MAX];
  if (grantpt(p->master) != 0 || unlockpt(p->master) != 0 || ptsname_r(p->master, name, sizeof name) != 0)
    return false;
  p->path = name;
  p->slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p->slave < 0) return false;
  termios tio;
  if (tcgetattr(p->slave, &tio) != 0) return false;
  cfmakeraw(&tio);
  return tcsetattr(p->slave, TCSANOW, &tio) == 0;
}

// Bytes on their way from one master to another (or to itself for a plug).
struct Flow {
  int from;
  int to;
  char buf[4096];
  size_t len = 0;
  size_t off = 0;
};

// Relays until stopped, or until the device is taken down or replaced without
// the daemon being told (a test that ends without "devsim down", say).
void serve(const State& st, std::vector<Flow>& flows) {
  std::vector<pollfd> fds(flows.size());
  while (!g_stop && st.header.magic.load(std::memory_order_acquire) == kStateMagic) {
    for (size_t i = 0; i < flows.size(); ++i) {
      const Flow& f = flows[i];
      fds[i] = f.len ? pollfd{f.to, POLLOUT, 0} : pollfd{f.from, POLLIN, 0};
    }
    int n = poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR) return;
    bool idle = true;
    for (size_t i = 0; n > 0 && i < flows.size(); ++i) {
      Flow& f = flows[i];
      if (!fds[i].revents) continue;
      if (!f.len) {
        ssize_t got = read(f.from, f.buf, sizeof f.buf);
        if (got > 0) {
          f.len = static_cast<size_t>(got);
          f.off = 0;
          idle = false;
        }
      }
      if (f.len) {
        ssize_t put = write(f.to, f.buf + f.off, f.len - f.off);
        if (put > 0) {
          f.off += static_cast<size_t>(put);
          idle = false;
          if (f.off == f.len) f.len = f.off = 0;
        }
      }
    }
    // A hang-up that keeps poll returning must not spin the processor.
    if (n > 0 && idle) usleep(10000);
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

[[noreturn]] void run_daemon(Context& ctx, const std::vector<PortPlan>& plan, int report) {
  setsid();
  prctl(PR_SET_NAME, kDaemonName);
  // Hold nothing of the caller's (a test's pipes, say) beyond the report.
  if (report > 3) close_range(3, static_cast<unsigned>(report) - 1, 0);
  close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
  State& st = ctx.need_state();
  std::vector<Pty> ports(plan.size());
  std::vector<Pty> peers(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    const int port = plan[i].port;
    if (!make_pty(&ports[i])) child_fail(report, "cannot make a pty for ttyM" + std::to_string(port));
    if (ports[i].path.size() >= sizeof st.serial.port[port].tty_path) {
      errno = ENAMETOOLONG;
      child_fail(report, "pty name " + ports[i].path);
    }
    if (plan[i].far == FarEnd::peer) {
      if (!make_pty(&peers[i])) child_fail(report, "cannot make the peer pty of ttyM" + std::to_string(port));
      const std::string link = peer_link_path(ctx, port);
      unlink(link.c_str());
      if (symlink(peers[i].path.c_str(), link.c_str()) != 0) child_fail(report, "cannot create " + link);
    }
  }
  std::vector<Flow> flows;
  flows.reserve(plan.size() * 2);
  auto master_of = [&](int port) {
    for (size_t i = 0; i < plan.size(); ++i)
      if (plan[i].port == port) return ports[i].master;
    return -1;
  };
  for (size_t i = 0; i < plan.size(); ++i) {
    PortState& p = st.serial.port[plan[i].port];
    switch (plan[i].far) {
      case FarEnd::peer:
        flows.push_back({ports[i].master, peers[i].master, {}, 0, 0});
        flows.push_back({peers[i].master, ports[i].master, {}, 0, 0});
        break;
      case FarEnd::link:
        p.link = plan[i].partner + 1;
        flows.push_back({ports[i].master, master_of(plan[i].partner), {}, 0, 0});
        break;
      case FarEnd::loopback:
        p.loopback = 1;
        flows.push_back({ports[i].master, ports[i].master, {}, 0, 0});
        break;
    }
    memcpy(p.tty_path, ports[i].path.c_str(), ports[i].path.size() + 1);
    p.present.store(1, std::memory_order_release);
  }

  const std::string pid_path = serial_pid_path(ctx);
  FILE* pf = fopen(pid_path.c_str(), "w");
  if (!pf) child_fail(report, "cannot write " + pid_path);
  fprintf(pf, "%d\n", static_cast<int>(getpid()));
  fclose(pf);

  struct sigaction sa = {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (devnull > 2) close(devnull);
  }
  write_all(report, "ok\n");
  close(report);

  serve(st, flows);

  for (const PortPlan& pl : plan) st.serial.port[pl.port].present.store(0, std::memory_order_release);
  unlink(pid_path.c_str());
  _exit(0);
}

// The pid of this directory's daemon, if one runs; 0 otherwise.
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
  return strcmp(comm, kDaemonName) == 0 ? pid : 0;
}

}  // namespace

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
