// Shared by the tests that count edges made against edges seen: a thread
// that toggles simulated DIs at a steady rate, and a watchdog on the
// driver's command counter that tells when whoever polls the DIs was held up
// long enough to miss an edge through no fault of its own (a loaded machine
// stalling the process).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lcm.h"

namespace toggler {

using Clock = std::chrono::steady_clock;

struct Run {
  int edges_per_point = 0;
  Clock::duration longest_quiet{};  // the longest time the driver saw no command
  double seconds = 0;
  uint64_t commands = 0;  // what reached the driver meanwhile
};

// Toggles each of points (starting from the levels they have) every period,
// the points spread evenly over the period, until each has made
// edges_per_point edges. Two toggles of one point are never less than a
// period apart, even when this thread is held up and catches up.
inline Run toggle(devsim::testkit::Lcm& lcm, const std::vector<int>& points, Clock::duration period,
                  int edges_per_point) {
  std::atomic<bool> done{false};
  Clock::duration quiet{};
  std::thread watchdog([&] {
    uint64_t seen = lcm.commands();
    auto since = Clock::now();
    while (!done.load()) {
      usleep(1000);
      const uint64_t now_seen = lcm.commands();
      const auto now = Clock::now();
      if (now_seen != seen) {
        seen = now_seen;
        since = now;
      } else {
        quiet = std::max(quiet, now - since);
      }
    }
  });
  const uint64_t commands_before = lcm.commands();
  const auto step = period / static_cast<int>(points.size());
  std::vector<Clock::time_point> last(points.size(), Clock::now() - period);
  const auto started = Clock::now();
  auto next = started;
  for (int edge = 0; edge < edges_per_point; ++edge) {
    for (size_t i = 0; i < points.size(); ++i) {
      next = std::max(next, last[i] + period);
      std::this_thread::sleep_until(next);
      last[i] = Clock::now();
      lcm.set_di(points[i], lcm.di(points[i]) ? 0 : 1);
      next += step;
    }
  }
  // The last edges are given a period to be seen, as the others had.
  std::this_thread::sleep_for(period);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  run.commands = lcm.commands() - commands_before;
  done = true;
  watchdog.join();
  run.edges_per_point = edges_per_point;
  run.longest_quiet = quiet;
  return run;
}

// Whether a run proves anything: the poller can only miss an edge when it
// read no point for nearly a period (a pass's length less).
inline bool undisturbed(const Run& run, Clock::duration period) { return run.longest_quiet < period * 4 / 5; }

}  // namespace toggler
