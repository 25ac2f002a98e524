/*
 * Measures time, reduces samples to order statistics, and writes report lines to files named in
 * the environment, falling back to stdout or stderr. It also runs simulated serial lines: the
 * constructor keeps a master and an open slave descriptor per port, drain empties what the program
 * under test wrote, and feed supplies what it will read. Failures end the process through die, so
 * callers get no error codes.
 */
#include "bench_common.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial.h"

namespace bench {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Takes the value at rank ceil(q * size), without interpolation: for 4 samples and q = 0.5 the
// rank is 2, so index 1, the lower middle value. A q of 0 gives the first value, and the min keeps
// a q above 1 inside the vector.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double rank = std::ceil(q * static_cast<double>(v.size()));
  size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return v[std::min(i, v.size() - 1)];
}

void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("bench: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

void emit(const Row& r) {
  // Indexed by the numeric value of Goal, so the order must match the enumerators.
  static const char* const kGoal[] = {"ratio_at_most", "ratio_at_least", "diff_at_most", "info"};
  const char* path = getenv("BENCH_ROWS");
  FILE* out = path && *path ? fopen(path, "a") : stdout;
  if (!out) die("cannot append to %s: %s", path, strerror(errno));
  fprintf(out, "%s\t%s\t%.6g\t%.6g\t%s\t%s\t%s\t%.6g\t%.6g\n", r.group.c_str(), r.figure.c_str(), r.fieldkit,
          r.baseline, r.unit.c_str(), r.baseline_name.c_str(), kGoal[static_cast<int>(r.goal)], r.target,
          r.ratio);
  if (out != stdout) fclose(out);
  else fflush(out);
}

void note(const char* fmt, ...) {
  const char* path = getenv("BENCH_NOTES");
  FILE* out = path && *path ? fopen(path, "a") : stderr;
  if (!out) die("cannot append to %s: %s", path, strerror(errno));
  va_list ap;
  va_start(ap, fmt);
  fputs("- ", out);
  vfprintf(out, fmt, ap);
  fputc('\n', out);
  va_end(ap);
  if (out != stderr) fclose(out);
}

void require_preload() {
  if (!dlsym(RTLD_DEFAULT, "devsim_preload_active"))
    die("the devsim preload library is not loaded (run through scripts/bench.sh)");
}

SimPorts::SimPorts(int n) : dev_(std::make_unique<devsim::testkit::SimDevice>()) {
  if (n > devsim::kMaxPorts) die("at most %d ports", devsim::kMaxPorts);
  for (int i = 0; i < n; ++i) {
    masters_.push_back(devsim::testkit::add_port(*dev_, i));
    slaves_.push_back(devsim::testkit::port_tty(*dev_, i));
    // Holding the slave open also keeps master reads from failing with EIO when the program under
    // test closes its own descriptor.
    int s = open(slaves_.back().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) die("open %s: %s", slaves_.back().c_str(), strerror(errno));
    holders_.push_back(s);
  }
}

SimPorts::~SimPorts() {
  for (int fd : masters_) close(fd);
  for (int fd : holders_) close(fd);
}

void SimPorts::drain(int port, size_t n) const {
  char buf[8192];
  int fd = master(port);
  // One deadline for the whole call; progress does not extend it.
  uint64_t deadline = now_ns() + 5'000'000'000u;
  while (n > 0) {
    ssize_t r = read(fd, buf, std::min(n, sizeof buf));
    if (r > 0) {
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) die("drain port %d: %s", port, strerror(errno));
    if (now_ns() > deadline) die("drain port %d: %zu bytes never came", port, n);
    pollfd pfd{fd, POLLIN, 0};
    // The 100 ms limit brings the loop back to the deadline check even when the line stays silent.
    poll(&pfd, 1, 100);
  }
}

void SimPorts::feed(int port, size_t n) const {
  static const char kPattern[4096] = {};
  int fd = master(port);
  size_t left = n;
  uint64_t deadline = now_ns() + 5'000'000'000u;
  while (left > 0) {
    ssize_t w = write(fd, kPattern, std::min(left, sizeof kPattern));
    if (w > 0) {
      left -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) die("feed port %d: %s", port, strerror(errno));
    if (now_ns() > deadline) die("feed port %d: the line does not take %zu bytes", port, left);
    usleep(50);
  }
  // The line discipline picks the bytes up on a kernel worker; wait until
  // the reader would see all of them.
  int holder = holders_[static_cast<size_t>(port)];
  // FIONREAD counts the whole input queue, including bytes left from before this call. The
  // deadline still runs from the start of the writes.
  for (;;) {
    int ready = 0;
    if (ioctl(holder, FIONREAD, &ready) != 0) die("FIONREAD: %s", strerror(errno));
    if (static_cast<size_t>(ready) >= n) return;
    if (now_ns() > deadline) die("feed port %d: only %d of %zu bytes arrived", port, ready, n);
    usleep(20);
  }
}

}  // namespace bench
