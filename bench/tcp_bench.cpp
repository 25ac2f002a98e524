// rxtally against bare receive loops on 127.0.0.1. This program is the fast
// local sender: for each receiver it listens on an ephemeral port, starts the
// receiver on it, sends a fixed amount as fast as TCP takes it, closes, and
// times from the accept to the receiver's exit (it exits at end of stream).
// Receivers take turns in every round, so all see the same machine load.
//
// The target baseline waits as rxtally does (poll, 1 s); the loop with the
// select wait of the original design, plain blocking reads and socat are
// shown for reference.
//
// Usage: bench_tcp [--mib N] [--rounds N] RXTALLY POLL_READ SELECT_READ READ_LOOP
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

struct Receiver {
  std::string name;
  std::vector<std::string> argv;  // "{port}" is replaced by the port
  std::vector<double> mib_s;
};

double run_once(const Receiver& rx, size_t bytes) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    bench::die("listen: %s", strerror(errno));
  std::string port = std::to_string(ntohs(a.sin_port));

  std::vector<std::string> args;
  for (const std::string& s : rx.argv) {
    std::string t = s;
    if (auto at = t.find("{port}"); at != std::string::npos) t.replace(at, 6, port);
    args.push_back(t);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> cargv;
    for (std::string& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  pollfd pfd{ls, POLLIN, 0};
  if (poll(&pfd, 1, 10000) != 1) {
    kill(pid, SIGKILL);
    bench::die("%s never connected", rx.name.c_str());
  }
  int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  close(ls);
  if (s < 0) bench::die("accept: %s", strerror(errno));

  static char chunk[256 * 1024];
  uint64_t t0 = bench::now_ns();
  size_t left = bytes;
  while (left > 0) {
    ssize_t w = send(s, chunk, std::min(left, sizeof chunk), MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      bench::die("%s: send failed: %s", rx.name.c_str(), strerror(errno));
    }
    left -= static_cast<size_t>(w);
  }
  close(s);
  int status = 0;
  waitpid(pid, &status, 0);
  uint64_t t1 = bench::now_ns();
  if (!WIFEXITED(status)) bench::die("%s did not exit normally", rx.name.c_str());
  return static_cast<double>(bytes) / (1 << 20) / (static_cast<double>(t1 - t0) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int rounds = 5;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (!strcmp(argv[i], "--mib")) mib = static_cast<size_t>(atol(argv[i + 1]));
    else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    else bench::die("unknown option %s", argv[i]);
  }
  if (argc - i != 4 || mib == 0 || rounds < 1)
    bench::die("usage: bench_tcp [--mib N] [--rounds N] RXTALLY POLL_READ SELECT_READ READ_LOOP");
  signal(SIGPIPE, SIG_IGN);

  std::vector<Receiver> rx = {
      {"rxtally", {argv[i], "127.0.0.1", "{port}"}, {}},
      {"poll+read 1024", {argv[i + 1], "127.0.0.1", "{port}"}, {}},
      {"select+read 1024", {argv[i + 2], "127.0.0.1", "{port}"}, {}},
      {"read 1024", {argv[i + 3], "127.0.0.1", "{port}"}, {}},
      {"socat", {"socat", "-u", "TCP4:127.0.0.1:{port}", "OPEN:/dev/null"}, {}},
  };
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < rx.size(); ++k) {
      Receiver& x = rx[(k + static_cast<size_t>(r)) % rx.size()];
      x.mib_s.push_back(run_once(x, mib << 20));
    }

  // Ratios of the same round's runs, then their median.
  auto paired = [&](size_t k) {
    std::vector<double> r;
    for (size_t j = 0; j < rx[0].mib_s.size(); ++j) r.push_back(rx[0].mib_s[j] / rx[k].mib_s[j]);
    return bench::median(r);
  };
  double fk = bench::median(rx[0].mib_s);
  bench::emit({"rxtally", "rxtally receive rate", fk, bench::median(rx[1].mib_s), "MiB/s",
               "C loop: poll 1 s + read 1024", bench::Goal::ratio_at_least, 0.95, paired(1)});
  bench::emit({"rxtally", "rxtally receive rate (vs a select wait)", fk, bench::median(rx[2].mib_s), "MiB/s",
               "C loop: select 1 s + read 1024", bench::Goal::info, 0, paired(2)});
  bench::emit({"rxtally", "rxtally receive rate (vs plain reads)", fk, bench::median(rx[3].mib_s), "MiB/s",
               "C loop: blocking read 1024", bench::Goal::info, 0, paired(3)});
  bench::emit({"rxtally", "rxtally receive rate (vs socat)", fk, bench::median(rx[4].mib_s), "MiB/s",
               "socat to /dev/null", bench::Goal::info, 0, paired(4)});
  return 0;
}
