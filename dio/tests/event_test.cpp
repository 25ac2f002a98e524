// The DI event monitor against the simulated control driver: registration,
// reporting, edge and hold mode, and the polling thread's handling of reads.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "dio.h"
#include "lcm.h"
#include "monitor.h"
#include "testkit.h"

using namespace monitor;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

namespace {

class dio_monitor : public ::testing::Test {
 protected:
  void SetUp() override { clear_all(); }
  void TearDown() override {
    clear_all();
    EXPECT_EQ(calls.bad_point.load(), 0) << "a callback got a point number outside 0 to 7";
  }

  void expect_event(int point, int mode, unsigned duration) {
    int m = 99;
    unsigned d = 99;
    EXPECT_EQ(get_din_event(point, &m, &d), DIO_OK);
    EXPECT_EQ(m, mode) << "point " << point;
    EXPECT_EQ(d, duration) << "point " << point;
  }

  SimDevice dev;
  Lcm lcm{dev};
};

constexpr din_callback cb = record;

struct Registration {
  int point;
  din_callback callback;
  int mode;
  unsigned duration;
  int result;
};

}  // namespace

TEST_F(dio_monitor, registration_results) {
  // Checked in order: point, then (unless the entry is freed) mode, range, step.
  const Registration refused[] = {
      {8, cb, DIN_EVENT_RISE, 0, DIO_ERR_POINT},
      {-1, cb, DIN_EVENT_RISE, 0, DIO_ERR_POINT},
      {INT_MIN, cb, DIN_EVENT_RISE, 0, DIO_ERR_POINT},
      {8, nullptr, 7, 0, DIO_ERR_POINT},
      {8, cb, 3, 20, DIO_ERR_POINT},
      {1, cb, 3, 0, DIO_ERR_VALUE},
      {1, cb, -2, 40, DIO_ERR_VALUE},
      {1, cb, 3, 55, DIO_ERR_VALUE},
      {1, cb, INT_MAX, 0, DIO_ERR_VALUE},
      {1, cb, DIN_EVENT_CHANGE, 20, DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_CHANGE, 70, DIO_ERR_HOLDSTEP},
      {1, cb, DIN_EVENT_RISE, 20, DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_RISE, 39, DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_FALL, 1, DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_FALL, 30, DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_RISE, 3600001, DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_RISE, 3600020, DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_RISE, UINT_MAX, DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_RISE, static_cast<unsigned>(-20), DIO_ERR_HOLDRANGE},
      {1, cb, DIN_EVENT_RISE, 50, DIO_ERR_HOLDSTEP},
      {1, cb, DIN_EVENT_FALL, 45, DIO_ERR_HOLDSTEP},
      {1, cb, DIN_EVENT_FALL, 3599990, DIO_ERR_HOLDSTEP},
  };
  for (const auto& r : refused)
    EXPECT_EQ(set_din_event(r.point, r.callback, r.mode, r.duration), r.result)
        << r.point << " " << r.mode << " " << r.duration;
  EXPECT_EQ(lcm.opens(), 0u) << "a refused registration touched the driver";
  expect_event(1, DIN_EVENT_NONE, 0);

  // A refused call leaves a registration as it was.
  ASSERT_EQ(set_din_event(1, cb, DIN_EVENT_FALL, 500), DIO_OK);
  for (const auto& r : refused) {
    set_din_event(r.point, r.callback, r.mode, r.duration);
    expect_event(1, DIN_EVENT_FALL, 500);
  }

  struct Accepted {
    din_callback callback;
    int mode;
    unsigned duration;
    int reported_mode;
    unsigned reported_duration;
  };
  const Accepted accepted[] = {
      {cb, DIN_EVENT_RISE, 40, DIN_EVENT_RISE, 40},
      {cb, DIN_EVENT_FALL, 3600000, DIN_EVENT_FALL, 3600000},
      {cb, DIN_EVENT_RISE, 0, DIN_EVENT_RISE, 0},
      {cb, DIN_EVENT_FALL, 1000, DIN_EVENT_FALL, 1000},
      {nullptr, 7, 0, DIN_EVENT_NONE, 0},  // a null callback frees whatever else is passed
      {cb, DIN_EVENT_FALL, 60, DIN_EVENT_FALL, 60},
      {nullptr, DIN_EVENT_RISE, 1000, DIN_EVENT_NONE, 0},
      {cb, DIN_EVENT_RISE, 100, DIN_EVENT_RISE, 100},
      {cb, DIN_EVENT_NONE, 55, DIN_EVENT_NONE, 0},  // so does mode -1
      {cb, DIN_EVENT_RISE, 0, DIN_EVENT_RISE, 0},
      {cb, DIN_EVENT_NONE, UINT_MAX, DIN_EVENT_NONE, 0},
      {cb, DIN_EVENT_CHANGE, 0, DIN_EVENT_CHANGE, 0},
      {cb, DIN_EVENT_CHANGE, 3600000, DIN_EVENT_CHANGE, 3600000},
      {nullptr, DIN_EVENT_CHANGE, 40, DIN_EVENT_NONE, 0},
  };
  for (const auto& a : accepted) {
    EXPECT_EQ(set_din_event(1, a.callback, a.mode, a.duration), DIO_OK) << a.mode << " " << a.duration;
    expect_event(1, a.reported_mode, a.reported_duration);
  }
}

TEST_F(dio_monitor, reports_free_registered_and_out_of_range) {
  for (int p = 0; p < 8; ++p) expect_event(p, DIN_EVENT_NONE, 0);
  ASSERT_EQ(set_din_event(7, cb, DIN_EVENT_FALL, 1000), DIO_OK);
  ASSERT_EQ(set_din_event(0, cb, DIN_EVENT_RISE, 0), DIO_OK);
  expect_event(7, DIN_EVENT_FALL, 1000);
  expect_event(0, DIN_EVENT_RISE, 0);
  expect_event(3, DIN_EVENT_NONE, 0);
  for (int point : {8, -1, INT_MAX}) {
    int m = 42;
    unsigned d = 43;
    EXPECT_EQ(get_din_event(point, &m, &d), DIO_ERR_POINT);
    EXPECT_EQ(m, 42);
    EXPECT_EQ(d, 43u);
  }
}

TEST_F(dio_monitor, null_results_are_value_errors_after_the_point_check) {
  ASSERT_EQ(set_din_event(0, cb, DIN_EVENT_FALL, 1000), DIO_OK);
  int m = 42;
  unsigned d = 43;
  EXPECT_EQ(get_din_event(0, nullptr, &d), DIO_ERR_VALUE);
  EXPECT_EQ(get_din_event(0, &m, nullptr), DIO_ERR_VALUE);
  EXPECT_EQ(get_din_event(0, nullptr, nullptr), DIO_ERR_VALUE);
  EXPECT_EQ(m, 42) << "written though the other output was null";
  EXPECT_EQ(d, 43u) << "written though the other output was null";
  EXPECT_EQ(get_din_event(8, nullptr, &d), DIO_ERR_POINT);
  EXPECT_EQ(get_din_event(-1, &m, nullptr), DIO_ERR_POINT);
  expect_event(0, DIN_EVENT_FALL, 1000);
}

TEST_F(dio_monitor, edge_mode_calls_once_per_change_into_the_watched_state) {
  struct Case {
    int mode;
    int point;
  };
  for (const Case c : {Case{DIN_EVENT_RISE, 2}, Case{DIN_EVENT_FALL, 3}}) {
    SCOPED_TRACE(c.mode == DIN_EVENT_RISE ? "rise" : "fall");
    const int watched = c.mode == DIN_EVENT_RISE ? 1 : 0;
    lcm.set_di(c.point, 1 - watched);
    ASSERT_EQ(set_din_event(c.point, cb, c.mode, 0), DIO_OK);
    wait_reads(lcm, 5);
    EXPECT_EQ(count(c.point), 0);

    lcm.set_di(c.point, watched);
    ASSERT_TRUE(wait_calls(c.point, 1));
    wait_reads(lcm, 50);  // staying there gives no more calls
    EXPECT_EQ(count(c.point), 1);

    lcm.set_di(c.point, 1 - watched);  // nor does the way back
    wait_reads(lcm, 50);
    EXPECT_EQ(count(c.point), 1);

    lcm.set_di(c.point, watched);
    ASSERT_TRUE(wait_calls(c.point, 2));
    wait_reads(lcm, 50);
    EXPECT_EQ(count(c.point), 2);
    ASSERT_EQ(set_din_event(c.point, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
  }
  for (int p : {0, 1, 4, 5, 6, 7}) EXPECT_EQ(count(p), 0);
}

TEST_F(dio_monitor, hold_mode_calls_once_after_the_hold_time) {
  struct Case {
    int mode;
    unsigned duration;
    int point;
  };
  for (const Case c : {Case{DIN_EVENT_FALL, 1000, 4}, Case{DIN_EVENT_RISE, 40, 5}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.duration << " ms");
    const int watched = c.mode == DIN_EVENT_RISE ? 1 : 0;
    // The call may come this much before the hold time is over, no sooner.
    const int64_t earliest_ns = (static_cast<int64_t>(c.duration) - 24) * 1000000;
    lcm.set_di(c.point, 1 - watched);
    ASSERT_EQ(set_din_event(c.point, cb, c.mode, c.duration), DIO_OK);
    wait_reads(lcm, 5);

    for (int round = 1; round <= 2; ++round) {
      const int64_t changed = now_ns();
      lcm.set_di(c.point, watched);
      ASSERT_TRUE(wait_calls(c.point, round));
      EXPECT_GE(calls.last_ns[c.point].load() - changed, earliest_ns);
      // Staying in the watched state gives no second call...
      std::this_thread::sleep_for(std::chrono::milliseconds(c.duration + 300));
      wait_reads(lcm, 5);
      EXPECT_EQ(count(c.point), round);
      // ...the point re-arms only after leaving and coming back.
      lcm.set_di(c.point, 1 - watched);
      wait_reads(lcm, 5);
    }
    ASSERT_EQ(set_din_event(c.point, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
  }
}

TEST_F(dio_monitor, hold_mode_leaving_early_gives_no_call) {
  lcm.set_di(6, 1);
  ASSERT_EQ(set_din_event(6, cb, DIN_EVENT_FALL, 1000), DIO_OK);
  wait_reads(lcm, 5);
  // The DI stays at 0 for about 500 ms. A run in which this thread was held
  // up so long that 0 lasted near the hold time proves nothing: try again.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "the machine never left this thread 800 ms to itself";
    const auto left = Clock::now();
    lcm.set_di(6, 0);
    wait_reads(lcm, 5);
    std::this_thread::sleep_for(500ms);
    lcm.set_di(6, 1);
    const auto back = Clock::now();
    wait_reads(lcm, 5);
    if (back - left < 800ms) break;
    std::this_thread::sleep_for(1500ms);
    calls.count[6].store(0);
  }
  std::this_thread::sleep_for(1500ms);
  wait_reads(lcm, 5);
  EXPECT_EQ(count(6), 0);
}

TEST_F(dio_monitor, point_already_in_the_watched_state_waits_for_a_fresh_change) {
  // Edge mode on point 2, hold mode on point 7; neither has been armed.
  lcm.set_di(2, 1);
  lcm.set_di(7, 1);
  ASSERT_EQ(set_din_event(2, cb, DIN_EVENT_RISE, 0), DIO_OK);
  ASSERT_EQ(set_din_event(7, cb, DIN_EVENT_RISE, 40), DIO_OK);
  std::this_thread::sleep_for(200ms);
  wait_reads(lcm, 10);
  EXPECT_EQ(count(2), 0);
  EXPECT_EQ(count(7), 0);

  lcm.set_di(2, 0);
  lcm.set_di(7, 0);
  wait_reads(lcm, 10);
  EXPECT_EQ(count(2), 0);
  EXPECT_EQ(count(7), 0);
  lcm.set_di(2, 1);
  lcm.set_di(7, 1);
  EXPECT_TRUE(wait_calls(2, 1));
  EXPECT_TRUE(wait_calls(7, 1));
}

TEST_F(dio_monitor, failed_reads_change_nothing) {
  // Hold mode: armed, then unreadable for longer than the hold time. No call
  // while unreadable; once readable the arming time still counts, so the call
  // comes at once instead of a whole hold time later.
  lcm.set_di(1, 1);
  ASSERT_EQ(set_din_event(1, cb, DIN_EVENT_FALL, 1000), DIO_OK);
  wait_reads(lcm, 5);
  lcm.set_di(1, 0);
  wait_reads(lcm, 5);
  lcm.fail_command(LCM_GET_DIN, 1);
  lcm.set_di(1, 1);  // unseen, as are the reads
  wait_reads(lcm, 5);
  lcm.set_di(1, 0);
  std::this_thread::sleep_for(1300ms);
  wait_reads(lcm, 5);
  EXPECT_EQ(count(1), 0);
  lcm.clear_fault(LCM_GET_DIN, 1);
  // A few passes, far less than a hold time, settle it: counted in reads
  // rather than milliseconds, so that a slow machine cannot fail it.
  wait_reads(lcm, 5);
  EXPECT_EQ(count(1), 1) << "the point was armed afresh";

  // Edge mode: a change made while the reads fail is seen after them,
  // against the last state seen before.
  lcm.set_di(0, 0);
  ASSERT_EQ(set_din_event(0, cb, DIN_EVENT_RISE, 0), DIO_OK);
  wait_reads(lcm, 5);
  lcm.fail_command(LCM_GET_DIN, 0);
  lcm.set_di(0, 1);
  wait_reads(lcm, 20);
  EXPECT_EQ(count(0), 0);
  lcm.clear_fault(LCM_GET_DIN, 0);
  ASSERT_TRUE(wait_calls(0, 1));

  // A failed read at registration is ignored and keeps the old last state
  // (0, from before): the DI now at 1 is a change.
  ASSERT_EQ(set_din_event(0, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
  lcm.set_di(0, 0);
  ASSERT_EQ(set_din_event(0, cb, DIN_EVENT_RISE, 0), DIO_OK);
  ASSERT_EQ(set_din_event(0, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
  lcm.set_di(0, 1);
  lcm.fail_command(LCM_GET_DIN, 0);
  EXPECT_EQ(set_din_event(0, cb, DIN_EVENT_RISE, 0), DIO_OK);
  wait_reads(lcm, 10);
  EXPECT_EQ(count(0), 1);
  lcm.clear_fault(LCM_GET_DIN, 0);
  EXPECT_TRUE(wait_calls(0, 2));
}

// The arming belongs to the polling thread: a point cleared while armed and
// registered again while its DI still shows the watched state is timed from
// the old arming, so the call comes at the first pass once the hold time is
// over.
TEST_F(dio_monitor, arming_survives_clearing_and_registering_again) {
  lcm.set_di(2, 1);
  ASSERT_EQ(set_din_event(2, cb, DIN_EVENT_FALL, 1000), DIO_OK);
  wait_reads(lcm, 5);
  lcm.set_di(2, 0);
  wait_reads(lcm, 5);  // armed
  ASSERT_EQ(set_din_event(2, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(count(2), 0);
  ASSERT_EQ(set_din_event(2, cb, DIN_EVENT_FALL, 1000), DIO_OK);
  wait_reads(lcm, 5);
  EXPECT_EQ(count(2), 1) << "registering reset the arming";
}

TEST_F(dio_monitor, cleared_entries_are_no_longer_read) {
  lcm.set_di(3, 0);
  ASSERT_EQ(set_din_event(3, cb, DIN_EVENT_RISE, 0), DIO_OK);
  ASSERT_EQ(set_din_event(5, cb, DIN_EVENT_FALL, 40), DIO_OK);
  wait_reads(lcm, 10);
  ASSERT_EQ(set_din_event(3, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
  ASSERT_EQ(set_din_event(5, cb, DIN_EVENT_NONE, 40), DIO_OK);
  const uint64_t opens = lcm.opens();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lcm.opens(), opens);

  // The thread still runs: a new registration is served.
  ASSERT_EQ(set_din_event(3, cb, DIN_EVENT_RISE, 0), DIO_OK);
  wait_reads(lcm, 5);
  lcm.set_di(3, 1);
  EXPECT_TRUE(wait_calls(3, 1));
}

namespace {

std::atomic<int> reenter_results[3];

// Runs on the polling thread with the table lock held.
void reenter(int point) {
  record(point);
  int m;
  unsigned d;
  reenter_results[0] = get_din_event(point, &m, &d);
  reenter_results[1] = set_din_event(point, nullptr, DIN_EVENT_NONE, 0);
  reenter_results[2] = set_din_event(point + 1, record, DIN_EVENT_RISE, 0);
}

}  // namespace

TEST_F(dio_monitor, callback_may_change_registrations) {
  for (auto& r : reenter_results) r = 99;
  lcm.set_di(4, 0);
  lcm.set_di(5, 0);
  ASSERT_EQ(set_din_event(4, reenter, DIN_EVENT_RISE, 0), DIO_OK);
  wait_reads(lcm, 5);
  lcm.set_di(4, 1);
  ASSERT_TRUE(wait_calls(4, 1));
  wait_reads(lcm, 5);
  for (auto& r : reenter_results) EXPECT_EQ(r.load(), DIO_OK);
  expect_event(4, DIN_EVENT_NONE, 0);
  expect_event(5, DIN_EVENT_RISE, 0);
  // The pass released the lock: the point registered in the callback is
  // served, and other threads can register again.
  lcm.set_di(5, 1);
  EXPECT_TRUE(wait_calls(5, 1));
  EXPECT_EQ(set_din_event(4, cb, DIN_EVENT_RISE, 0), DIO_OK);
  EXPECT_EQ(count(4), 1);
}
