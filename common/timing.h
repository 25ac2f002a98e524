// Time for the libraries' waits and holds: the monotonic clock, which a step
// of the wall clock (NTP, a date at boot) cannot move, deadlines on it, and
// the 10 ms step in which the blocking calls look again. Header-only, so each
// library stays one archive with no C++ runtime.
#pragma once

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace fieldkit::timing {

// The step of the blocking calls' waits.
inline constexpr int kWaitStepMs = 10;

inline int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t now_us() { return now_ns() / 1000; }

// Sleeps the whole time even when a signal handler interrupts usleep.
inline void sleep_us(int64_t us) {
  const int64_t end = now_us() + us;
  for (int64_t left = us; left > 0; left = end - now_us()) {
    if (usleep(static_cast<useconds_t>(left)) == 0) break;
    if (errno != EINTR) break;
  }
}

// A point on the monotonic clock after which a call stops waiting, or none.
class Deadline {
 public:
  static Deadline never() { return Deadline(-1); }
  // timeout_ms >= 0; 0 has expired at once.
  static Deadline after_ms(int timeout_ms) { return Deadline(now_ns() + static_cast<int64_t>(timeout_ms) * 1000000); }

  bool unlimited() const { return end_ns_ < 0; }
  bool expired() const { return !unlimited() && now_ns() >= end_ns_; }

  // Milliseconds to wait in the next step: kWaitStepMs, or less when the
  // deadline comes sooner (rounded up, so a wait never ends just short of it).
  int step_ms() const {
    if (unlimited()) return kWaitStepMs;
    const int64_t left = end_ns_ - now_ns();
    if (left <= 0) return 0;
    const int64_t ms = (left + 999999) / 1000000;
    return ms < kWaitStepMs ? static_cast<int>(ms) : kWaitStepMs;
  }

 private:
  explicit Deadline(int64_t end_ns) : end_ns_(end_ns) {}
  int64_t end_ns_;
};

}  // namespace fieldkit::timing
