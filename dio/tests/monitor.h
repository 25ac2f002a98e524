// Shared by the DI event monitor tests: a callback that records its calls,
// and waits that follow the polling thread through the driver's command
// counter rather than through sleeps.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "dio.h"
#include "lcm.h"

namespace monitor {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Calls {
  std::atomic<int> count[8];
  std::atomic<int64_t> last_ns[8];  // steady clock, of the latest call
  std::atomic<int> bad_point;       // calls with a number outside 0 to 7
};

inline Calls calls;

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline void record(int point) {
  if (point < 0 || point > 7) {
    calls.bad_point.fetch_add(1);
    return;
  }
  calls.last_ns[point].store(now_ns());
  calls.count[point].fetch_add(1);
}

inline int count(int point) { return calls.count[point].load(); }

// Waits until the driver has seen n more requests: with one point
// registered, n more passes have read it.
inline void wait_reads(devsim::testkit::Lcm& lcm, uint64_t n) {
  const uint64_t target = lcm.commands() + n;
  const auto deadline = Clock::now() + 20s;
  while (lcm.commands() < target) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the polling thread stopped reading";
      return;
    }
    usleep(200);
  }
}

// Waits until point has been called at least n times; false on timeout.
inline bool wait_calls(int point, int n, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (count(point) < n) {
    if (Clock::now() > deadline) return false;
    usleep(200);
  }
  return true;
}

inline void clear_all() {
  for (int p = 0; p < 8; ++p) set_din_event(p, nullptr, DIN_EVENT_NONE, 0);
  for (auto& c : calls.count) c.store(0);
  calls.bad_point.store(0);
}

}  // namespace monitor
