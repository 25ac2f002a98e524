// Modem lines, break and interface on a simulated port, seen from the
// driver's side: its line states, its recorded break and interface events.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

#include "sio_fixture.h"

namespace {

using devsim::EventKind;
using devsim::SerialFault;
using devsim::testkit::EventRecord;

// Masking with this pair leaves the tests on sio_lctrl, sio_DTR and sio_RTS comparing D, R or 0,
// without the other bits of the modem word.
constexpr int kControl = TIOCM_DTR | TIOCM_RTS;

// The helpers read what the simulated driver recorded, so a test can set a call's return code
// against what really reached the line.
class sio_modem : public SioOpenPortTest<5> {
 protected:
  int lines() { return devsim::testkit::control_lines(dev, kPort) & kControl; }
  // Returned by value, so it is a snapshot: events recorded later show up only in a new call.
  std::vector<EventRecord> events(EventKind kind) { return devsim::testkit::port_events(dev, kPort, kind); }

  // Waits (up to 10 s) until the driver has recorded n events of a kind.
  bool wait_events(EventKind kind, size_t n) {
    // Polls because the awaited event comes from another thread. Accepting n or more keeps it from
    // missing the moment when further events follow quickly.
    for (int i = 0; i < 10000; ++i) {
      if (events(kind).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// ---- Status lines --------------------------------------------------------

TEST_F(sio_modem, status_lines_table) {
  struct Case {
    int inputs;  // TIOCM_* bits the far side presents
    int status;
  };
  constexpr Case kCases[] = {
      {0, 0x00},
      {TIOCM_CTS | TIOCM_CAR, SIO_LS_CTS | SIO_LS_DCD},
      {TIOCM_CTS, SIO_LS_CTS},
      {TIOCM_DSR, SIO_LS_DSR},
      {TIOCM_RNG, SIO_LS_RI},
      {TIOCM_CAR, SIO_LS_DCD},
      {TIOCM_DSR | TIOCM_RNG, SIO_LS_DSR | SIO_LS_RI},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR, 0x0F},
  };
  // Rows that expect named constants would still pass if the header's values moved; this pins one
  // pair to its number at compile time.
  static_assert(SIO_LS_CTS + SIO_LS_DCD == 0x09);
  // DTR and RTS are up (raised at open) and must not show.
  ASSERT_EQ(lines(), kControl);
  // All rows run on one open port, so they also show bits going away: CTS with DCD is followed by
  // CTS alone, which must read without DCD.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.inputs);
    devsim::testkit::set_modem_inputs(dev, kPort, c.inputs);
    EXPECT_EQ(sio_lstatus(kPort), c.status);
  }
}

TEST_F(sio_modem, status_read_refused) {
  // CTS goes up before the fault, so the last check has a non-zero status to find and shows that a
  // refused read leaves nothing behind.
  devsim::testkit::set_modem_inputs(dev, kPort, TIOCM_CTS);
  devsim::testkit::set_serial_fault(dev, kPort, SerialFault::tiocmget, true);
  EXPECT_EQ(sio_lstatus(kPort), SIO_ERR_SYSTEM);
  devsim::testkit::set_serial_fault(dev, kPort, SerialFault::tiocmget, false);
  EXPECT_EQ(sio_lstatus(kPort), SIO_LS_CTS);
}

// ---- Control lines -------------------------------------------------------

enum class Call { lctrl, dtr, rts };

// start and arg use the SIO_LC_* bits, end uses the driver's TIOCM_* bits. A refused call must
// leave the lines as start had them: {HW, 0x01, lctrl, 0x02} fails and still ends with DTR alone.
struct LineCase {
  int flow;   // flow value set before the call
  int start;  // SIO_LC_* lines up before the call
  Call call;
  int arg;
  int rc;
  int end;  // TIOCM_* lines up afterwards
};

constexpr int D = TIOCM_DTR;
constexpr int R = TIOCM_RTS;
constexpr int HW = SIO_FLOW_HARDWARE;
constexpr int SW = SIO_FLOW_SOFTWARE;

// The rows also fix the order of checks: under hardware flow control sio_RTS with 5 gives
// SIO_ERR_PARAM, so the argument is judged before the flow setting. A valid 0 is refused there
// too, though sio_lctrl may drop the same line.
constexpr LineCase kLineCases[] = {
    // No flow control: every line is the caller's.
    {0, 0x00, Call::lctrl, 0x03, SIO_OK, D | R},
    {0, 0x03, Call::lctrl, 0x00, SIO_OK, 0},
    {0, 0x02, Call::lctrl, 0x01, SIO_OK, D},
    {0, 0x01, Call::lctrl, 0x02, SIO_OK, R},
    {0, 0x00, Call::lctrl, 0xFF, SIO_OK, D | R},  // other bits ignored
    {0, 0x03, Call::lctrl, 0x04, SIO_OK, 0},
    {0, 0x00, Call::rts, 1, SIO_OK, R},
    {0, 0x03, Call::rts, 0, SIO_OK, D},
    {0, 0x01, Call::rts, 5, SIO_ERR_PARAM, D},
    {0, 0x00, Call::rts, -1, SIO_ERR_PARAM, 0},
    {0, 0x00, Call::dtr, 1, SIO_OK, D},
    {0, 0x03, Call::dtr, 0, SIO_OK, R},
    {0, 0x00, Call::dtr, 2, SIO_ERR_PARAM, 0},
    {0, 0x01, Call::dtr, 2, SIO_ERR_PARAM, D},
    {0, 0x01, Call::dtr, -1, SIO_ERR_PARAM, D},
    // Hardware flow control: RTS cannot be driven, only dropped by lctrl.
    {HW, 0x00, Call::lctrl, 0x03, SIO_ERR_HWFLOW, 0},  // DTR not raised either
    {HW, 0x01, Call::lctrl, 0x02, SIO_ERR_HWFLOW, D},
    {HW, 0x02, Call::lctrl, 0x01, SIO_OK, D},
    {HW, 0x03, Call::lctrl, 0x00, SIO_OK, 0},
    {HW, 0x00, Call::rts, 1, SIO_ERR_HWFLOW, 0},
    {HW, 0x02, Call::rts, 0, SIO_ERR_HWFLOW, R},
    {HW, 0x00, Call::rts, 5, SIO_ERR_PARAM, 0},
    {HW, 0x00, Call::dtr, 1, SIO_OK, D},
    {HW, 0x03, Call::dtr, 0, SIO_OK, R},
    {HW, 0x00, Call::dtr, 2, SIO_ERR_PARAM, 0},
    // Either bit of the hardware pair counts; software flow does not.
    {0x01, 0x00, Call::rts, 1, SIO_ERR_HWFLOW, 0},
    {0x02, 0x00, Call::lctrl, 0x02, SIO_ERR_HWFLOW, 0},
    {SW, 0x00, Call::rts, 1, SIO_OK, R},
    {SW, 0x00, Call::lctrl, 0x03, SIO_OK, D | R},
};

TEST_F(sio_modem, control_line_truth_table) {
  int i = 0;
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(testing::Message() << "row " << i++);
    // Flow control goes off first because under the hardware setting of an earlier row sio_lctrl
    // would refuse to raise RTS for start. The row's own flow value comes last, and must not move
    // the lines itself.
    ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_NONE), SIO_OK);
    ASSERT_EQ(sio_lctrl(kPort, c.start), SIO_OK);
    ASSERT_EQ(sio_flowctrl(kPort, c.flow), SIO_OK);
    int rc = 0;
    switch (c.call) {
      case Call::lctrl: rc = sio_lctrl(kPort, c.arg); break;
      case Call::dtr: rc = sio_DTR(kPort, c.arg); break;
      case Call::rts: rc = sio_RTS(kPort, c.arg); break;
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(lines(), c.end);
  }
}

// The UART's own bits of the modem word stay as the driver has them: on a
// PC-style 16550, OUT2 gates the interrupt line.
TEST_F(sio_modem, control_lines_keep_the_uart_bits) {
  // These bits are not the caller's to set through sio_lctrl. Writing a modem word built from DTR
  // and RTS alone would clear them.
  constexpr int kUart = TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
  // The driver raised OUT2 at open; the program sets LOOP itself.
  ASSERT_EQ(devsim::testkit::modem_outputs(dev, kPort) & kUart, TIOCM_OUT2);
  int loop = TIOCM_LOOP;
  // TIOCMBIS raises only the bits it is given. It goes straight to the descriptor, past sio, so
  // sio_lctrl can keep LOOP only by respecting the word the driver holds.
  ASSERT_EQ(ioctl(sio_port_to_fd(kPort), TIOCMBIS, &loop), 0);
  // The values take the lines up, down, both up, then DTR down with RTS kept, so each line is seen
  // to change while the other bits stay.
  for (int lines : {0x01, 0x00, 0x03, 0x02, 0x00}) {
    SCOPED_TRACE(lines);
    ASSERT_EQ(sio_lctrl(kPort, lines), SIO_OK);
    const int word = devsim::testkit::modem_outputs(dev, kPort);
    EXPECT_EQ(word & kUart, TIOCM_OUT2 | TIOCM_LOOP);
    EXPECT_EQ(word & kControl, ((lines & SIO_LC_DTR) ? D : 0) | ((lines & SIO_LC_RTS) ? R : 0));
  }
  // Under hardware flow control too, where RTS may only be dropped.
  ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_HARDWARE), SIO_OK);
  ASSERT_EQ(sio_lctrl(kPort, SIO_LC_DTR), SIO_OK);
  // Compared without a mask, so this also shows OUT1 and RTS down. RTS was already low from the
  // 0x00 that ended the loop.
  EXPECT_EQ(devsim::testkit::modem_outputs(dev, kPort), D | TIOCM_OUT2 | TIOCM_LOOP);
}

TEST_F(sio_modem, refused_control_requests) {
  // Both lines start low, so a request that got through despite the fault would show in the final
  // check.
  ASSERT_EQ(sio_lctrl(kPort, 0x00), SIO_OK);
  devsim::testkit::set_serial_fault(dev, kPort, SerialFault::tiocmset, true);
  EXPECT_EQ(sio_lctrl(kPort, 0x03), SIO_ERR_SYSTEM);
  // The single-line calls do not report the driver's answer.
  EXPECT_EQ(sio_DTR(kPort, 1), SIO_OK);
  EXPECT_EQ(sio_RTS(kPort, 1), SIO_OK);
  // Still low after three calls: SIO_OK from sio_DTR or sio_RTS does not prove that the line
  // moved.
  EXPECT_EQ(lines(), 0);
}

// ---- Break ---------------------------------------------------------------

struct BreakSpan {
  size_t pairs;
  uint64_t held_ns;  // of the last pair
};

BreakSpan break_span(const std::vector<EventRecord>& on, const std::vector<EventRecord>& off) {
  EXPECT_EQ(on.size(), off.size());
  // A failed EXPECT does not leave the function, so this return keeps back() off an empty list.
  // Two empty lists match in size and give 0 pairs, which the callers' count check catches.
  if (on.empty() || on.size() != off.size()) return {on.size(), 0};
  EXPECT_LT(on.back().index, off.back().index);
  // The times are unsigned, so the difference means something only when the break went on before
  // it went off, as the index check above expects.
  return {on.size(), off.back().mono_ns - on.back().mono_ns};
}

TEST_F(sio_modem, break_zero_and_negative_send_nothing) {
  EXPECT_EQ(sio_break_ex(kPort, 0), SIO_OK);
  EXPECT_EQ(sio_break_ex(kPort, -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_break_ex(kPort, INT_MIN), SIO_ERR_PARAM);
  EXPECT_TRUE(events(EventKind::break_on).empty());
  EXPECT_TRUE(events(EventKind::break_off).empty());
}

TEST_F(sio_modem, break_lengths) {
  using namespace std::chrono;
  // Below a microsecond there is no wait between setting and clearing.
  ASSERT_EQ(sio_break_ex(kPort, 999), SIO_OK);
  // 999 / 1000 is 0 microseconds, yet the driver must still see the break set and cleared once.
  BreakSpan span = break_span(events(EventKind::break_on), events(EventKind::break_off));
  EXPECT_EQ(span.pairs, 1u);
  EXPECT_LT(span.held_ns, 500'000'000u);

  // time / 1000 microseconds; the upper margin allows for a loaded machine.
  size_t pairs = 1;
  for (int us : {20'000, 150'000}) {
    SCOPED_TRACE(us);
    const auto t0 = steady_clock::now();
    // For 20'000 this passes 20,000,999 ns; the division drops the odd 999, leaving a wait of
    // 20,000 microseconds.
    ASSERT_EQ(sio_break_ex(kPort, us * 1000 + 999), SIO_OK);
    const auto took = steady_clock::now() - t0;
    // The driver's record keeps growing through the test, so the count goes from 1 to 2 to 3 and
    // held_ns belongs to the newest break.
    span = break_span(events(EventKind::break_on), events(EventKind::break_off));
    EXPECT_EQ(span.pairs, ++pairs);
    EXPECT_GE(span.held_ns, static_cast<uint64_t>(us) * 1000u);
    EXPECT_LT(span.held_ns, static_cast<uint64_t>(us) * 1000u + 1'000'000'000u);
    // The call itself must last as long as the break, as it returns only after clearing it.
    EXPECT_GE(took, microseconds(us));
  }
}

TEST_F(sio_modem, break_does_not_hold_up_the_port) {
  // 1.5 seconds leaves time for the calls below to finish within the break, and the nanosecond
  // count still fits an int.
  std::thread brk([] { EXPECT_EQ(sio_break_ex(kPort, 1'500'000'000), SIO_OK); });
  ASSERT_TRUE(wait_events(EventKind::break_on, 1));
  // Settings, status and interface calls go through while the break is on.
  EXPECT_EQ(sio_set_interface(kPort, 1), SIO_OK);
  EXPECT_EQ(sio_baud(kPort, 9600), SIO_OK);
  EXPECT_GE(sio_lstatus(kPort), 0);
  EXPECT_EQ(sio_DTR(kPort, 0), SIO_OK);
  // Taken before the join, so its last entry is the request made by sio_set_interface above.
  const auto iface = events(EventKind::iface);
  brk.join();
  const auto off = events(EventKind::break_off);
  ASSERT_EQ(off.size(), 1u);
  ASSERT_FALSE(iface.empty());
  // The index orders events of different kinds. Had the interface call waited for the break to
  // end, its event would come after break_off.
  EXPECT_LT(iface.back().index, off[0].index);
}

// An empty handler is enough: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the wait.
void on_signal(int) {}

TEST_F(sio_modem, signal_does_not_shorten_a_break) {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the wait is interrupted
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<pthread_t> who{};
  std::thread brk([&] {
    // Stored before the break starts, so the id is in place once the main thread has seen
    // break_on.
    who = pthread_self();
    EXPECT_EQ(sio_break_ex(kPort, 300'000'000), SIO_OK);
  });
  ASSERT_TRUE(wait_events(EventKind::break_on, 1));
  // The signals fall roughly 20, 40 and 60 ms into a 300 ms break, and are sent only while no
  // break_off is recorded.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (events(EventKind::break_off).empty()) pthread_kill(who.load(), SIGUSR1);
  }
  brk.join();
  sigaction(SIGUSR1, &old, nullptr);
  const BreakSpan span = break_span(events(EventKind::break_on), events(EventKind::break_off));
  EXPECT_EQ(span.pairs, 1u);
  // A wait that gave up at the first signal would have held the line for only about 20 ms.
  EXPECT_GE(span.held_ns, 300'000'000u);
}

// ---- Interface -----------------------------------------------------------

TEST_F(sio_modem, interface_codes) {
  int code = -1;
  ASSERT_EQ(sio_get_interface(kPort, &code), SIO_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(devsim::testkit::last_interface(dev, kPort), 0);  // sent by open

  // Each code differs from the one before it, starting from the 0 set at open, so a stale value
  // cannot pass. The last one, 1, is what the refused codes below must leave in place.
  for (int want : {2, 0, 3, 1}) {
    SCOPED_TRACE(want);
    const unsigned sent = devsim::testkit::interface_requests(dev, kPort);
    ASSERT_EQ(sio_set_interface(kPort, want), SIO_OK);
    EXPECT_EQ(devsim::testkit::interface_requests(dev, kPort), sent + 1);
    EXPECT_EQ(devsim::testkit::last_interface(dev, kPort), want);
    ASSERT_EQ(sio_get_interface(kPort, &code), SIO_OK);
    EXPECT_EQ(code, want);
  }

  const unsigned sent = devsim::testkit::interface_requests(dev, kPort);
  for (int bad : {4, -1, 1090, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(sio_set_interface(kPort, bad), SIO_ERR_PARAM);
    ASSERT_EQ(sio_get_interface(kPort, &code), SIO_OK);
    EXPECT_EQ(code, 1);
  }
  // Bad codes are turned down before the driver is asked, so its request count stands still.
  EXPECT_EQ(devsim::testkit::interface_requests(dev, kPort), sent);
}

TEST_F(sio_modem, interface_code_kept_when_the_driver_refuses) {
  devsim::testkit::set_serial_fault(dev, kPort, SerialFault::iface, true);
  // The driver's refusal does not reach the caller: the call succeeds and the query returns the
  // code asked for, 2, while the driver keeps the 0 from open.
  ASSERT_EQ(sio_set_interface(kPort, 2), SIO_OK);
  int code = -1;
  ASSERT_EQ(sio_get_interface(kPort, &code), SIO_OK);
  EXPECT_EQ(code, 2);
  const auto sent = events(EventKind::iface);
  ASSERT_FALSE(sent.empty());
  // In an interface event, a holds the requested code and b the driver's answer.
  EXPECT_EQ(sent.back().a, 2);
  EXPECT_EQ(sent.back().b, -EINVAL);
  EXPECT_EQ(devsim::testkit::last_interface(dev, kPort), 0);
}

TEST_F(sio_modem, interface_code_starts_at_zero_again_after_reopen) {
  ASSERT_EQ(sio_set_interface(kPort, 3), SIO_OK);
  ASSERT_EQ(sio_close(kPort), SIO_OK);
  ASSERT_EQ(sio_open(kPort), SIO_OK);
  int code = -1;
  ASSERT_EQ(sio_get_interface(kPort, &code), SIO_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(devsim::testkit::last_interface(dev, kPort), 0);
}

TEST_F(sio_modem, interface_query_without_a_destination) {
  EXPECT_EQ(sio_get_interface(kPort, nullptr), SIO_ERR_PARAM);
}

// ---- Guard order for the settings, modem, break and interface calls -------

struct GuardCase {
  const char* name;
  std::function<int(int port, int* out)> call;  // with arguments as bad as it takes
  int on_open;  // the result on an open port
};

const std::vector<GuardCase>& guard_cases() {
  // Rows share one open port and run in order. The getters can expect the defaults because the
  // setters above them are refused or, like 0x7FFFFFF0 with its low four bits clear, turn flow
  // control off. For sio_lctrl, -1 simply means both lines.
  static const std::vector<GuardCase> cases = {
      {"sio_ioctl", [](int p, int*) { return sio_ioctl(p, 200, 0x43); }, SIO_ERR_PARAM},
      {"sio_baud", [](int p, int*) { return sio_baud(p, -1); }, SIO_ERR_PARAM},
      {"sio_flowctrl", [](int p, int*) { return sio_flowctrl(p, 0x7FFFFFF0); }, SIO_OK},
      {"sio_getbaud", [](int p, int*) { return sio_getbaud(p); }, 38400},
      {"sio_getmode", [](int p, int*) { return sio_getmode(p); }, 0x03},
      {"sio_getflow", [](int p, int*) { return sio_getflow(p); }, 0x00},
      {"sio_lstatus", [](int p, int*) { return sio_lstatus(p); }, 0x00},
      {"sio_lctrl", [](int p, int*) { return sio_lctrl(p, -1); }, SIO_OK},
      {"sio_DTR", [](int p, int*) { return sio_DTR(p, 2); }, SIO_ERR_PARAM},
      {"sio_RTS", [](int p, int*) { return sio_RTS(p, 5); }, SIO_ERR_PARAM},
      {"sio_break_ex", [](int p, int*) { return sio_break_ex(p, -1); }, SIO_ERR_PARAM},
      {"sio_set_interface", [](int p, int*) { return sio_set_interface(p, 4); }, SIO_ERR_PARAM},
      {"sio_get_interface", [](int p, int* out) { return sio_get_interface(p, out); }, SIO_OK},
  };
  return cases;
}

TEST_F(sio_modem, guard_order_noinit_then_noport_then_param) {
  sio_release();
  // Counted after the release, so events from closing the port are not mistaken for events caused
  // by the guarded calls.
  const size_t before = devsim::testkit::port_events(dev, kPort).size();
  for (const GuardCase& c : guard_cases()) {
    SCOPED_TRACE(c.name);
    // A marker value: a call stopped by a guard must not write through the pointer.
    int out = 12345;
    EXPECT_EQ(c.call(kPort, &out), SIO_ERR_NOINIT);
    EXPECT_EQ(out, 12345);
  }
  ASSERT_EQ(sio_init(), SIO_OK);
  for (const GuardCase& c : guard_cases()) {
    SCOPED_TRACE(c.name);
    int out = 12345;
    // The rows with bad arguments must give SIO_ERR_NOPORT here as well, which shows that the port
    // is checked before the arguments.
    EXPECT_EQ(c.call(kPort, &out), SIO_ERR_NOPORT);
    EXPECT_EQ(out, 12345);
  }
  // The closed port's driver saw nothing of it.
  EXPECT_EQ(devsim::testkit::port_events(dev, kPort).size(), before);

  ASSERT_EQ(sio_open(kPort), SIO_OK);
  for (const GuardCase& c : guard_cases()) {
    SCOPED_TRACE(c.name);
    const size_t seen = devsim::testkit::port_events(dev, kPort).size();
    int out = 12345;
    EXPECT_EQ(c.call(kPort, &out), c.on_open);
    // Only refused arguments must leave the driver's record unchanged; accepted calls may add
    // events.
    if (c.on_open == SIO_ERR_PARAM) {
      EXPECT_EQ(devsim::testkit::port_events(dev, kPort).size(), seen);
    }
  }
}

}  // namespace
