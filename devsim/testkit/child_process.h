// Programs under test as child processes.
//
// ChildProcess: a long-running program whose stdout comes back through a
// pipe, read line by line with deadlines; stderr is left to the test's own
// (so sanitizer reports land in the test log). The destructor kills and
// reaps a child that is still running.
//
// run(): a program run to its end with its stdout and stderr captured.
// spawn(): a program started in the background (a server), reaped by the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace devsim::testkit {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ChildProcess {
 public:
  // Starts argv[0] with the given argument vector (argv[0] included),
  // through $FIELDKIT_EMULATOR when that is set (cross builds).
  // started() tells whether it worked.
  explicit ChildProcess(std::vector<std::string> argv) {
    if (const char* emu = getenv("FIELDKIT_EMULATOR"); emu && *emu) argv.insert(argv.begin(), emu);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = p[0];
  }
  ~ChildProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next whole line, '\n' included; nothing if none came within timeout
  // or the output ended first.
  std::optional<std::string> line(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Everything up to the end of the output (or to the deadline).
  std::string rest(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string all;
    all.swap(buf_);
    return all;
  }

  // Exit status (0..255), 128+signal when killed, or nothing if still
  // running at the deadline.
  std::optional<int> wait(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (running()) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (r < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return status_;
  }

  // Sends sig, then SIGKILL if the child has not gone after grace.
  std::optional<int> stop(int sig = SIGTERM, milliseconds grace = milliseconds(3000)) {
    if (running()) kill(pid_, sig);
    auto st = wait(grace);
    if (!st && running()) {
      kill(pid_, SIGKILL);
      st = wait(milliseconds(10000));
    }
    return st;
  }

 private:
  bool running() const { return pid_ > 0 && !status_; }

  // Reads what is there; false at the end of output or past the deadline.
  bool fill(Clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd pfd{out_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) return Clock::now() < deadline;
    if (r <= 0) return false;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// What a program run to its end gave.
struct Output {
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr (sanitizer reports land here)
  int status;       // as waitpid gives it
};

// Runs argv (argv[0] a path) to its end with exactly this environment and
// stdin from /dev/null. Aborts the test program when it cannot be started.
Output run(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Starts argv with this environment and stdin from /dev/null; -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The value of an environment variable that ctest sets for the test; aborts
// with a message naming it when it is missing or empty.
std::string env_or_die(const char* name);

// What a program on the simulated device needs in its environment, taken
// from this test's: the preload, the device directory, the sanitizer
// options, PATH and the cross emulator.
std::vector<std::string> sim_environment();

}  // namespace devsim::testkit
