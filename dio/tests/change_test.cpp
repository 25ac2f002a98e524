// The DI event monitor's change mode: a call on every change either way in
// edge mode, on every new state that holds in hold mode, and no edge lost on
// 8 points toggling 20 times a second.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "dio.h"
#include "lcm.h"
#include "monitor.h"
#include "testkit.h"
#include "toggler.h"

using namespace monitor;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

// Programs built against the earlier modes keep their values; the change
// mode is the next number.
static_assert(DIN_EVENT_NONE == -1 && DIN_EVENT_RISE == 0 && DIN_EVENT_FALL == 1 && DIN_EVENT_CHANGE == 2);

namespace {

// The state each call found the DI in, read from the callback as a program
// of the library would; a call of each point appends one.
struct States {
  std::atomic<int> seen[8][16];
};
States states;

void record_state(int point) {
  int state = -1;
  get_din_state(point, &state);
  const int n = count(point);
  if (n < 16) states.seen[point][n].store(state);
  record(point);
}

class dio_change : public ::testing::Test {
 protected:
  void SetUp() override { clear_all(); }
  void TearDown() override {
    clear_all();
    EXPECT_EQ(calls.bad_point.load(), 0) << "a callback got a point number outside 0 to 7";
  }

  SimDevice dev;
  Lcm lcm{dev};
};

}  // namespace

TEST_F(dio_change, edge_mode_calls_on_every_change_either_way) {
  lcm.set_di(3, 0);
  ASSERT_EQ(set_din_event(3, record_state, DIN_EVENT_CHANGE, 0), DIO_OK);
  wait_reads(lcm, 5);
  EXPECT_EQ(count(3), 0) << "registering called";

  for (int n = 1; n <= 4; ++n) {
    lcm.set_di(3, n % 2);
    ASSERT_TRUE(wait_calls(3, n)) << "change " << n;
    wait_reads(lcm, 50);  // staying gives no more calls
    EXPECT_EQ(count(3), n);
    EXPECT_EQ(states.seen[3][n - 1].load(), n % 2) << "call " << n;
  }
  for (int p : {0, 1, 2, 4, 5, 6, 7}) EXPECT_EQ(count(p), 0);
}

TEST_F(dio_change, hold_mode_calls_once_a_new_state_has_held) {
  constexpr unsigned kHoldMs = 200;
  constexpr int64_t kEarliestNs = (kHoldMs - 24) * 1000000LL;
  lcm.set_di(4, 0);
  ASSERT_EQ(set_din_event(4, record_state, DIN_EVENT_CHANGE, kHoldMs), DIO_OK);
  wait_reads(lcm, 5);

  // Each way, one call no sooner than the hold time allows, and none more
  // while the state stays.
  for (int n = 1; n <= 2; ++n) {
    const int to = n % 2;
    const int64_t changed = now_ns();
    lcm.set_di(4, to);
    ASSERT_TRUE(wait_calls(4, n)) << "change to " << to;
    EXPECT_GE(calls.last_ns[4].load() - changed, kEarliestNs) << "change to " << to;
    EXPECT_EQ(states.seen[4][n - 1].load(), to);
    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs + 200));
    wait_reads(lcm, 5);
    EXPECT_EQ(count(4), n) << "a second call for one change to " << to;
  }
}

TEST_F(dio_change, hold_mode_glitch_shorter_than_the_hold_gives_no_call) {
  constexpr unsigned kHoldMs = 1000;
  lcm.set_di(5, 1);
  ASSERT_EQ(set_din_event(5, record, DIN_EVENT_CHANGE, kHoldMs), DIO_OK);
  wait_reads(lcm, 5);
  // The DI leaves its state for about 300 ms and comes back. A run in which
  // this thread was held up until the glitch lasted near the hold time
  // proves nothing: try again.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "the machine never left this thread 700 ms to itself";
    const auto left = Clock::now();
    lcm.set_di(5, 0);
    wait_reads(lcm, 5);
    std::this_thread::sleep_for(300ms);
    lcm.set_di(5, 1);
    const auto back = Clock::now();
    wait_reads(lcm, 5);
    if (back - left < 700ms) break;
    std::this_thread::sleep_for(1500ms);
    calls.count[5].store(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs + 500));
  wait_reads(lcm, 5);
  EXPECT_EQ(count(5), 0) << "the return to the old state did not cancel the call";

  // The glitch left the point disarmed: a real change is timed afresh.
  const int64_t changed = now_ns();
  lcm.set_di(5, 0);
  ASSERT_TRUE(wait_calls(5, 1));
  EXPECT_GE(calls.last_ns[5].load() - changed, (kHoldMs - 24) * 1000000LL);
}

TEST_F(dio_change, point_already_changed_at_registration_gives_no_call) {
  lcm.set_di(1, 1);
  lcm.set_di(6, 1);
  ASSERT_EQ(set_din_event(1, record, DIN_EVENT_CHANGE, 0), DIO_OK);
  ASSERT_EQ(set_din_event(6, record, DIN_EVENT_CHANGE, 40), DIO_OK);
  std::this_thread::sleep_for(200ms);
  wait_reads(lcm, 10);
  EXPECT_EQ(count(1), 0);
  EXPECT_EQ(count(6), 0);
  lcm.set_di(1, 0);
  lcm.set_di(6, 0);
  EXPECT_TRUE(wait_calls(1, 1));
  EXPECT_TRUE(wait_calls(6, 1));
}

// 8 points, each toggled every 50 ms, in edge mode and in hold mode with the
// shortest hold: every edge gives a call.
TEST_F(dio_change, no_edge_lost_at_20_edges_per_second_on_8_points) {
  constexpr auto kPeriod = 50ms;
  constexpr int kEdges = 40;
  const std::vector<int> points = {0, 1, 2, 3, 4, 5, 6, 7};
  for (unsigned hold : {0u, 40u}) {
    SCOPED_TRACE(testing::Message() << "hold " << hold << " ms");
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 3) << "the polling thread was held up in every run";
      clear_all();
      for (int p : points) lcm.set_di(p, 0);
      for (int p : points) ASSERT_EQ(set_din_event(p, record, DIN_EVENT_CHANGE, hold), DIO_OK);
      wait_reads(lcm, 40);
      const toggler::Run run = toggler::toggle(lcm, points, kPeriod, kEdges);
      wait_reads(lcm, 80);
      const double passes = static_cast<double>(run.commands) / 8 / run.seconds;
      printf("hold %u ms: %d edges on each of 8 points in %.2f s; %.0f passes/s; longest quiet %.1f ms\n", hold,
             kEdges, run.seconds, passes,
             std::chrono::duration<double, std::milli>(run.longest_quiet).count());
      if (!toggler::undisturbed(run, kPeriod)) continue;
      for (int p : points) EXPECT_EQ(count(p), kEdges) << "DI point " << p;
      break;
    }
  }
}
