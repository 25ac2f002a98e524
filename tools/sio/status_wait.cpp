#include "status_wait.h"

#include <errno.h>
#include <linux/serial.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>

#include "port_access.h"
#include "sio.h"

namespace siotool {
namespace {

constexpr int kStatusLines = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR;
constexpr long kPollMs = 10;
// While TIOCMIWAIT does the waiting, a look this often still catches a
// change made just before the request reached the driver.
constexpr long kBackstopMs = 100;

// The blocked TIOCMIWAIT runs on a thread of its own, so that the time
// limit can end the wait; the process ends with the thread still in it.
// One wait per process.
struct Waiter {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int fd;
  bool woke;         // TIOCMIWAIT returned: a line changed
  bool unsupported;  // the driver has no TIOCMIWAIT
};

// Static, since the thread may outlive the call that started it.
Waiter g_waiter{PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, -1, false, false};

void* miwait(void* arg) {
  Waiter* w = static_cast<Waiter*>(arg);
  int r;
  do r = ioctl(w->fd, TIOCMIWAIT, kStatusLines);
  while (r != 0 && errno == EINTR);
  pthread_mutex_lock(&w->lock);
  (r == 0 ? w->woke : w->unsupported) = true;
  pthread_cond_signal(&w->cond);
  pthread_mutex_unlock(&w->lock);
  return nullptr;
}

timespec after_ms(long ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

bool passed(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The driver's count of status-line changes, where it keeps one.
bool changes(int fd, long* total) {
  serial_icounter_struct c{};
  if (ioctl(fd, TIOCGICOUNT, &c) != 0) return false;
  *total = static_cast<long>(c.cts) + c.dsr + c.rng + c.dcd;
  return true;
}

int status(int port) {
  const int s = sio_lstatus(port);
  if (s < 0) library_failure(port, "sio_lstatus", s);
  return s;
}

}  // namespace

int wait_status_change(int port, int initial, long timeout_ms) {
  const int fd = port_fd(port);
  long count0 = 0, count = 0;
  const bool counted = changes(fd, &count0);
  Waiter& w = g_waiter;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_destroy(&w.cond);
  pthread_cond_init(&w.cond, &attr);
  w.fd = fd;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, miwait, &w) == 0)
    pthread_detach(thread);
  else
    w.unsupported = true;
  const timespec deadline = after_ms(timeout_ms < 0 ? 0 : timeout_ms);
  pthread_mutex_lock(&w.lock);
  for (;;) {
    if (w.woke) break;
    pthread_mutex_unlock(&w.lock);
    const int now = status(port);
    if (now != initial || (counted && changes(fd, &count) && count != count0)) return now;
    pthread_mutex_lock(&w.lock);
    if (w.woke) break;
    if (timeout_ms >= 0 && passed(deadline)) {
      pthread_mutex_unlock(&w.lock);
      return -1;
    }
    timespec next = after_ms(w.unsupported ? kPollMs : kBackstopMs);
    if (timeout_ms >= 0 && earlier(deadline, next)) next = deadline;
    pthread_cond_timedwait(&w.cond, &w.lock, &next);
  }
  pthread_mutex_unlock(&w.lock);
  return status(port);
}

}  // namespace siotool
