/*
 * Starts a child with redirected standard streams, reads its output against deadlines and keeps
 * its exit status. The constructor starts it and keeps the read ends of the pipes; line(), rest()
 * and finish() all draw stdout through pending_, so what one hands out the others no longer see.
 * running() and finish() record the exit through reap(), and wait() and stop() build on running().
 * The free functions at the end prepare command lines and environments.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace devsim::testkit {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into strings, which must outlive it and stay unchanged; the closing null is
// what exec expects.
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
  // An interrupted or timed-out poll counts as still open, so true does not mean that bytes
  // arrived.
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  char buf[65536];
  const ssize_t got = read(fd, buf, sizeof buf);
  if (got < 0) return errno == EINTR;
  if (got == 0) return false;
  to->append(buf, static_cast<size_t>(got));
  return true;
}

// Cuts the wait into slices of at most a second, as the callers loop until their deadline: 2500 ms
// left gives 1000, and a passed deadline gives 0, not a negative value, with which poll would wait
// forever.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
}

// A file holding the input, read from its start; -1 for none (/dev/null).
int input_file(const std::string& input) {
  if (input.empty()) return -1;
  FILE* f = tmpfile();
  if (!f) return -1;
  const int fd = dup(fileno(f));
  fclose(f);
  if (fd < 0) return -1;
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = write(fd, input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The child's side of a start with a file size limit, which posix_spawn
// cannot set: only calls that are safe between fork and exec.
[[noreturn]] void exec_limited(char* const* argv, char* const* envp, int in, int out, int err, long long limit) {
  if (in >= 0) dup2(in, 0);
  else if (int null = open("/dev/null", O_RDONLY); null >= 0) dup2(null, 0);
  if (out >= 0) dup2(out, 1);
  if (err >= 0) dup2(err, 2);
  signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
  const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  setrlimit(RLIMIT_FSIZE, &lim);
  execvpe(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

Program::Program(const std::vector<std::string>& argv, const Options& options) {
  std::vector<std::string> a = argv;
  if (const char* emu = getenv("FIELDKIT_EMULATOR"); options.emulated && emu && *emu) a.insert(a.begin(), emu);
  std::vector<std::string> e = options.env.value_or(std::vector<std::string>());
  auto ap = pointers(a), ep = pointers(e);
  char** envp = options.env ? ep.data() : environ;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold off
  // the end of the output.
  if (!options.stdout_to_log && pipe2(out, O_CLOEXEC) != 0) return;
  if (!options.stderr_to_log && pipe2(err, O_CLOEXEC) != 0) {
    if (out[0] >= 0) close(out[0]);
    if (out[1] >= 0) close(out[1]);
    return;
  }
  const int in = input_file(options.input);
  fflush(nullptr);
  if (options.file_size_limit >= 0) {
    pid_ = fork();
    if (pid_ == 0) exec_limited(ap.data(), envp, in, out[1], err[1], options.file_size_limit);
    started_ = pid_ > 0;
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0)
      posix_spawn_file_actions_adddup2(&fa, in, 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out[1] >= 0) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (err[1] >= 0) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    started_ = posix_spawnp(&pid_, ap[0], &fa, nullptr, ap.data(), envp) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A failed posix_spawnp may leave any value in pid_, and the destructor kills whatever is above
  // 0.
  if (!started_) pid_ = -1;
  if (in >= 0) close(in);
  // Needed to see the end of the output: while this process held a write end, read would never
  // return 0.
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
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

// With "a\nb" pending, a call returns a and keeps b, which later bytes may complete; an unfinished
// last line stays for rest() or finish().
std::optional<std::string> Program::line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string l = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return l;
    }
    // One look at least, also with no time left.
    if (out_ < 0) return std::nullopt;
    const bool open = read_some(out_, &pending_, ms_until(deadline));
    // A line that came with the last read counts even if the deadline has passed or the output has
    // ended.
    if (pending_.find('\n') != std::string::npos) continue;
    if (!open || Clock::now() >= deadline) return std::nullopt;
  }
}

std::string Program::rest(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (out_ >= 0 && read_some(out_, &pending_, ms_until(deadline)) && Clock::now() < deadline) {
  }
  std::string all;
  all.swap(pending_);
  return all;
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

// Polls every 5 ms and reads no output, so a program blocked on a full, unread pipe is still
// running at the limit; finish() reads while it waits.
std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (wait_status_ < 0) return std::nullopt;
  // Exit status 3 gives 3; an end by signal 15 gives 143.
  return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
}

std::optional<int> Program::stop(int sig, std::chrono::milliseconds grace) {
  signal(sig);
  auto st = wait(grace);
  if (!st && running()) {
    signal(SIGKILL);
    st = wait(std::chrono::seconds(10));
  }
  return st;
}

Program::Result Program::finish(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string err;
  bool out_open = out_ >= 0, err_open = err_ >= 0;
  while ((out_open || err_open) && Clock::now() < deadline) {
    // While both pipes are open each is watched for 20 ms in turn, so that the program does not
    // stall for long on one while the other is quiet.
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
  // An end by a signal gives -1 here, unlike the 128 + signal of wait(); the raw wait_status still
  // tells which signal.
  const int code = wait_status_ >= 0 && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
  return {code, wait_status_, std::move(pending_), std::move(err)};
}

void Program::reap(int wait_status) {
  wait_status_ = wait_status;
  // The kernel may reuse the pid of a reaped child, so nothing may signal it or wait for it again.
  pid_ = -1;
}

Program::Result run_program(const std::vector<std::string>& argv, ProgramOptions options) {
  options.emulated = true;
  Program p(argv, options);
  if (!p.started()) {
    fprintf(stderr, "testkit: cannot start %s: %s\n", argv.empty() ? "" : argv[0].c_str(), strerror(errno));
    abort();
  }
  return p.finish(std::chrono::minutes(10));
}

std::string env_or_die(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) {
    fprintf(stderr, "testkit: %s is not set; run the test through ctest\n", name);
    abort();
  }
  return v;
}

// Runs of blanks give no empty words: in "a  b" the second blank finds stop equal to i and adds
// nothing. Tabs do not split.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find(' ', i);
    const size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > i) out.push_back(text.substr(i, stop - i));
    i = stop + 1;
  }
  return out;
}

// The emulator is already in front here, so start the result as a Program with emulated left
// false; run_program would add it a second time.
std::vector<std::string> tool_command(const char* env_name, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const char* emu = getenv("FIELDKIT_EMULATOR"); emu && *emu) argv.push_back(emu);
  argv.push_back(env_or_die(env_name));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Fits ProgramOptions::env. Unset variables are left out, while one set to nothing goes in as its
// name and an equals sign.
std::vector<std::string> sim_environment() {
  std::vector<std::string> env;
  for (const char* name :
       {"LD_PRELOAD", "DEVSIM_DIR", "FLASHVARS_BACKUP_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH", "FIELDKIT_EMULATOR"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

}  // namespace devsim::testkit
