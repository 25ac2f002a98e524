// portloop end to end: the built program on a simulated device whose ports
// are ptys; the tests hold the far ends of the lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "program.h"
#include "serial.h"
#include "testkit.h"

namespace {

using devsim::testkit::SimDevice;
using devsim::testkit::Program;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kLines[] = {
    "Initialize the variable.",
    "Initialize the serial port.",
    "Starting to receive & transmit data ...",
};

std::string pattern_block() {
  std::string b(1024, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % 256);
  return b;
}

// Whether data is made of runs of the pattern, each starting at 0x00 and at
// most 1024 bytes long; the first run may be cut off at its start.
::testing::AssertionResult pattern_runs(const std::string& data) {
  size_t run = 1;
  for (size_t i = 1; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    auto prev = static_cast<unsigned char>(data[i - 1]);
    if (b == static_cast<unsigned char>(prev + 1) && run < 1024) {
      ++run;
    } else if (b == 0) {
      run = 1;
    } else {
      return ::testing::AssertionFailure() << "byte " << i << " is " << int{b} << " after " << int{prev};
    }
  }
  return ::testing::AssertionSuccess();
}

bool readable(int fd, milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, static_cast<int>(timeout.count())) == 1 && (pfd.revents & POLLIN);
}

// The program on a device with the given ports present; the far ends of
// the present ports, -1 for absent ones.
struct Portloop {
  explicit Portloop(std::initializer_list<int> ports) {
    for (int p : ports) {
      far[static_cast<size_t>(p)] = devsim::testkit::add_port(dev, p);
      // A far end that is ready to receive: with RTS/CTS on, CTS low holds the output.
      devsim::testkit::set_modem_inputs(dev, p, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
    }
    // Its stderr is the test's, where a sanitizer report lands.
    child.emplace(std::vector<std::string>{PORTLOOP_PATH}, Program::Options{.emulated = true, .stderr_to_log = true});
  }
  ~Portloop() {
    if (child) {
      // No handler of its own: SIGTERM ends it.
      EXPECT_EQ(child->stop(SIGTERM), 128 + SIGTERM);
    }
    for (int fd : far)
      if (fd >= 0) close(fd);
  }
  Portloop(const Portloop&) = delete;
  Portloop& operator=(const Portloop&) = delete;

  // Waits for the three progress lines.
  void expect_lines() {
    for (const char* want : kLines) EXPECT_EQ(child->line(milliseconds(10000)), want);
  }

  SimDevice dev;
  std::array<int, 2> far{-1, -1};
  std::optional<Program> child;
};

TEST(portloop_output, three_lines_in_order_before_any_data_moves) {
  Portloop run({0, 1});
  ASSERT_TRUE(run.child->started());
  // Once the first byte is on the line, all three lines must be out already.
  ASSERT_TRUE(readable(run.far[0], milliseconds(10000)));
  for (const char* want : kLines) EXPECT_EQ(run.child->line(milliseconds(0)), want);
  // And nothing else follows while it runs.
  EXPECT_EQ(run.child->line(milliseconds(500)), std::nullopt);
}

TEST(portloop_stream, first_block_on_each_port_is_the_pattern_four_times) {
  Portloop run({0, 1});
  ASSERT_TRUE(run.child->started());
  for (int fd : run.far) {
    SCOPED_TRACE(fd == run.far[0] ? "port 0" : "port 1");
    EXPECT_EQ(devsim::testkit::read_far(fd, 1024, 10000), pattern_block());
    // After that, one run of the pattern from 0x00 after another.
    std::string more = devsim::testkit::read_far(fd, 64 * 1024, 5000);
    EXPECT_EQ(more.size(), 64u * 1024);
    EXPECT_TRUE(pattern_runs(more));
  }
}

TEST(portloop_settings, both_ports_at_115200_with_rts_cts_as_the_driver_saw_them) {
  Portloop run({0, 1});
  ASSERT_TRUE(run.child->started());
  run.expect_lines();
  for (int port : {0, 1}) {
    SCOPED_TRACE(port);
    auto tio = devsim::testkit::last_termios(run.dev, port);
    ASSERT_TRUE(tio.has_value());
    EXPECT_EQ(cfgetospeed(&*tio), speed_t{B115200});
    EXPECT_EQ(cfgetispeed(&*tio), speed_t{B115200});
    EXPECT_NE(tio->c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio->c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(tio->c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(tio->c_lflag & (ICANON | ECHO), 0u);
  }
}

TEST(portloop_stream, without_port_one_it_still_streams_on_port_zero) {
  Portloop run({0});
  ASSERT_TRUE(run.child->started());
  run.expect_lines();
  EXPECT_EQ(devsim::testkit::read_far(run.far[0], 1024, 10000), pattern_block());
  std::string more = devsim::testkit::read_far(run.far[0], 64 * 1024, 5000);
  EXPECT_EQ(more.size(), 64u * 1024);
  EXPECT_TRUE(pattern_runs(more));
  // No message about the missing port.
  EXPECT_EQ(run.child->line(milliseconds(500)), std::nullopt);
}

// Far ends one after another on port 0: each goes away (its lines drop,
// CTS with them) and the next comes. sio sets CLOCAL, so the line never
// hangs up, and each far end gets the pattern. As on a wire, a far end that
// comes while a run is on its way may get that run's rest first.
TEST(portloop_stream, far_ends_one_after_another_each_get_the_pattern) {
  Portloop run({0});
  ASSERT_TRUE(run.child->started());
  run.expect_lines();
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(::testing::Message() << "far end " << session);
    std::string got = devsim::testkit::read_far(run.far[0], 64 * 1024, 5000);
    ASSERT_EQ(got.size(), 64u * 1024);
    EXPECT_TRUE(pattern_runs(got));
    run.far[0] = devsim::testkit::far_end_leaves(run.dev, 0, run.far[0]);
    usleep(100000);  // nobody at the far end for a while
    devsim::testkit::set_modem_inputs(run.dev, 0, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
  }
  EXPECT_TRUE(run.child->running());
}

// A null-modem cable between ports 0 and 1, relayed through the far ends
// with flow control of its own (a side is read only when what came from it
// has been passed on). Each port receives the other's pattern; the program
// must read it, or the relay would stall once the pty buffers are full.
TEST(portloop_link, null_modem_carries_the_pattern_both_ways) {
  constexpr size_t kEachWay = 1 << 20;
  Portloop run({0, 1});
  ASSERT_TRUE(run.child->started());
  run.expect_lines();

  struct Way {
    int from, to;
    std::string pending;  // read from `from`, not yet written to `to`
    std::string seen;     // everything relayed so far
  };
  std::array<Way, 2> ways{Way{run.far[0], run.far[1], {}, {}}, Way{run.far[1], run.far[0], {}, {}}};
  auto deadline = Clock::now() + seconds(30);
  while ((ways[0].seen.size() < kEachWay || ways[1].seen.size() < kEachWay) &&
         Clock::now() < deadline) {
    std::array<pollfd, 2> pfd{};
    for (size_t i = 0; i < 2; ++i) {
      pfd[i].fd = ways[i].pending.empty() ? ways[i].from : ways[i].to;
      pfd[i].events = ways[i].pending.empty() ? POLLIN : POLLOUT;
    }
    if (poll(pfd.data(), 2, 1000) < 0 && errno != EINTR) FAIL() << "poll";
    for (size_t i = 0; i < 2; ++i) {
      Way& w = ways[i];
      if (!(pfd[i].revents & (POLLIN | POLLOUT))) continue;
      if (w.pending.empty()) {
        char buf[4096];
        ssize_t n = read(w.from, buf, sizeof buf);
        if (n > 0) {
          w.pending.assign(buf, static_cast<size_t>(n));
          w.seen.append(buf, static_cast<size_t>(n));
        }
      } else {
        ssize_t n = write(w.to, w.pending.data(), w.pending.size());
        if (n > 0) w.pending.erase(0, static_cast<size_t>(n));
      }
    }
  }
  for (const Way& w : ways) {
    SCOPED_TRACE(w.from == run.far[0] ? "port 0 to port 1" : "port 1 to port 0");
    EXPECT_GE(w.seen.size(), kEachWay);
    EXPECT_EQ(w.seen.substr(0, 1024), pattern_block());
    EXPECT_TRUE(pattern_runs(w.seen));
  }
}

}  // namespace
