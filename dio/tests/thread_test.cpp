// The DI event monitor's polling thread: started exactly once, not reported
// as running when it could not be started, and safe under concurrent use.
// Each case needs a process of its own (CTest runs them so), since the
// polling thread lives as long as the process.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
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

int tasks_listed() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Threads of this process. A sanitizer may add a helper thread when the
// process first starts one, so count only after warm_up(). The count is
// taken once it holds still: under qemu-user a joined thread can stay
// listed for a moment after pthread_join returns.
int thread_count() {
  int n = tasks_listed();
  for (int i = 0; i < 50; ++i) {
    usleep(20000);
    const int again = tasks_listed();
    if (again == n) break;
    n = again;
  }
  return n;
}

void warm_up() { std::thread([] {}).join(); }

}  // namespace

TEST(dio_polling_thread, racing_first_registrations_start_one) {
  SimDevice dev;
  Lcm lcm(dev);
  warm_up();
  const int before = thread_count();
  ASSERT_GT(before, 0);
  std::atomic<int> ready{0};
  std::atomic<int> results[8];
  std::vector<std::thread> racers;
  for (int p = 0; p < 8; ++p) {
    racers.emplace_back([&, p] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();  // 8 threads may share 2 cores
      results[p] = set_din_event(p, record, DIN_EVENT_RISE, 0);
    });
  }
  for (auto& t : racers) t.join();
  for (int p = 0; p < 8; ++p) EXPECT_EQ(results[p].load(), DIO_OK);
  EXPECT_EQ(thread_count(), before + 1);

  // The one thread serves every point.
  wait_reads(lcm, 16);
  for (int p = 0; p < 8; ++p) lcm.set_di(p, 1);
  for (int p = 0; p < 8; ++p) EXPECT_TRUE(wait_calls(p, 1)) << p;
  wait_reads(lcm, 16);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(count(p), 1) << p;
}

TEST(dio_polling_thread, start_failure_is_reported_and_retried) {
  SimDevice dev;
  Lcm lcm(dev);
  // Thread creation is made to fail by the process limit, which binds only
  // an unprivileged user: as root, become nobody first (the device's state
  // must then be open to it).
  warm_up();
  if (geteuid() == 0) {
    const std::string state = dev.dir() + "/state";
    ASSERT_EQ(chmod(dev.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(state.c_str(), 0666), 0);
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    prctl(PR_SET_DUMPABLE, 1);  // leak checking traces the process at exit
  }
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
  pthread_t probe;
  if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    pthread_join(probe, nullptr);
    setrlimit(RLIMIT_NPROC, &old);
    GTEST_SKIP() << "this process may create threads beyond its limit";
  }
  const int before = thread_count();

  lcm.set_di(3, 0);
  EXPECT_EQ(set_din_event(3, record, DIN_EVENT_RISE, 0), DIO_ERR_DEVICE);
  int mode = 99;
  unsigned duration = 99;
  EXPECT_EQ(get_din_event(3, &mode, &duration), DIO_OK);
  EXPECT_EQ(mode, DIN_EVENT_NONE);
  EXPECT_EQ(duration, 0u);
  EXPECT_EQ(thread_count(), before);

  // A later registration tries again.
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &old), 0);
  EXPECT_EQ(set_din_event(3, record, DIN_EVENT_RISE, 0), DIO_OK);
  EXPECT_EQ(thread_count(), before + 1);
  wait_reads(lcm, 5);
  lcm.set_di(3, 1);
  EXPECT_TRUE(wait_calls(3, 1));
}

namespace {

constexpr unsigned kDurations[] = {0, 40, 60, 1000};
std::atomic<int> stress_bad{0};
std::atomic<int> stress_calls{0};

bool plausible(int mode, unsigned duration) {
  bool known = false;
  for (unsigned d : kDurations) known = known || d == duration;
  return known && mode >= DIN_EVENT_NONE && mode <= DIN_EVENT_FALL;
}

// Reads back and sometimes re-registers from the polling thread.
void stress_callback(int point) {
  stress_calls.fetch_add(1);
  int mode;
  unsigned duration;
  if (get_din_event(point, &mode, &duration) != DIO_OK || !plausible(mode, duration)) stress_bad.fetch_add(1);
  int state;
  get_dout_state(point, &state);
  if (point % 2 && set_din_event(point, stress_callback, DIN_EVENT_FALL, 0) != DIO_OK) stress_bad.fetch_add(1);
}

}  // namespace

TEST(dio_polling_thread, stress_register_clear_and_read_while_inputs_change) {
  SimDevice dev;
  Lcm lcm(dev);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t) + 1);
      while (!stop.load()) {
        int point = static_cast<int>(rng() % 8);
        unsigned r = static_cast<unsigned>(rng());
        int mode = static_cast<int>(r % 3) - 1;
        unsigned duration = kDurations[(r / 3) % 4];
        if (set_din_event(point, mode < 0 && r % 2 ? nullptr : stress_callback, mode, duration) != DIO_OK)
          stress_bad.fetch_add(1);
        usleep(100);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t) + 10);
      while (!stop.load()) {
        int mode;
        unsigned duration;
        if (get_din_event(static_cast<int>(rng() % 8), &mode, &duration) != DIO_OK || !plausible(mode, duration))
          stress_bad.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    std::minstd_rand rng(99);
    while (!stop.load()) {
      lcm.set_di(static_cast<int>(rng() % 8), static_cast<int32_t>(rng() % 2));
      usleep(200);
    }
  });
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : threads) t.join();
  for (int p = 0; p < 8; ++p) EXPECT_EQ(set_din_event(p, nullptr, DIN_EVENT_NONE, 0), DIO_OK);
  EXPECT_EQ(stress_bad.load(), 0);
  EXPECT_GT(stress_calls.load(), 0);
}
