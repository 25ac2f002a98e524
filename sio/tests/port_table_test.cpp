// The port table: initialisation, the port guard's order of checks, opening
// with raw defaults, the list surgery of close and release, and lookups.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ostream>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "proc.h"
#include "sio_fixture.h"
#include "port_table.h"

using namespace devsim::testkit;

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing. It fails once the number
// is closed, but a later open may reuse the number, so ask right after the close under test.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The ports in the list, in list order.
std::vector<int> list_order() {
  std::vector<int> ports;
  // The lock covers the whole walk, so no link changes under it. The caller gets a copy and can go
  // on to call the library with the lock released again.
  sio::MutexLock lock(sio::smutex);
  for (sio::serial_info* sp = sio::serial_info_head; sp; sp = sp->next) ports.push_back(sp->port);
  return ports;
}

// Every guarded call of the transfer and lifecycle calls, each given
// arguments that would be refused if the guard let it through.
struct GuardedCall {
  const char* name;
  std::function<int(int port)> call;
  // False where no argument besides the port can be refused. The guard test leaves these calls out
  // once the port is open, since they would then do real work: sio_putch would put 0x41 on the
  // line.
  bool has_param_check;
};

const std::vector<GuardedCall>& guarded_calls() {
  // Static because the table's lambdas capture nothing and outlive the call that builds them.
  static char buf[8];
  static const std::vector<GuardedCall> calls = {
      {"sio_port_to_fd", [](int p) { return sio_port_to_fd(p); }, false},
      {"sio_read", [](int p) { return sio_read(p, nullptr, 1); }, true},
      {"sio_write", [](int p) { return sio_write(p, buf, -1); }, true},
      {"sio_block_read", [](int p) { return sio_block_read(p, nullptr, 0); }, true},
      {"sio_block_write", [](int p) { return sio_block_write(p, buf, -5); }, true},
      {"sio_getch", [](int p) { return sio_getch(p); }, false},
      {"sio_putch", [](int p) { return sio_putch(p, 0x41); }, false},
      {"sio_linput", [](int p) { return sio_linput(p, nullptr, 4, '\n'); }, true},
      {"sio_flush", [](int p) { return sio_flush(p, 3); }, true},
      {"sio_iqueue", [](int p) { return sio_iqueue(p); }, false},
      {"sio_oqueue", [](int p) { return sio_oqueue(p); }, false},
      {"sio_block_read_timeout", [](int p) { return sio_block_read_timeout(p, buf, 0, -1); }, true},
      {"sio_block_write_timeout", [](int p) { return sio_block_write_timeout(p, nullptr, 4, 100); }, true},
      {"sio_linput_timeout", [](int p) { return sio_linput_timeout(p, buf, -1, '\n', 10); }, true},
  };
  return calls;
}

// Runs open_port in a forked child that leads a session of its own and has
// no controlling terminal yet, as a daemon started from inittab; returns the
// child's tty_nr afterwards, or a word saying what failed.
std::string session_leader_tty_after(bool (*open_port)()) {
  // The steps run in order: a child that already had a terminal could not take another, so that is
  // ruled out before the open, and "0" afterwards means the open took none. open_port is a plain
  // function pointer, so the lambdas passed in cannot capture, not even the test's device.
  return in_new_session([open_port] {
    return controlling_tty() != 0 ? std::string("tty before open")
           : !open_port()         ? std::string("open")
                                  : std::to_string(controlling_tty());
  });
}

}  // namespace

using sio_port_table = SioTest;

TEST_F(sio_port_table, open_flags_are_read_write_non_blocking_and_no_controlling_terminal) {
  ASSERT_EQ(sio_open(0), SIO_OK);
  const auto opens = port_events(dev, 0, devsim::EventKind::open);
  ASSERT_EQ(opens.size(), 1u);
  // O_LARGEFILE is the C library's own on 32-bit targets.
  EXPECT_EQ(opens[0].a & ~static_cast<int64_t>(O_LARGEFILE), O_RDWR | O_NONBLOCK | O_NOCTTY);
}

TEST_F(sio_port_table, session_leader_does_not_take_the_port_as_its_terminal) {
  if (emulated()) GTEST_SKIP() << "an emulator's /proc/self/stat shows no controlling terminal";
  EXPECT_EQ(session_leader_tty_after([] { return sio_open(0) == SIO_OK; }), "0");
  // The check can tell: an open of the node without O_NOCTTY takes it.
  struct stat tty {};
  ASSERT_EQ(stat(port_tty(dev, 0).c_str(), &tty), 0);
  EXPECT_EQ(session_leader_tty_after([] { return open("/dev/ttyM0", O_RDWR | O_NONBLOCK) >= 0; }),
            std::to_string(tty.st_rdev));
}

TEST_F(sio_port_table, guard_reports_not_initialised_then_not_open_then_bad_argument) {
  // The same arguments go in on all three passes and only the library's state changes, so each
  // result shows which check comes first. The bad arguments must stay unnoticed here and on the
  // next pass.
  for (const auto& c : guarded_calls()) EXPECT_EQ(c.call(0), SIO_ERR_NOINIT) << c.name;
  ASSERT_EQ(sio_init(), SIO_OK);
  for (const auto& c : guarded_calls()) EXPECT_EQ(c.call(0), SIO_ERR_NOPORT) << c.name;
  ASSERT_EQ(sio_open(0), SIO_OK);
  for (const auto& c : guarded_calls())
    if (c.has_param_check) {
      EXPECT_EQ(c.call(0), SIO_ERR_PARAM) << c.name;
    }
  // Nothing reached the line.
  EXPECT_EQ(read_far(far[0], 1, 50), "");
}

TEST_F(sio_port_table, open_without_init_initialises_and_init_changes_nothing) {
  ASSERT_EQ(sio_open(1), SIO_OK);
  EXPECT_GE(sio_port_to_fd(1), 0);
  EXPECT_EQ(sio_init(), SIO_OK);
  EXPECT_EQ(sio_init(), SIO_OK);
  // An init that reset the table would lose port 1 here, and the lookup below would fail.
  EXPECT_EQ(list_order(), std::vector<int>{1});
  EXPECT_GE(sio_port_to_fd(1), 0);
}

TEST_F(sio_port_table, opening_an_open_port_fails_and_leaves_the_first_opening_working) {
  ASSERT_EQ(sio_open(0), SIO_OK);
  const int fd = sio_port_to_fd(0);
  EXPECT_EQ(sio_open(0), SIO_ERR_OPEN);
  EXPECT_EQ(sio_port_to_fd(0), fd);
  EXPECT_EQ(list_order(), std::vector<int>{0});
  // An equal descriptor number alone would not prove the first opening survived, so a byte is sent
  // through it as well.
  EXPECT_EQ(sio_putch(0, 'x'), SIO_OK);
  EXPECT_EQ(read_far(far[0], 1), "x");
}

TEST_F(sio_port_table, opening_a_port_without_a_node_fails_and_leaves_the_list_alone) {
  ASSERT_EQ(sio_open(0), SIO_OK);
  // None of these has a node: the fixture adds ports 0 to 5 only. The negative values and INT_MAX
  // also check that a port number is not used as an index before its range is known.
  for (int port : {kPorts, 63, 64, 1000, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(sio_open(port), SIO_ERR_OPEN) << port;
    // A record linked in before the open failed would be found here.
    EXPECT_EQ(sio_port_to_fd(port), SIO_ERR_NOPORT) << port;
  }
  EXPECT_EQ(list_order(), std::vector<int>{0});
}

TEST_F(sio_port_table, opening_a_node_that_is_missing_or_may_not_be_written_fails) {
  sio_init();
  devsim::testkit::set_fault(dev, "ttyM1", "missing");
  EXPECT_EQ(sio_open(1), SIO_ERR_OPEN);
  devsim::testkit::set_fault(dev, "ttyM2", "readonly");
  EXPECT_EQ(sio_open(2), SIO_ERR_OPEN);
  EXPECT_TRUE(list_order().empty());
  // With the fault cleared the same port opens, so the refusal came from the fault and left
  // nothing behind that blocks a second try.
  devsim::testkit::set_fault(dev, "ttyM2", "readonly", 0);
  EXPECT_EQ(sio_open(2), SIO_OK);
}

TEST_F(sio_port_table, open_hands_the_driver_raw_defaults_and_interface_zero) {
  // Bytes waiting before the open are discarded by it. Wait until the line
  // holds them: a pty hands written bytes on with a delay.
  write_far(far[0], "stale");
  {
    // A second descriptor on the port's own end, used only to count the waiting bytes without
    // taking them.
    const int probe = open(port_tty(dev, 0).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(probe, 0);
    int waiting = 0;
    // Waits for the 5 bytes of "stale", at most 1000 times 5 ms, about 5 s. Without this wait the
    // bytes could arrive after the flush in sio_open and the checks for an empty queue would fail
    // now and then.
    for (int i = 0; i < 1000 && waiting < 5; ++i) {
      ASSERT_EQ(ioctl(probe, FIONREAD, &waiting), 0);
      if (waiting < 5) usleep(5000);
    }
    close(probe);
    ASSERT_EQ(waiting, 5);
  }
  ASSERT_EQ(sio_open(0), SIO_OK);

  auto tio = last_termios(dev, 0);
  ASSERT_TRUE(tio.has_value());
#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__)  // PowerPC's termios bits differ
  // B38400 is 0x0F, CS8 0x30, CREAD 0x80 and CLOCAL 0x800, which together make 0x8BF.
  EXPECT_EQ(tio->c_cflag, 0x8BFu);
#endif
  EXPECT_EQ(tio->c_cflag, static_cast<tcflag_t>(B38400 | CS8 | CREAD | CLOCAL));
  EXPECT_EQ(tio->c_iflag, 0u);
  EXPECT_EQ(tio->c_oflag, 0u);
  EXPECT_EQ(tio->c_lflag, 0u);
  // With VMIN and VTIME both 0 a read returns at once with whatever is there.
  EXPECT_EQ(tio->c_cc[VMIN], 0);
  EXPECT_EQ(tio->c_cc[VTIME], 0);
  EXPECT_EQ(termios_count(dev, 0), 1u);

  auto iface = port_events(dev, 0, devsim::EventKind::iface);
  ASSERT_EQ(iface.size(), 1u);
  EXPECT_EQ(iface[0].a, 0);
  EXPECT_EQ(last_interface(dev, 0), 0);
  // Starts at -1 so that a getter that reports success without storing a code is caught.
  int code = -1;
  EXPECT_EQ(sio_get_interface(0, &code), SIO_OK);
  EXPECT_EQ(code, 0);

  EXPECT_EQ(sio_iqueue(0), 0);
  EXPECT_EQ(sio_oqueue(0), 0);
  char buf[8];
  EXPECT_EQ(sio_read(0, buf, sizeof buf), 0);

  // The descriptor is non-blocking and opened for reading and writing.
  const int flags = fcntl(sio_port_to_fd(0), F_GETFL);
  // The access mode is a field, not a set of single bits (O_RDONLY is 0), so it is masked out and
  // compared whole.
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(flags & O_NONBLOCK);
}

TEST_F(sio_port_table, open_ignores_failures_of_its_set_up_calls) {
  for (auto f : {devsim::SerialFault::tcsetattr, devsim::SerialFault::tcflush, devsim::SerialFault::iface})
    set_serial_fault(dev, 0, f, true);
  EXPECT_EQ(sio_open(0), SIO_OK);
  // No settings reached the driver, yet the interface request was still made: one failed step does
  // not stop the others.
  EXPECT_EQ(termios_count(dev, 0), 0u);
  EXPECT_EQ(interface_requests(dev, 0), 1u);
  EXPECT_EQ(sio_putch(0, 'k'), SIO_OK);
  EXPECT_EQ(read_far(far[0], 1), "k");
}

// One case: open the ports in this order, close one of them, and expect the rest in this order.
// Port 3 must not appear in a case, because the test opens it afterwards. The name becomes part of
// the test's name, so it may hold only letters, digits and underscores.
struct Surgery {
  const char* name;
  std::vector<int> open;
  int close;
  std::vector<int> left;
};

// GoogleTest finds this by its argument type and prints the case's name instead of the struct's
// raw bytes.
void PrintTo(const Surgery& c, std::ostream* os) { *os << c.name; }

class list_surgery : public SioTest, public ::testing::WithParamInterface<Surgery> {};

TEST_P(list_surgery, closing_keeps_the_list_consistent_and_reopen_appends) {
  const Surgery& s = GetParam();
  // Ports from sio::kIndexedPorts on are found by walking the list alone.
  std::vector<int> extra_far;
  // The fixture makes no lines for ports from 6 up and does not close their far ends, so both are
  // done here.
  for (int p : s.open)
    if (p >= kPorts) extra_far.push_back(add_port(dev, p));
  for (int p : s.open) ASSERT_EQ(sio_open(p), SIO_OK);
  // Taken before the close, since the port can no longer be looked up afterwards.
  const int fd = sio_port_to_fd(s.close);
  ASSERT_GE(fd, 0);

  EXPECT_EQ(sio_close(s.close), SIO_OK);
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(sio_port_to_fd(s.close), SIO_ERR_NOPORT);
  EXPECT_EQ(sio_fd_to_port(fd), SIO_ERR_NOPORT);
  EXPECT_EQ(list_order(), s.left);
  // Goes from port to descriptor and back for each port left, so a damaged link or a stale index
  // entry shows up.
  for (int p : s.left) EXPECT_EQ(sio_fd_to_port(sio_port_to_fd(p)), p);

  // A port opened now goes to the end, the closed one too.
  ASSERT_EQ(sio_open(3), SIO_OK);
  ASSERT_EQ(sio_open(s.close), SIO_OK);
  // For the "head" case, 0, 1, 2 without 0 leaves 1, 2, and the two opens make it 1, 2, 3, 0.
  std::vector<int> want = s.left;
  want.push_back(3);
  want.push_back(s.close);
  EXPECT_EQ(list_order(), want);
  for (int p : want) EXPECT_EQ(sio_fd_to_port(sio_port_to_fd(p)), p);
  // Closes the library's ports before their far ends go. The fixture's own release then finds
  // nothing to do.
  sio_release();
  for (int extra : extra_far) close(extra);
}

INSTANTIATE_TEST_SUITE_P(
    sio_port_table, list_surgery,
    ::testing::Values(Surgery{"only", {0}, 0, {}}, Surgery{"head", {0, 1, 2}, 0, {1, 2}},
                      Surgery{"tail", {0, 1, 2}, 2, {0, 1}}, Surgery{"middle", {0, 1, 2}, 1, {0, 2}},
                      Surgery{"unindexed_middle", {0, 40, 2}, 40, {0, 2}},
                      Surgery{"indexed_among_unindexed", {33, 1, 63}, 1, {33, 63}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(sio_port_table, closing_a_port_that_is_not_open_does_nothing) {
  EXPECT_EQ(sio_close(0), SIO_OK);  // not initialised
  ASSERT_EQ(sio_open(1), SIO_OK);
  EXPECT_EQ(sio_close(0), SIO_OK);  // never opened
  EXPECT_EQ(sio_close(-7), SIO_OK);
  EXPECT_EQ(list_order(), std::vector<int>{1});
}

TEST_F(sio_port_table, release_closes_everything_and_the_library_starts_over) {
  sio_release();  // not initialised: nothing happens
  std::vector<int> fds;
  for (int p = 0; p < 3; ++p) {
    ASSERT_EQ(sio_open(p), SIO_OK);
    fds.push_back(sio_port_to_fd(p));
  }
  sio_release();
  for (int fd : fds) EXPECT_FALSE(fd_is_open(fd)) << fd;
  for (int p = 0; p < 3; ++p) EXPECT_EQ(sio_port_to_fd(p), SIO_ERR_NOINIT);
  // Unlike the guarded calls, this lookup answers SIO_ERR_NOPORT even when the library is not
  // initialised.
  for (int fd : fds) EXPECT_EQ(sio_fd_to_port(fd), SIO_ERR_NOPORT);
  EXPECT_TRUE(list_order().empty());

  ASSERT_EQ(sio_open(2), SIO_OK);
  ASSERT_EQ(sio_open(0), SIO_OK);
  // The list follows the order of opening, not the port numbers.
  EXPECT_EQ(list_order(), (std::vector<int>{2, 0}));
  EXPECT_EQ(sio_putch(2, 'r'), SIO_OK);
  EXPECT_EQ(read_far(far[2], 1), "r");
}

TEST_F(sio_port_table, fd_to_port_finds_only_open_ports) {
  EXPECT_EQ(sio_fd_to_port(0), SIO_ERR_NOPORT);
  ASSERT_EQ(sio_open(0), SIO_OK);
  ASSERT_EQ(sio_open(3), SIO_OK);
  // Port 3 was opened second, so the search has to get past the first record.
  EXPECT_EQ(sio_fd_to_port(sio_port_to_fd(3)), 3);
  EXPECT_EQ(sio_fd_to_port(sio_port_to_fd(0)), 0);
  EXPECT_EQ(sio_fd_to_port(-1), SIO_ERR_NOPORT);
  // This descriptor is open, but it is the far end of the line and not the one the library holds.
  EXPECT_EQ(sio_fd_to_port(far[0]), SIO_ERR_NOPORT);
}

TEST_F(sio_port_table, a_reopened_port_starts_from_the_defaults) {
  ASSERT_EQ(sio_open(0), SIO_OK);
  ASSERT_EQ(sio_set_interface(0, 2), SIO_OK);
  termios tio;
  ASSERT_EQ(tcgetattr(sio_port_to_fd(0), &tio), 0);
  // Parity is set on the descriptor directly, behind the library's back, so the check at the end
  // shows that a reopen hands the driver the full defaults again, whatever the line was left with.
  tio.c_cflag |= PARENB;
  ASSERT_EQ(tcsetattr(sio_port_to_fd(0), TCSANOW, &tio), 0) << strerror(errno);
  ASSERT_EQ(sio_close(0), SIO_OK);

  ASSERT_EQ(sio_open(0), SIO_OK);
  int code = -1;
  EXPECT_EQ(sio_get_interface(0, &code), SIO_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(last_interface(dev, 0), 0);
  EXPECT_EQ(last_termios(dev, 0)->c_cflag, static_cast<tcflag_t>(B38400 | CS8 | CREAD | CLOCAL));
}
