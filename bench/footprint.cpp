// Peak resident memory of the programs against minimal C programs run the
// same way: portloop streaming on two simulated ports for half a second,
// pinpanel.cgi answering one form request on the simulated DIO driver, and
// rxtally counting 64 MiB from a local sender. Each is set against a minimal
// C program doing the same work with the same libc calls (the target), and
// for reference against the smallest C program (which touches fewer of
// libc's shared pages, and those count as resident too). The device programs
// and their baselines run under the devsim preload (this program's
// environment); rxtally and its baselines run without it, as on a PC.
//
// Usage: bench_footprint MINIMAL PORTLOOP PORT_LOOP PINPANEL LCM_CGI RXTALLY POLL_READ
// ("-" skips a program and its baseline)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

constexpr int kRounds = 5;

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // extra NAME=VALUE
  bool preload = true;
  int kill_after_ms = -1;  // -1: wait for the program to exit
  bool serve_tcp = false;  // listen first; "{port}" in argv is the port
};

struct Memory {
  long hwm = -1;   // VmHWM: peak resident set since exec, KiB
  long anon = -1;  // RssAnon at the end: private memory, KiB
};

Memory memory_of(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) bench::die("cannot read %s", path);
  char line[256];
  Memory m;
  while (fgets(line, sizeof line, f)) {
    long v;
    if (sscanf(line, "VmHWM: %ld kB", &v) == 1) m.hwm = v;
    if (sscanf(line, "RssAnon: %ld kB", &v) == 1) m.anon = v;
  }
  fclose(f);
  return m;
}

// The memory of one run. ru_maxrss would not do: the kernel
// folds the pre-exec image (this program's, copied by fork) into it. So the
// program runs traced, and its VmHWM is read when it stops on its way out.
Memory run_once(const Launch& l) {
  int ls = -1;
  std::string port;
  if (l.serve_tcp) {
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
      bench::die("listen: %s", strerror(errno));
    port = std::to_string(ntohs(a.sin_port));
  }
  std::vector<std::string> args = l.argv;
  for (std::string& t : args)
    if (auto at = t.find("{port}"); at != std::string::npos) t.replace(at, 6, port);

  // Everything the child needs is built before the fork: this process has
  // threads, so the child may only make async-signal-safe calls.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (l.preload || strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  env.insert(env.end(), l.env.begin(), l.env.end());
  std::vector<char*> cargv, cenv;
  for (std::string& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (std::string& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // The kernel maps file pages around each fault in aligned windows, so
    // with a random layout the same program's resident set varies by some
    // 10%; a fixed layout makes runs and programs comparable.
    personality(ADDR_NO_RANDOMIZE);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) bench::die("cannot start %s", args[0].c_str());
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  if (l.serve_tcp) {
    pollfd pfd{ls, POLLIN, 0};
    if (poll(&pfd, 1, 10000) == 1) {
      int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      static char chunk[64 * 1024];
      for (int i = 0; s >= 0 && i < 1024; ++i)
        if (send(s, chunk, sizeof chunk, MSG_NOSIGNAL) <= 0) break;
      if (s >= 0) close(s);
    }
    close(ls);
  }
  uint64_t kill_at =
      l.kill_after_ms >= 0 ? bench::now_ns() + static_cast<uint64_t>(l.kill_after_ms) * 1000000u : UINT64_MAX;
  const uint64_t give_up = bench::now_ns() + 30'000'000'000u;
  Memory mem;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      uint64_t now = bench::now_ns();
      if (now >= kill_at) {
        kill(pid, SIGTERM);
        kill_at = UINT64_MAX;
      }
      if (now > give_up) {
        kill(pid, SIGKILL);
        bench::die("%s did not end", args[0].c_str());
      }
      usleep(1000);
      continue;
    }
    if (r != pid) bench::die("waitpid: %s", strerror(errno));
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      mem = memory_of(pid);
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {  // a signal on its way to the program: deliver it
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(WSTOPSIG(status))));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) bench::die("cannot run %s", args[0].c_str());
  if (mem.hwm < 0) bench::die("no peak resident set for %s", args[0].c_str());
  return mem;
}

// Medians over a few runs.
struct Measured {
  double hwm, anon;
};
Measured measure(const Launch& l) {
  std::vector<double> h, a;
  for (int i = 0; i < kRounds; ++i) {
    Memory m = run_once(l);
    h.push_back(static_cast<double>(m.hwm));
    a.push_back(static_cast<double>(m.anon));
  }
  return {bench::median(h), bench::median(a)};
}

// Keeps the peer side of the simulated ports empty while portloop streams.
struct Drainer {
  const bench::SimPorts* ports;
  std::atomic<bool> quit{false};
  pthread_t tid{};
  static void* main(void* arg) {
    auto* d = static_cast<Drainer*>(arg);
    char buf[8192];
    while (!d->quit.load()) {
      pollfd p[2] = {{d->ports->master(0), POLLIN, 0}, {d->ports->master(1), POLLIN, 0}};
      poll(p, 2, 50);
      for (auto& x : p)
        if (x.revents & POLLIN) {
          ssize_t r = read(x.fd, buf, sizeof buf);
          (void)r;
        }
    }
    return nullptr;
  }
};

void figure(const char* name, const Launch& piece, const Launch& bare, const char* bare_name,
            const Launch& minimal) {
  Measured p = measure(piece), b = measure(bare), m = measure(minimal);
  bench::emit({"footprint", std::string("peak RSS, ") + name, p.hwm, b.hwm, "KiB", bare_name,
               bench::Goal::ratio_at_most, 1.10});
  bench::emit({"footprint", std::string("peak RSS, ") + name + " (vs smallest program)", p.hwm, m.hwm, "KiB",
               "printf and exit", bench::Goal::info, 0});
  bench::note("%s: private memory (RssAnon) at exit %.0f KiB; %s %.0f KiB; smallest program %.0f KiB", name,
              p.anon, bare_name, b.anon, m.anon);
}

bool given(const char* p) { return p && strcmp(p, "-") != 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8)
    bench::die("usage: bench_footprint MINIMAL PORTLOOP PORT_LOOP PINPANEL LCM_CGI RXTALLY POLL_READ");
  const char* minimal = argv[1];
  bench::SimPorts ports(2);  // also the device for the DIO driver

  if (given(argv[2])) {
    Drainer d;
    d.ports = &ports;
    pthread_create(&d.tid, nullptr, Drainer::main, &d);
    figure("portloop", {{argv[2]}, {}, true, 500, false}, {{argv[3]}, {}, true, 500, false},
           "C loop: open, set, write/read", {{minimal, "wait"}, {}, true, 500, false});
    d.quit.store(true);
    pthread_join(d.tid, nullptr);
  }
  const std::vector<std::string> cgi_env = {"QUERY_STRING=O1=on&O3=on", "REQUEST_METHOD=GET"};
  if (given(argv[4]))
    figure("pinpanel.cgi", {{argv[4]}, cgi_env, true, -1, false}, {{argv[5]}, cgi_env, true, -1, false},
           "C CGI: open/ioctl/close per point + page", {{minimal}, {}, true, -1, false});
  if (given(argv[6]))
    figure("rxtally", {{argv[6], "127.0.0.1", "{port}"}, {}, false, -1, true},
           {{argv[7], "127.0.0.1", "{port}"}, {}, false, -1, true}, "C loop: poll + read 1024",
           {{minimal}, {}, false, -1, false});
  return 0;
}
