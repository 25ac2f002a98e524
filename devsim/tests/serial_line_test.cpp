// What a line does over time, as a UART driver would: hang-ups, the
// transmit buffer under flow control and pacing, and breaks from the far end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serial.h"
#include "testkit.h"

using namespace devsim::testkit;

namespace {

// Writes until the driver refuses; returns the bytes it took.
size_t fill(int fd) {
  std::string chunk(1000, 'f');
  size_t total = 0;
  for (;;) {
    ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) {
      EXPECT_EQ(errno, EAGAIN);
      return total;
    }
    total += static_cast<size_t>(n);
  }
}


}  // namespace

TEST(devsim_serial_hangup, hang_up_kills_the_open_descriptors_and_a_later_open_works) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  far = hang_up(dev, 0, far);
  EXPECT_EQ(hang_up_missing(fd), "");
  EXPECT_EQ(open_count(dev, 0), 0);  // the dead descriptor holds the port no longer

  int again = open_port(0);
  ASSERT_GE(again, 0);
  EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR | TIOCM_RTS);  // a first open again
  close(fd);
  EXPECT_EQ(open_count(dev, 0), 1);
  ASSERT_EQ(write(again, "new", 3), 3);
  EXPECT_EQ(read_far(far, 3), "new");
  close(again);
  close(far);
}

TEST(devsim_serial_hangup, the_far_end_closing_hangs_the_line_up) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  write_far(far, "last");
  close(far);
  EXPECT_EQ(hang_up_missing(fd), "");
  close(fd);
}

TEST(devsim_serial_flow, cts_low_holds_the_output_until_it_rises) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B115200 | CS8 | CRTSCTS));
  ASSERT_EQ(write(fd, "held", 4), 4);
  EXPECT_EQ(read_far(far, 4, 200), "");
  EXPECT_EQ(output_queue(fd), 4);
  // A real driver takes 4095 bytes, then refuses.
  EXPECT_EQ(fill(fd), 4091u);
  EXPECT_EQ(output_queue(fd), 4095);
  // A full buffer leaves no room to report.
  pollfd pfd{fd, POLLOUT, 0};
  EXPECT_EQ(poll(&pfd, 1, 100), 0);

  set_modem_inputs(dev, 0, TIOCM_CTS);
  const std::string got = read_far(far, 4095);
  ASSERT_EQ(got.size(), 4095u);
  EXPECT_EQ(got.substr(0, 5), "heldf");
  for (int i = 0; i < 200 && output_queue(fd) != 0; ++i) usleep(5000);
  EXPECT_EQ(output_queue(fd), 0);
  // With CTS up, there is room, and bytes go straight out again.
  EXPECT_EQ(poll(&pfd, 1, 1000), 1);
  ASSERT_EQ(write(fd, "go", 2), 2);
  EXPECT_EQ(read_far(far, 2), "go");
  close(fd);
  close(far);
}

TEST(devsim_serial_flow, a_blocking_writer_waits_for_cts) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open("/dev/ttyM0", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B115200 | CS8 | CRTSCTS));
  std::atomic<ssize_t> wrote{-2};
  std::thread writer([&] {
    std::string data(6000, 'b');
    wrote = write(fd, data.data(), data.size());
  });
  usleep(200000);
  EXPECT_EQ(wrote.load(), -2);  // still waiting
  EXPECT_EQ(output_queue(fd), 4095);
  set_modem_inputs(dev, 0, TIOCM_CTS);
  EXPECT_EQ(read_far(far, 6000).size(), 6000u);
  writer.join();
  EXPECT_EQ(wrote.load(), 6000);
  close(fd);
  close(far);
}

TEST(devsim_serial_flow, xoff_from_the_far_end_holds_the_output_until_xon) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B115200 | CS8, IXON));
  write_far(far, "\x13");
  usleep(50000);
  ASSERT_EQ(write(fd, "stopped", 7), 7);
  EXPECT_EQ(read_far(far, 7, 200), "");
  EXPECT_EQ(output_queue(fd), 7);
  EXPECT_EQ(fill(fd), 4088u);
  write_far(far, "\x11");
  EXPECT_EQ(read_far(far, 4095).substr(0, 8), "stoppedf");
  close(fd);
  close(far);
}

TEST(devsim_serial_flow, paced_output_leaves_at_the_line_rate) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  // 2400 baud 7E2: 11 bits a character, 218 characters a second.
  ASSERT_TRUE(set_raw_line(fd, B2400 | CS7 | PARENB | CSTOPB));
  set_pace(dev, 0, true);
  const std::string data(109, 'p');
  const uint64_t start = devsim::monotonic_ns();
  ASSERT_EQ(write(fd, data.data(), data.size()), 109);
  usleep(250000);
  const int mid = output_queue(fd);
  EXPECT_GT(mid, 30);
  EXPECT_LT(mid, 79);
  EXPECT_EQ(read_far(far, 109, 2000), data);
  while (output_queue(fd) > 0) usleep(1000);
  const double took = static_cast<double>(devsim::monotonic_ns() - start) / 1e9;
  EXPECT_GE(took, 0.495);
  EXPECT_LT(took, 0.6);
  int lsr = 0;
  ASSERT_EQ(ioctl(fd, TIOCSERGETLSR, &lsr), 0);
  EXPECT_EQ(lsr, TIOCSER_TEMT);

  // Unpaced, the same write is out at once.
  set_pace(dev, 0, false);
  ASSERT_EQ(write(fd, data.data(), data.size()), 109);
  EXPECT_EQ(output_queue(fd), 0);
  EXPECT_EQ(read_far(far, 109, 200), data);
  close(fd);
  close(far);
}

TEST(devsim_serial_flow, flush_drops_what_is_held) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_TRUE(set_raw_line(fd, B9600 | CS8 | CRTSCTS));
  ASSERT_EQ(write(fd, "gone", 4), 4);
  ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
  EXPECT_EQ(output_queue(fd), 0);
  set_modem_inputs(dev, 0, TIOCM_CTS);
  EXPECT_EQ(read_far(far, 4, 200), "");
  close(fd);
  close(far);
}

TEST(devsim_serial_break, a_break_arrives_as_the_settings_say) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  struct Case {
    tcflag_t iflag;
    std::string arrives;
  };
  for (const Case& c : {Case{0, std::string(1, '\0')}, Case{PARMRK, std::string("\377\0\0", 3)},
                        Case{IGNBRK, ""}, Case{IGNBRK | PARMRK, ""}}) {
    SCOPED_TRACE(c.iflag);
    ASSERT_TRUE(set_raw_line(fd, B9600 | CS8, c.iflag));
    send_break(dev, 0, far);
    write_far(far, "z");
    EXPECT_EQ(read_far(fd, c.arrives.size() + 1), c.arrives + "z");
  }
  close(fd);
  close(far);
}

TEST(devsim_serial_break, with_brkint_a_break_interrupts_the_terminals_process_group) {
  if (emulated()) GTEST_SKIP() << "the emulator does not pass the terminal's SIGINT on";
  SimDevice dev;
  int far = add_port(dev, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Waited for rather than handled, as a sanitizer may defer handlers.
    sigset_t intr;
    sigemptyset(&intr);
    sigaddset(&intr, SIGINT);
    sigprocmask(SIG_BLOCK, &intr, nullptr);
    setsid();
    const int fd = open("/dev/ttyM0", O_RDWR | O_NONBLOCK);  // becomes the controlling terminal
    termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_iflag = BRKINT;
    tcsetattr(fd, TCSANOW, &tio);
    (void)!write(ready[1], "r", 1);
    const timespec limit{2, 0};
    const bool got = sigtimedwait(&intr, nullptr, &limit) == SIGINT;
    (void)!write(out[1], got ? "y" : "n", 1);
    _exit(0);
  }
  close(ready[1]);
  close(out[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  send_break(dev, 0, far);
  ASSERT_EQ(read(out[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(out[0]);
  close(far);
}

// A driver keeps a port's settings across a hang-up; the next open finds them.
TEST(devsim_serial_hangup, settings_outlive_the_hang_up) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B19200 | CS8, IXON));
  far = hang_up(dev, 0, far);
  close(fd);
  fd = open_port(0);
  ASSERT_GE(fd, 0);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t{B19200});
  // And the line acts on them: an XOFF stops it.
  write_far(far, "\x13");
  usleep(50000);
  ASSERT_EQ(write(fd, "x", 1), 1);
  EXPECT_EQ(read_far(far, 1, 200), "");
  close(fd);
  close(far);
}

// The far end's program going away drops its lines, and with them CTS, DSR
// and DCD; the line hangs up only while the program's settings have CLOCAL
// clear. With CLOCAL set, what the far end had not read is lost with it and
// the line carries on for the next one.
TEST(devsim_serial_carrier, the_far_end_leaving_hangs_up_only_with_clocal_clear) {
  constexpr int kStatus = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
  for (const bool clocal : {true, false}) {
    SCOPED_TRACE(clocal ? "CLOCAL set" : "CLOCAL clear");
    SimDevice dev;
    int far = add_port(dev, 0);
    set_modem_inputs(dev, 0, kStatus);
    int fd = open_port(0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(set_raw_line(fd, B115200 | CS8));
    ASSERT_TRUE(set_clocal(fd, clocal));
    ASSERT_EQ(write(fd, "unread", 6), 6);
    const int next = far_end_leaves(dev, 0, far);
    EXPECT_EQ(modem_lines(dev, 0) & kStatus, 0);
    if (!clocal) {
      EXPECT_NE(next, far);
      EXPECT_EQ(hang_up_missing(fd), "");
    } else {
      ASSERT_EQ(next, far);
      pollfd pfd{fd, POLLOUT, 0};
      ASSERT_EQ(poll(&pfd, 1, 200), 1);
      EXPECT_EQ(pfd.revents & (POLLHUP | POLLERR), 0);
      EXPECT_EQ(modem_word_of(fd) & kStatus, 0);
      set_modem_inputs(dev, 0, kStatus);  // the next far end
      ASSERT_EQ(write(fd, "fresh", 5), 5);
      EXPECT_EQ(read_far(next, 64, 300), "fresh");
    }
    close(fd);
    close(next);
  }
}

void on_signal(int) {}

// TIOCMIWAIT waits for a change of a status line in its mask, as the UART's
// modem status interrupt wakes it; a hang-up ends the wait with EIO and a
// signal (without SA_RESTART) with EINTR.
TEST(devsim_serial_carrier, tiocmiwait_wakes_on_its_lines_and_ends_with_the_line) {
  SimDevice dev;
  int far = add_port(dev, 0);
  set_modem_inputs(dev, 0, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  // A wait on its own thread. A wait that does not end as it should fails
  // the test and is ended by a hang-up, so that the test never hangs.
  struct Wait {
    std::atomic<bool> done{false};
    int result = 0;
    int err = 0;
    std::thread thread;
    Wait(int fd, int mask) {
      thread = std::thread([this, fd, mask] {
        result = ioctl(fd, TIOCMIWAIT, mask);
        err = errno;
        done = true;
      });
      usleep(100000);  // in the driver by now, on a loaded machine too
    }
    bool ends_within(int ms, pthread_t signal_to = 0) {
      for (int waited = 0; !done && waited < ms; waited += 5) {
        // Again and again: a signal that comes before the wait began is lost.
        if (signal_to && waited % 50 == 0) pthread_kill(signal_to, SIGUSR1);
        usleep(5000);
      }
      return done;
    }
    void end(SimDevice& dev, int* far) {
      if (!done) *far = hang_up(dev, 0, *far);
      thread.join();
    }
  };
  {
    Wait w(fd, TIOCM_CAR);
    set_modem_inputs(dev, 0, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG);  // not in the mask
    EXPECT_FALSE(w.ends_within(200));
    set_modem_inputs(dev, 0, TIOCM_CTS | TIOCM_DSR);
    EXPECT_TRUE(w.ends_within(2000));
    w.end(dev, &far);
    EXPECT_EQ(w.result, 0);
  }
  {
    Wait w(fd, TIOCM_CTS);
    EXPECT_FALSE(w.done);
    EXPECT_TRUE(w.ends_within(2000, w.thread.native_handle()));
    w.end(dev, &far);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, EINTR);
  }
  {
    Wait w(fd, TIOCM_CTS);
    far = hang_up(dev, 0, far);
    EXPECT_TRUE(w.ends_within(2000));
    w.end(dev, &far);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, EIO);
  }
  sigaction(SIGUSR1, &old, nullptr);
  close(fd);
  close(far);
}

// A port nobody has set yet has what the 8250 driver gives one: 9600 baud,
// 8 data bits, the receiver on, HUPCL and CLOCAL; a far end going away
// therefore leaves it up.
TEST(devsim_serial_carrier, a_fresh_port_starts_as_the_uart_driver_starts_one) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(tio.c_cflag & (CBAUD | CSIZE | CSTOPB | PARENB | CREAD | HUPCL | CLOCAL),
            static_cast<tcflag_t>(B9600 | CS8 | CREAD | HUPCL | CLOCAL));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  const int next = far_end_leaves(dev, 0, far);
  EXPECT_EQ(next, far);
  close(fd);
  close(next);
}
