// Hold times against steps of the wall clock. The test runs under
// libfaketime with DONT_FAKE_MONOTONIC=1: the offset written to the file
// named in FAKETIME_TIMESTAMP_FILE moves gettimeofday, time and
// CLOCK_REALTIME for this process alone, at once, and leaves CLOCK_MONOTONIC
// as it is; the machine's clock is never touched.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dio.h"
#include "lcm.h"
#include "monitor.h"
#include "testkit.h"

using namespace monitor;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

namespace {

// Wall clock minus monotonic clock, in microseconds.
int64_t wall_offset_us() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return (static_cast<int64_t>(tv.tv_sec) - mono.tv_sec) * 1000000 + tv.tv_usec - mono.tv_nsec / 1000;
}

// Sets the wall clock to the real one plus seconds; libfaketime reads the
// file at every call, so it is replaced whole, never seen half written.
void set_wall_offset(const std::string& file, int seconds) {
  const std::string tmp = file + ".new";
  FILE* f = fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr) << tmp;
  fprintf(f, "%+d\n", seconds);
  ASSERT_EQ(fclose(f), 0);
  ASSERT_EQ(rename(tmp.c_str(), file.c_str()), 0);
}

struct Step {
  int at_ms;           // after the DI entered the watched state
  int offset_seconds;  // the wall clock's offset from then on
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

}  // namespace

TEST(dio_hold_timing, wall_clock_steps_neither_shorten_nor_lengthen_a_hold) {
  const char* file_env = getenv("FAKETIME_TIMESTAMP_FILE");
  ASSERT_NE(file_env, nullptr) << "run through ctest, which preloads libfaketime";
  const std::string file = file_env;
  SimDevice dev;
  Lcm lcm(dev);
  constexpr int kPoint = 1;
  constexpr int64_t kHoldMs = 1000;
  const Case cases[] = {
      {"back 1 s", {{100, -1}}},
      {"forward 2 s", {{100, 2}}},
      {"back 1 s, then forward 2 s", {{100, -1}, {300, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_wall_offset(file, 0);
    lcm.set_di(kPoint, 1);
    const int before = count(kPoint);
    ASSERT_EQ(set_din_event(kPoint, record, DIN_EVENT_FALL, kHoldMs), DIO_OK);
    wait_reads(lcm, 5);

    const int64_t changed = now_ns();
    lcm.set_di(kPoint, 0);
    int offset_s = 0;
    for (const Step& s : c.steps) {
      std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(changed)) +
                                    std::chrono::milliseconds(s.at_ms));
      const int64_t was = wall_offset_us();
      set_wall_offset(file, s.offset_seconds);
      // The step took effect here, or the case shows nothing.
      const int64_t moved = wall_offset_us() - was;
      const int64_t want = static_cast<int64_t>(s.offset_seconds - offset_s) * 1000000;
      ASSERT_TRUE(moved > want - 100000 && moved < want + 100000) << "the wall clock moved " << moved << " us";
      offset_s = s.offset_seconds;
    }
    ASSERT_TRUE(wait_calls(kPoint, before + 1, 10s));
    const int64_t took_ms = (calls.last_ns[kPoint].load() - changed) / 1000000;
    EXPECT_GE(took_ms, kHoldMs - 24) << "the hold was cut short";
    EXPECT_LT(took_ms, kHoldMs + 1000) << "the hold was drawn out";
    ASSERT_EQ(set_din_event(kPoint, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
  }
  set_wall_offset(file, 0);
}
