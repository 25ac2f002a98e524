// Peak resident memory of the programs against a minimal C program run the
// same way: portloop streaming on two simulated ports for a second,
// pinpanel.cgi answering one form request on the simulated DIO driver, and
// rxtally counting 64 MiB from a local sender. The device programs and their
// baseline run under the devsim preload (this program's environment); rxtally
// and its baseline run without it, as on a PC.
//
// Usage: bench_footprint MINIMAL PORTLOOP PINPANEL RXTALLY   ("-" skips one)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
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

constexpr int kRounds = 3;

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // extra NAME=VALUE
  bool preload = true;
  int kill_after_ms = -1;  // -1: wait for the program to exit
  bool serve_tcp = false;  // listen first; "{port}" in argv is the port
};

// Peak resident set of one run, in KiB.
long run_once(const Launch& l) {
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
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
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
  if (l.kill_after_ms >= 0) {
    usleep(static_cast<useconds_t>(l.kill_after_ms) * 1000);
    kill(pid, SIGTERM);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) bench::die("wait4: %s", strerror(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) bench::die("cannot run %s", args[0].c_str());
  return ru.ru_maxrss;
}

double median_kib(const Launch& l) {
  std::vector<double> v;
  for (int i = 0; i < kRounds; ++i) v.push_back(static_cast<double>(run_once(l)));
  return bench::median(v);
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

void figure(const char* name, const Launch& piece, const Launch& base) {
  bench::emit({"footprint", std::string("peak RSS, ") + name, median_kib(piece), median_kib(base), "KiB",
               "minimal C program", bench::Goal::ratio_at_most, 1.10});
}

bool given(const char* p) { return p && strcmp(p, "-") != 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) bench::die("usage: bench_footprint MINIMAL PORTLOOP PINPANEL RXTALLY");
  const char* minimal = argv[1];
  bench::SimPorts ports(2);  // also the device for the DIO driver

  if (given(argv[2])) {
    Drainer d;
    d.ports = &ports;
    pthread_create(&d.tid, nullptr, Drainer::main, &d);
    figure("portloop", {{argv[2]}, {}, true, 1000, false}, {{minimal, "wait"}, {}, true, 1000, false});
    d.quit.store(true);
    pthread_join(d.tid, nullptr);
  }
  if (given(argv[3]))
    figure("pinpanel.cgi", {{argv[3]}, {"QUERY_STRING=O1=on&O3=on", "REQUEST_METHOD=GET"}, true, -1, false},
           {{minimal}, {}, true, -1, false});
  if (given(argv[4]))
    figure("rxtally", {{argv[4], "127.0.0.1", "{port}"}, {}, false, -1, true},
           {{minimal}, {}, false, -1, false});
  return 0;
}
