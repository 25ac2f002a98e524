#include "request_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace pinpanel {
namespace {

// Requests come in parallel from the web server, and each one's 8 DO writes
// would interleave with another's. An exclusive flock on this file, from the
// first write to the last read of the page, applies them one after another;
// a read-only request shares it, so it never sees one half applied.
constexpr const char* kLockFile = "/run/lock/pinpanel.lock";
constexpr const char* kFallbackLockFile = "/tmp/pinpanel.lock";  // where /run/lock is missing

// /run/lock is writable by everyone, so any local process may hold the lock:
// past this a request stops waiting for it.
constexpr time_t kWaitLimitSeconds = 2;
// The timer fires again at this interval until the wait ends, so a wake-up
// that lands just before flock is entered again is followed by another.
constexpr suseconds_t kRetickMicroseconds = 50000;

void wake(int) {}

bool past(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// flock with a limit: SIGALRM, caught without SA_RESTART, breaks the wait.
bool lock_within_limit(int fd, int operation) {
  if (flock(fd, operation | LOCK_NB) == 0) return true;  // the usual case: no timer
  if (errno != EWOULDBLOCK) return false;

  struct sigaction on_alarm{}, old_action{};
  on_alarm.sa_handler = wake;
  sigemptyset(&on_alarm.sa_mask);
  if (sigaction(SIGALRM, &on_alarm, &old_action) != 0) return false;
  itimerval timer{}, old_timer{};
  timer.it_value.tv_sec = kWaitLimitSeconds;
  timer.it_interval.tv_usec = kRetickMicroseconds;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kWaitLimitSeconds;
  setitimer(ITIMER_REAL, &timer, &old_timer);

  bool locked = false;
  for (;;) {
    if (flock(fd, operation) == 0) {
      locked = true;
      break;
    }
    if (errno != EINTR || past(deadline)) break;
  }

  setitimer(ITIMER_REAL, &old_timer, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  return locked;
}

}  // namespace

int take_request_lock(LockMode mode) {
  // Opened read-only, which flock needs no more than, so any user the server
  // runs programs as may take it; never through a symbolic link, and without
  // waiting: a FIFO put at the name would hold a plain open until a writer
  // came. flock waits (or not) by its own flag.
  constexpr int kFlags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(kLockFile, kFlags, 0644);
  if (fd < 0 && errno == ENOENT) fd = open(kFallbackLockFile, kFlags, 0644);  // no /run/lock
  if (fd < 0) return -1;
  if (!lock_within_limit(fd, mode == LockMode::shared ? LOCK_SH : LOCK_EX)) {
    close(fd);
    return -1;
  }
  return fd;
}

void release_request_lock(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace pinpanel
