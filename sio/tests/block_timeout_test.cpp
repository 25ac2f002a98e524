// The time-limited block calls: at the limit they return what was moved so
// far, before it what the plain block calls would, and with a limit of 0
// they take what is there without waiting.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sio_fixture.h"

using namespace devsim::testkit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kLimitMs = 200;
// A limit is kept to the step; the slack allows for a loaded machine.
constexpr long kSlackMs = 1500;

long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

// Waits until the port reports n bytes received.
bool wait_iqueue(int port, int n) {
  for (int i = 0; i < 1000; ++i) {
    if (sio_iqueue(port) == n) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

using sio_block_timeout = SioOpenPortTest<0>;

TEST_F(sio_block_timeout, negative_limit_is_refused_after_the_buffer_checks) {
  char buf[4] = {};
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, 4, -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_write_timeout(kPort, buf, 4, -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_linput_timeout(kPort, buf, 4, '\n', INT32_MIN), SIO_ERR_PARAM);
  // Also with a length of 0, which otherwise returns 0 at once.
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, 0, -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_write_timeout(kPort, buf, 0, -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_linput_timeout(kPort, buf, 0, '\n', -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_read_timeout(kPort, nullptr, 4, 100), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_write_timeout(kPort, buf, -1, 100), SIO_ERR_PARAM);
  EXPECT_EQ(sio_linput_timeout(kPort, nullptr, 0, '\n', 100), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, 0, 100), 0);
  EXPECT_EQ(sio_block_write_timeout(kPort, buf, 0, 100), 0);
  EXPECT_EQ(sio_linput_timeout(kPort, buf, 0, '\n', 100), 0);
  // Nothing reached the line.
  EXPECT_EQ(read_far(far[kPort], 1, 50), "");
}

TEST_F(sio_block_timeout, read_returns_what_came_by_the_limit) {
  char buf[16];
  memset(buf, '#', sizeof buf);
  auto t0 = Clock::now();
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, 10, kLimitMs), 0);
  long took = ms_since(t0);
  EXPECT_GE(took, kLimitMs);
  EXPECT_LT(took, kLimitMs + kSlackMs);

  std::thread sender([this] {
    std::this_thread::sleep_for(milliseconds(50));
    write_far(far[kPort], "abc");
  });
  t0 = Clock::now();
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, 10, kLimitMs), 3);
  took = ms_since(t0);
  sender.join();
  EXPECT_EQ(std::string(buf, 4), "abc#");
  EXPECT_GE(took, kLimitMs);
  EXPECT_LT(took, kLimitMs + kSlackMs);
}

TEST_F(sio_block_timeout, read_returns_early_once_everything_came) {
  char buf[8];
  std::thread sender([this] {
    std::this_thread::sleep_for(milliseconds(50));
    write_far(far[kPort], "12");
    std::this_thread::sleep_for(milliseconds(50));
    write_far(far[kPort], "3456");
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, 6, 20'000), 6);
  EXPECT_LT(ms_since(t0), 10'000);
  sender.join();
  EXPECT_EQ(std::string(buf, 6), "123456");
}

TEST_F(sio_block_timeout, linput_returns_the_part_line_at_the_limit) {
  char buf[16];
  write_far(far[kPort], "part");
  auto t0 = Clock::now();
  EXPECT_EQ(sio_linput_timeout(kPort, buf, sizeof buf, '\n', kLimitMs), 4);
  const long took = ms_since(t0);
  EXPECT_EQ(std::string(buf, 4), "part");
  EXPECT_GE(took, kLimitMs);
  EXPECT_LT(took, kLimitMs + kSlackMs);

  // A whole line ends the call before the limit; the rest stays waiting.
  write_far(far[kPort], "line\nnext");
  ASSERT_TRUE(wait_iqueue(kPort, 9));
  t0 = Clock::now();
  EXPECT_EQ(sio_linput_timeout(kPort, buf, sizeof buf, 0x10A, 20'000), 5);
  EXPECT_LT(ms_since(t0), 10'000);
  EXPECT_EQ(std::string(buf, 5), "line\n");
  EXPECT_EQ(sio_iqueue(kPort), 4);
}

TEST_F(sio_block_timeout, limit_of_zero_takes_what_is_there) {
  char buf[16];
  auto t0 = Clock::now();
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, sizeof buf, 0), 0);
  EXPECT_EQ(sio_linput_timeout(kPort, buf, sizeof buf, '\n', 0), 0);
  write_far(far[kPort], "ready\nmore");
  ASSERT_TRUE(wait_iqueue(kPort, 10));
  EXPECT_EQ(sio_linput_timeout(kPort, buf, sizeof buf, '\n', 0), 6);
  EXPECT_EQ(std::string(buf, 6), "ready\n");
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "more");

  // A write goes to the driver, and the call does not wait for a queue that
  // takes 100 s to drain.
  set_output_drain(dev, kPort, 1);
  EXPECT_EQ(sio_block_write_timeout(kPort, "out", 3, 0), 3);
  EXPECT_GT(sio_oqueue(kPort), 0);
  EXPECT_LT(ms_since(t0), kSlackMs);
  EXPECT_EQ(read_far(far[kPort], 3), "out");
}

TEST_F(sio_block_timeout, write_limit_covers_the_drain_wait) {
  // 100 bytes at 10 bytes/s stay in the queue for 10 s.
  set_output_drain(dev, kPort, 10);
  const std::string data(100, 'w');
  auto t0 = Clock::now();
  EXPECT_EQ(sio_block_write_timeout(kPort, data.data(), 100, kLimitMs), 100);
  const long took = ms_since(t0);
  EXPECT_GE(took, kLimitMs);
  EXPECT_LT(took, kLimitMs + kSlackMs);
  EXPECT_GT(sio_oqueue(kPort), 0);
  EXPECT_EQ(read_far(far[kPort], 100), data);

  // A queue that drains within the limit: the call returns once it has.
  ASSERT_EQ(sio_flush(kPort, 1), SIO_OK);
  set_output_drain(dev, kPort, 4000);
  const std::string more(400, 'm');  // about 100 ms in the queue
  t0 = Clock::now();
  EXPECT_EQ(sio_block_write_timeout(kPort, more.data(), 400, 20'000), 400);
  EXPECT_GE(ms_since(t0), 90);
  EXPECT_LT(ms_since(t0), 10'000);
  EXPECT_EQ(sio_oqueue(kPort), 0);
  EXPECT_EQ(read_far(far[kPort], 400), more);
}

}  // namespace
