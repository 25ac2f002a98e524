#include "child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pinpanel_test {
namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is there; false at end of file.
bool drain(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  return n > 0 || (n < 0 && errno == EINTR);
}

}  // namespace

std::string env_or_die(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) {
    fprintf(stderr, "%s is not set; run the test through ctest\n", name);
    abort();
  }
  return v;
}

std::vector<std::string> sim_environment() {
  std::vector<std::string> env;
  for (const char* name :
       {"LD_PRELOAD", "DEVSIM_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH", "FIELDKIT_EMULATOR"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> a = argv, e = env;
  auto ap = pointers(a), ep = pointers(e);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, ap[0], &fa, nullptr, ap.data(), ep.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  return pid;
}

Output run_cgi(const std::vector<std::string>& args, const std::optional<std::string>& query) {
  std::vector<std::string> argv{env_or_die("PINPANEL_CGI")};
  argv.insert(argv.end(), args.begin(), args.end());
  // Cross builds run the program under the emulator.
  if (const char* emu = getenv("FIELDKIT_EMULATOR"); emu && *emu) argv.insert(argv.begin(), emu);
  std::vector<std::string> env = sim_environment();
  if (query) env.push_back("QUERY_STRING=" + *query);
  return run(argv, env);
}

Output run(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in) {
  std::vector<std::string> argv = argv_in, env = env_in;
  auto ap = pointers(argv), ep = pointers(env);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, ap[0], &fa, nullptr, ap.data(), ep.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s: %s\n", ap[0], strerror(rc));
    abort();
  }
  Output res{{}, {}, -1};
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!drain(f.fd, f.fd == out[0] ? res.out : res.err)) {
        close(f.fd);
        f.fd = -1;
        --open_fds;
      }
    }
  }
  while (waitpid(pid, &res.status, 0) < 0 && errno == EINTR) {
  }
  return res;
}

std::array<bool, 8> points(const std::vector<int>& on) {
  std::array<bool, 8> a{};
  for (int n : on) a.at(static_cast<size_t>(n - 1)) = true;
  return a;
}

std::array<int, 8> levels(const std::vector<int>& on) {
  std::array<int, 8> a{};
  for (int n : on) a.at(static_cast<size_t>(n - 1)) = 1;
  return a;
}

std::string page(const Page& p) {
  std::string s = "Content-Type:text/html;charset=iso-8859-1\r\n\n";
  s += "<TITLE>DIO results</TITLE>\n<H3>DIO results</H3>\n";
  for (int i = 0; i < p.parses; ++i) s += "Set DO..<BR>\n";
  s += "<table><tr>";
  for (size_t i = 0; i < 8; ++i) s += "<td>DI" + std::to_string(i + 1) + " = " + std::to_string(p.di[i]) + "</td>";
  s += "</tr><BR><tr>\n";
  for (size_t i = 0; i < 8; ++i)
    s += "<td>DO" + std::to_string(i + 1) + " = " + std::to_string(p.dout[i]) + "</td>";
  s += "</tr></table><br>\n<FORM action=pinpanel.cgi method=get>";
  for (size_t i = 0; i < 8; ++i) {
    std::string n = std::to_string(i + 1);
    s += "<input type=checkbox name=O" + n + (p.checked[i] ? " checked" : "") + ">DO" + n + " ";
  }
  s += "<br><input type=submit name=Submit<br>\n</FORM>";
  return s;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    abort();
  close(fd);
  return ntohs(a.sin_port);
}

std::optional<std::string> http_get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{30, 0};  // a CGI under a sanitizer on a loaded machine is slow, never this slow
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0) return std::nullopt;
  return resp;
}

}  // namespace pinpanel_test
