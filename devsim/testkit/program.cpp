#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace devsim::testkit {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Appends what fd has within ms; false once its output has ended.
bool read_some(int fd, std::string* to, int ms) {
  pollfd p{fd, POLLIN, 0};
  const int n = poll(&p, 1, ms);
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  char buf[65536];
  const ssize_t got = read(fd, buf, sizeof buf);
  if (got < 0) return errno == EINTR;
  if (got == 0) return false;
  to->append(buf, static_cast<size_t>(got));
  return true;
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
}

}  // namespace

Program::Program(const std::vector<std::string>& argv, const std::vector<std::string>* env) {
  std::vector<std::string> a = argv, e = env ? *env : std::vector<std::string>();
  auto ap = pointers(a), ep = pointers(e);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  started_ = posix_spawn(&pid_, ap[0], &fa, nullptr, ap.data(), env ? ep.data() : environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!started_) pid_ = -1;
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

Program::~Program() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

std::optional<std::string> Program::line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string l = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return l;
    }
    if (Clock::now() >= deadline || !read_some(out_, &pending_, ms_until(deadline))) return std::nullopt;
  }
}

bool Program::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  reap(status);
  return false;
}

void Program::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

Program::Result Program::finish(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string err;
  bool out_open = out_ >= 0, err_open = err_ >= 0;
  while ((out_open || err_open) && Clock::now() < deadline) {
    if (out_open) out_open = read_some(out_, &pending_, err_open ? 20 : ms_until(deadline));
    if (err_open) err_open = read_some(err_, &err, out_open ? 20 : ms_until(deadline));
  }
  if ((out_open || err_open) && pid_ > 0) kill(pid_, SIGKILL);
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reap(status);
  }
  const int code = wait_status_ >= 0 && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
  return {code, wait_status_, std::move(pending_), std::move(err)};
}

void Program::reap(int wait_status) {
  wait_status_ = wait_status;
  pid_ = -1;
}

}  // namespace devsim::testkit
