// The polling thread while every entry is free: it sleeps, costing no CPU,
// and a fresh registration still gets its first pass at once. Each case
// needs a process of its own (CTest runs them so), since the polling thread
// lives as long as the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "proc.h"
#include "dio.h"
#include "lcm.h"
#include "monitor.h"
#include "testkit.h"

using namespace monitor;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

namespace {

// Frees its own entry, the only live one, from the polling thread.
void record_and_clear(int point) {
  record(point);
  set_din_event(point, nullptr, DIN_EVENT_NONE, 0);
}

// The thread that appeared since before was listed.
pid_t new_thread(const std::vector<pid_t>& before) {
  pid_t found = -1;
  for (pid_t tid : devsim::testkit::thread_ids())
    if (std::find(before.begin(), before.end(), tid) == before.end()) {
      EXPECT_EQ(found, -1) << "more than one new thread";
      found = tid;
    }
  return found;
}

// CPU seconds the thread uses over one second, and whether it touched the
// driver meanwhile.
void expect_idle(Lcm& lcm, pid_t tid, const char* when) {
  SCOPED_TRACE(when);
  std::this_thread::sleep_for(50ms);  // the pass that freed the last entry ends
  const uint64_t opens = lcm.opens();
  const double cpu0 = devsim::testkit::thread_cpu_seconds(tid);
  std::this_thread::sleep_for(1s);
  const double cpu1 = devsim::testkit::thread_cpu_seconds(tid);
  ASSERT_GE(cpu0, 0);
  ASSERT_GE(cpu1, 0);
  // Clock ticks are 10 ms; a thread passing every 100 us gathers several.
  EXPECT_LE(cpu1 - cpu0, 0.02) << "the idle polling thread used CPU";
  EXPECT_EQ(lcm.opens(), opens) << "the idle polling thread read a DI";
}

}  // namespace

TEST(dio_polling_thread, idle_while_every_entry_is_free_and_woken_by_a_registration) {
  SimDevice dev;
  Lcm lcm(dev);
  std::thread([] {}).join();  // a sanitizer's helper thread starts with the first one
  const std::vector<pid_t> before = devsim::testkit::thread_ids();

  // A callback that frees the last live entry sends the thread to sleep.
  lcm.set_di(2, 0);
  ASSERT_EQ(set_din_event(2, record_and_clear, DIN_EVENT_RISE, 0), DIO_OK);
  const pid_t tid = new_thread(before);
  ASSERT_GT(tid, 0);
  wait_reads(lcm, 5);
  lcm.set_di(2, 1);
  ASSERT_TRUE(wait_calls(2, 1));
  expect_idle(lcm, tid, "entry freed by its callback");

  // Each fresh registration wakes it: the change right after it is seen in
  // the first passes, not after some idle period.
  std::vector<int64_t> latency_ns;
  for (int round = 0; round < 7; ++round) {
    lcm.set_di(3, 0);
    const int calls_before = count(3);
    ASSERT_EQ(set_din_event(3, record, DIN_EVENT_RISE, 0), DIO_OK);
    const int64_t registered = now_ns();
    lcm.set_di(3, 1);
    ASSERT_TRUE(wait_calls(3, calls_before + 1));
    latency_ns.push_back(calls.last_ns[3].load() - registered);
    ASSERT_EQ(set_din_event(3, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
    std::this_thread::sleep_for(20ms);  // long enough to be waiting again
  }
  std::sort(latency_ns.begin(), latency_ns.end());
  EXPECT_LT(latency_ns[latency_ns.size() / 2], 10'000'000) << "median first call after a registration, ns";
  expect_idle(lcm, tid, "entry freed by another thread");

  // Passes resume as before: the live point is read in every pass.
  lcm.set_di(4, 0);
  ASSERT_EQ(set_din_event(4, record, DIN_EVENT_FALL, 40), DIO_OK);
  wait_reads(lcm, 20);
  EXPECT_EQ(count(4), 0);
  lcm.set_di(4, 1);
  wait_reads(lcm, 5);
  lcm.set_di(4, 0);
  EXPECT_TRUE(wait_calls(4, 1));
}
