// The time-limited calls on a line that flow control holds: CTS low under
// hardware flow control, or an XOFF from the far end under software flow
// control. The driver takes what its transmit buffer holds and sends none
// of it; the call ends at its limit with the count taken so far, and those
// bytes go once the far end lets them.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "proc.h"
#include "sio_fixture.h"

using namespace devsim::testkit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kLimitMs = 300;
constexpr long kSlackMs = 1500;
// More than a driver's transmit buffer holds, so the writing stalls too,
// not only the drain wait.
constexpr int kLen = 6000;

enum class Hold { cts_low, xoff };

struct StallCase {
  const char* name;
  Hold hold;
  int flow;
  // Whether the driver must report room while it holds the line. The
  // simulated driver does under CTS; under XOFF it stops the pty itself,
  // which may then report no room, so the call can end having handed over
  // nothing.
  bool room_while_held;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class flow_stall : public SioOpenPortTest<0>, public ::testing::WithParamInterface<StallCase> {
 protected:
  void hold(Hold h) {
    if (h == Hold::cts_low)
      set_modem_inputs(dev, kPort, 0);
    else
      write_far(far[kPort], "\x13");
  }
  void let_go(Hold h) {
    if (h == Hold::cts_low)
      set_modem_inputs(dev, kPort, TIOCM_CTS);
    else
      write_far(far[kPort], "\x11");
  }
};

long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

TEST_P(flow_stall, write_timeout_ends_at_its_limit_with_the_count_taken) {
  const StallCase& c = GetParam();
  ASSERT_EQ(sio_flowctrl(kPort, c.flow), SIO_OK);
  hold(c.hold);
  std::this_thread::sleep_for(milliseconds(50));  // the XOFF reaches the driver
  std::string data(kLen, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);

  const double cpu0 = this_thread_cpu_seconds();
  const auto t0 = Clock::now();
  const int n = sio_block_write_timeout(kPort, data.data(), kLen, kLimitMs);
  const long took = ms_since(t0);
  const double cpu = this_thread_cpu_seconds() - cpu0;

  if (c.room_while_held) {
    EXPECT_GT(n, 0);
  }
  EXPECT_GE(n, 0);
  EXPECT_LT(n, kLen);
  EXPECT_GE(took, kLimitMs);
  EXPECT_LT(took, kLimitMs + kSlackMs);
  EXPECT_LT(cpu, 0.05);  // a stalled write is no busy one
  // Held: nothing has reached the far end, all of it waits in the driver.
  EXPECT_EQ(read_far(far[kPort], 1, 100), "");
  EXPECT_EQ(sio_oqueue(kPort), n);

  // Let go: exactly the bytes taken arrive, in order.
  let_go(c.hold);
  EXPECT_EQ(read_far(far[kPort], static_cast<size_t>(n)), data.substr(0, static_cast<size_t>(n)));
}

TEST_P(flow_stall, held_drain_wait_ends_at_the_limit) {
  const StallCase& c = GetParam();
  ASSERT_EQ(sio_flowctrl(kPort, c.flow), SIO_OK);
  hold(c.hold);
  std::this_thread::sleep_for(milliseconds(50));
  // All of it fits the driver's buffer; only the drain wait is held.
  const auto t0 = Clock::now();
  const int n = sio_block_write_timeout(kPort, "held", 4, kLimitMs);
  const long took = ms_since(t0);
  if (c.room_while_held) {
    EXPECT_EQ(n, 4);
  } else {
    EXPECT_TRUE(n == 0 || n == 4) << n;
  }
  EXPECT_GE(took, kLimitMs);
  EXPECT_LT(took, kLimitMs + kSlackMs);
  EXPECT_EQ(sio_oqueue(kPort), n);
  EXPECT_EQ(read_far(far[kPort], 1, 100), "");
  let_go(c.hold);
  EXPECT_EQ(read_far(far[kPort], 4, 500), std::string("held", static_cast<size_t>(n)));
}

INSTANTIATE_TEST_SUITE_P(sio_flow_stall, flow_stall,
                         ::testing::Values(StallCase{"cts_low", Hold::cts_low, SIO_FLOW_HARDWARE, true},
                                           StallCase{"xoff", Hold::xoff, SIO_FLOW_SOFTWARE, false}),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
