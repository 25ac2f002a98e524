#include "child_process.h"

#include <cstdio>
#include <cstring>

namespace devsim::testkit {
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
    fprintf(stderr, "testkit: %s is not set; run the test through ctest\n", name);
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
    fprintf(stderr, "testkit: cannot start %s: %s\n", ap[0], strerror(rc));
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

}  // namespace devsim::testkit
