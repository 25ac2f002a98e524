// The block calls on a line that ends while they wait: each returns the
// bytes moved so far, or SIO_ERR_IO when none, delivers what had arrived,
// and spends no CPU on the dead line.
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "cpu_time.h"
#include "sio_fixture.h"

using namespace devsim::testkit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kLen = 16;
// Longer than any test runs: a timeout form must end with the line, not here.
constexpr int kLongLimitMs = 60'000;

struct DeadLineCase {
  const char* name;
  std::function<int(int port, char* buf)> call;
  std::string sent_before;  // by the far end, just before it goes
  bool stall_output;        // a queue that drains for minutes keeps a write waiting
  int want;                 // the call's result
};

void PrintTo(const DeadLineCase& c, std::ostream* os) { *os << c.name; }

const DeadLineCase kCases[] = {
    {"block_read_nothing", [](int p, char* b) { return sio_block_read(p, b, kLen); }, "", false, SIO_ERR_IO},
    {"block_read_part", [](int p, char* b) { return sio_block_read(p, b, kLen); }, "abc", false, 3},
    {"block_read_timeout_nothing", [](int p, char* b) { return sio_block_read_timeout(p, b, kLen, kLongLimitMs); },
     "", false, SIO_ERR_IO},
    {"block_read_timeout_part", [](int p, char* b) { return sio_block_read_timeout(p, b, kLen, kLongLimitMs); },
     "abcde", false, 5},
    {"linput_nothing", [](int p, char* b) { return sio_linput(p, b, kLen, '\n'); }, "", false, SIO_ERR_IO},
    {"linput_part", [](int p, char* b) { return sio_linput(p, b, kLen, '\n'); }, "no end", false, 6},
    {"linput_timeout_part", [](int p, char* b) { return sio_linput_timeout(p, b, kLen, '\n', kLongLimitMs); }, "xy",
     false, 2},
    // All 16 bytes are with the driver; the call waits for them to leave.
    {"block_write_draining", [](int p, char* b) { return sio_block_write(p, b, kLen); }, "", true, kLen},
    {"block_write_timeout_draining",
     [](int p, char* b) { return sio_block_write_timeout(p, b, kLen, kLongLimitMs); }, "", true, kLen},
};

class dead_line_wait : public SioOpenPortTest<0>, public ::testing::WithParamInterface<DeadLineCase> {};

TEST_P(dead_line_wait, far_end_closing_ends_the_wait_without_spinning) {
  const DeadLineCase& c = GetParam();
  if (c.stall_output) set_output_drain(dev, kPort, 1);
  char buf[kLen];
  memset(buf, '.', sizeof buf);
  int result = 0;
  double cpu = -1;
  Clock::time_point returned;
  std::thread waiter([&] {
    const double cpu0 = this_thread_cpu_seconds();
    result = c.call(kPort, buf);
    returned = Clock::now();
    cpu = this_thread_cpu_seconds() - cpu0;
  });
  // The call waits on a live, idle line first.
  std::this_thread::sleep_for(milliseconds(300));
  if (!c.sent_before.empty()) write_far(far[kPort], c.sent_before);
  std::this_thread::sleep_for(milliseconds(50));
  const Clock::time_point closed = Clock::now();
  close_far(kPort);
  waiter.join();

  EXPECT_EQ(result, c.want);
  if (result > 0 && !c.stall_output) {
    EXPECT_EQ(std::string(buf, static_cast<size_t>(result)), c.sent_before);
  }
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(returned - closed).count(), 2000);
  // Over 350 ms of waiting and the end itself: a poll every 10 ms costs
  // well under a millisecond; a spin would cost all of it.
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, 0.05);
}

INSTANTIATE_TEST_SUITE_P(sio_dead_line, dead_line_wait, ::testing::ValuesIn(kCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

using sio_dead_line = SioOpenPortTest<0>;

// A call made on a line that is dead already ends at once.
TEST_F(sio_dead_line, calls_on_a_dead_line_end_at_once) {
  close_far(kPort);
  char buf[kLen] = {};
  const auto t0 = Clock::now();
  EXPECT_EQ(sio_block_read(kPort, buf, kLen), SIO_ERR_IO);
  EXPECT_EQ(sio_block_write(kPort, buf, kLen), SIO_ERR_IO);
  EXPECT_EQ(sio_linput(kPort, buf, kLen, '\n'), SIO_ERR_IO);
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, kLen, kLongLimitMs), SIO_ERR_IO);
  EXPECT_EQ(sio_block_write_timeout(kPort, buf, kLen, kLongLimitMs), SIO_ERR_IO);
  EXPECT_EQ(sio_linput_timeout(kPort, buf, kLen, '\n', kLongLimitMs), SIO_ERR_IO);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 2000);
}

}  // namespace
