// The block calls on a line that ends while they wait: each returns the
// bytes moved so far, or SIO_ERR_IO when none, delivers what had arrived,
// and spends no CPU on the dead line.
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "proc.h"
#include "sio_fixture.h"

using namespace devsim::testkit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kLen = 16;
// More than the driver's transmit buffer holds.
constexpr int kBigLen = 6000;
// Longer than any test runs: a timeout form must end with the line, not here.
constexpr int kLongLimitMs = 60'000;
// A want meaning: some bytes moved, but not all.
constexpr int kPart = -1000;

// What keeps a write waiting before the line ends.
enum class Output {
  free,        // nothing: reads only
  draining,    // all bytes with the driver, which sends one a second
  cts_held,    // hardware flow control with CTS low: the driver takes what its buffer holds
};

struct DeadLineCase {
  const char* name;
  std::function<int(int port, char* buf)> call;
  std::string sent_before;  // by the far end, just before it goes
  Output output;
  int want;  // the call's result, or kPart
};

void PrintTo(const DeadLineCase& c, std::ostream* os) { *os << c.name; }

const DeadLineCase kCases[] = {
    {"block_read_nothing", [](int p, char* b) { return sio_block_read(p, b, kLen); }, "", Output::free, SIO_ERR_IO},
    {"block_read_part", [](int p, char* b) { return sio_block_read(p, b, kLen); }, "abc", Output::free, 3},
    {"block_read_timeout_nothing", [](int p, char* b) { return sio_block_read_timeout(p, b, kLen, kLongLimitMs); },
     "", Output::free, SIO_ERR_IO},
    {"block_read_timeout_part", [](int p, char* b) { return sio_block_read_timeout(p, b, kLen, kLongLimitMs); },
     "abcde", Output::free, 5},
    {"linput_nothing", [](int p, char* b) { return sio_linput(p, b, kLen, '\n'); }, "", Output::free, SIO_ERR_IO},
    {"linput_part", [](int p, char* b) { return sio_linput(p, b, kLen, '\n'); }, "no end", Output::free, 6},
    {"linput_timeout_nothing", [](int p, char* b) { return sio_linput_timeout(p, b, kLen, '\n', kLongLimitMs); },
     "", Output::free, SIO_ERR_IO},
    {"linput_timeout_part", [](int p, char* b) { return sio_linput_timeout(p, b, kLen, '\n', kLongLimitMs); }, "xy",
     Output::free, 2},
    {"block_write_draining", [](int p, char* b) { return sio_block_write(p, b, kLen); }, "", Output::draining, kLen},
    {"block_write_timeout_draining",
     [](int p, char* b) { return sio_block_write_timeout(p, b, kLen, kLongLimitMs); }, "", Output::draining, kLen},
    {"block_write_held", [](int p, char* b) { return sio_block_write(p, b, kBigLen); }, "", Output::cts_held, kPart},
    {"block_write_timeout_held", [](int p, char* b) { return sio_block_write_timeout(p, b, kBigLen, kLongLimitMs); },
     "", Output::cts_held, kPart},
};

// How the line ends: the far end closes its side, or the simulated driver
// hangs the line up.
enum class Ending { far_closes, hang_up };

void PrintTo(Ending e, std::ostream* os) { *os << (e == Ending::far_closes ? "far_closes" : "hang_up"); }

class dead_line_wait : public SioOpenPortTest<0>,
                       public ::testing::WithParamInterface<std::tuple<DeadLineCase, Ending>> {
 protected:
  void end_line(Ending how) {
    if (how == Ending::far_closes)
      close_far(kPort);
    else
      far[kPort] = hang_up(dev, kPort, far[kPort]);
  }
};

TEST_P(dead_line_wait, ends_the_wait_without_spinning) {
  const DeadLineCase& c = std::get<0>(GetParam());
  if (c.output == Output::draining) set_output_drain(dev, kPort, 1);
  if (c.output == Output::cts_held) {
    ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_HARDWARE), SIO_OK);
    set_modem_inputs(dev, kPort, 0);
  }
  char buf[kBigLen];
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
  end_line(std::get<1>(GetParam()));
  waiter.join();

  if (c.want == kPart) {
    EXPECT_GT(result, 0);
    EXPECT_LT(result, kBigLen);
  } else {
    EXPECT_EQ(result, c.want);
  }
  if (result > 0 && c.output == Output::free) {
    EXPECT_EQ(std::string(buf, static_cast<size_t>(result)), c.sent_before);
  }
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(returned - closed).count(), 2000);
  // Over 350 ms of waiting and the end itself: a poll every 10 ms costs
  // well under a millisecond; a spin would cost all of it.
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, 0.05);
}

INSTANTIATE_TEST_SUITE_P(sio_dead_line, dead_line_wait,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Ending::far_closes, Ending::hang_up)),
                         [](const auto& tc) {
                           return std::string(std::get<0>(tc.param).name) +
                                  (std::get<1>(tc.param) == Ending::far_closes ? "_far_closes" : "_hang_up");
                         });

using sio_dead_line = SioOpenPortTest<0>;

// A call made on a line that is dead already ends at once.
TEST_F(sio_dead_line, calls_on_a_hung_up_line_end_at_once) {
  far[kPort] = hang_up(dev, kPort, far[kPort]);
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

// The far end going away is no hang-up: sio sets CLOCAL, so the port reads
// its lines gone and carries on, and the next far end gets what is sent.
TEST_F(sio_dead_line, a_far_end_that_goes_leaves_the_line_up) {
  set_modem_inputs(dev, kPort, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
  EXPECT_EQ(sio_lstatus(kPort), SIO_LS_CTS | SIO_LS_DSR | SIO_LS_DCD);
  ASSERT_EQ(sio_write(kPort, "unread", 6), 6);
  far[kPort] = far_end_leaves(dev, kPort, far[kPort]);
  EXPECT_EQ(sio_lstatus(kPort), 0);
  set_modem_inputs(dev, kPort, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);  // the next far end
  ASSERT_EQ(sio_write(kPort, "next", 4), 4);
  EXPECT_EQ(read_far(far[kPort], 64, 300), "next");
}

// A hung-up port stays dead until the program closes and opens it again,
// which gives it a live line with the defaults of a fresh open.
TEST_F(sio_dead_line, close_and_open_again_after_a_hang_up) {
  ASSERT_EQ(sio_baud(kPort, 115200), SIO_OK);
  far[kPort] = hang_up(dev, kPort, far[kPort]);
  EXPECT_EQ(sio_write(kPort, "x", 1), -1);
  EXPECT_EQ(sio_lstatus(kPort), SIO_ERR_SYSTEM);
  EXPECT_EQ(sio_close(kPort), SIO_OK);
  ASSERT_EQ(sio_open(kPort), SIO_OK);
  EXPECT_EQ(sio_getbaud(kPort), 38400);
  ASSERT_EQ(sio_write(kPort, "back", 4), 4);
  EXPECT_EQ(read_far(far[kPort], 4), "back");
  write_far(far[kPort], "in");
  char buf[2];
  EXPECT_EQ(sio_block_read_timeout(kPort, buf, 2, 2000), 2);
}

}  // namespace
