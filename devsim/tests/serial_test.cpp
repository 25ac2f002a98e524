// The simulated serial driver, as a program sees it: its nodes, holders,
// modem word, settings, faults and requests, where a pty alone cannot.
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

#include "proc.h"
#include "serial.h"
#include "testkit.h"

using namespace devsim::testkit;
using devsim::EventKind;
using devsim::SerialFault;

namespace {

// Each use passes the address of an int holding the interface code. Without a fault, these tests
// see codes 1 and 2 accepted and code 4 refused.
constexpr unsigned long kSetInterface = 0x442;

}  // namespace

TEST(devsim_serial, ports_exist_only_when_provided_and_carry_data_both_ways) {
  SimDevice dev;
  // Cleared first, so the ENOENT checked below must come from this open and not from an earlier
  // call.
  errno = 0;
  EXPECT_EQ(open_port(0), -1);
  EXPECT_EQ(errno, ENOENT);
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "out", 3), 3);
  EXPECT_EQ(read_far(far, 3), "out");
  write_far(far, "in");
  EXPECT_EQ(read_far(fd, 2), "in");
  // The port goes while fd is still open. Only a new open is checked after that, and fd still has
  // to be closed by hand.
  remove_port(dev, 0);
  EXPECT_EQ(open_port(0), -1);
  close(fd);
  close(far);
}

TEST(devsim_serial, only_the_canonical_node_name_is_a_port) {
  SimDevice dev;
  int far1 = add_port(dev, 1);
  // Ports 1 and 10 both exist, so a misspelt name is refused for its form and not because its
  // number has no port.
  int far10 = add_port(dev, 10);
  struct Case {
    const char* path;
    bool opens;
  };
  // A lenient number parser would let several of these through: "01", "+1" and " 1" all read as 1,
  // "010" reads as 10 in decimal, and 4294967297 is 2^32 + 1, which wraps to 1 in 32 bits.
  for (const Case& c : {Case{"/dev/ttyM1", true}, Case{"/dev/ttyM10", true}, Case{"/dev/ttyM01", false},
                        Case{"/dev/ttyM+1", false}, Case{"/dev/ttyM 1", false}, Case{"/dev/ttyM1 ", false},
                        Case{"/dev/ttyM-1", false}, Case{"/dev/ttyM", false}, Case{"/dev/ttyM1x", false},
                        Case{"/dev/ttyM010", false}, Case{"/dev/ttyM4294967297", false}}) {
    SCOPED_TRACE(c.path);
    errno = 0;
    int fd = open(c.path, O_RDWR | O_NONBLOCK);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) {
      close(fd);
    } else {
      EXPECT_EQ(errno, ENOENT);
    }
  }
  close(far1);
  close(far10);
}

// A process that ends without closing the port, by exiting or killed, holds
// it no longer: the next open is a first open again and raises DTR and RTS.
TEST(devsim_serial, a_process_that_ends_holding_the_port_no_longer_counts) {
  SimDevice dev;
  int far = add_port(dev, 0);
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exited");
    // The child reports over this pipe once it has opened the port and dropped its lines, so the
    // parent's checks cannot run ahead of the open.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = open_port(0);
      // The answer is 'y' only if both the open and the TIOCMSET worked. Dropping DTR and RTS here
      // matters later: finding them high again after the parent's open shows that it counted as a
      // first open.
      char ok = fd >= 0 && tiocm(fd, TIOCMSET, 0) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      // The child to be killed stays here, still holding the port, until the SIGKILL arrives. The
      // other one goes straight on and ends without closing fd.
      if (killed) pause();
      // _exit skips the exit handlers and static destructors that the fork copied from the test
      // process.
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early gives the read below
    // an end of file instead of blocking it forever.
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    if (killed) {
      // Checked for the killed child only: the exiting one may already be gone by now, so its
      // count could be 1 or 0.
      EXPECT_EQ(open_count(dev, 0), 1);
      kill(pid, SIGKILL);
    }
    // Reaping the child first makes sure it has ended before the count is read.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(open_count(dev, 0), 0);
    EXPECT_EQ(control_lines(dev, 0), 0);  // the child dropped both

    const int fd = open_port(0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(open_count(dev, 0), 1);
    EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR | TIOCM_RTS);
    ASSERT_EQ(tiocm(fd, TIOCMSET, 0), 0);
    close(fd);
    EXPECT_EQ(open_count(dev, 0), 0);
  }
  close(far);
}

TEST(devsim_serial, modem_lines_are_driven_by_the_program_and_set_from_outside) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR | TIOCM_RTS);  // raised by the open

  EXPECT_EQ(tiocm(fd, TIOCMBIC, TIOCM_RTS), 0);
  EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR);
  EXPECT_EQ(tiocm(fd, TIOCMSET, TIOCM_RTS | TIOCM_CTS), 0);  // only DTR and RTS are driven
  // TIOCMSET replaces the driven lines as a whole: DTR falls because the mask lacks it.
  EXPECT_EQ(control_lines(dev, 0), TIOCM_RTS);
  EXPECT_EQ(tiocm(fd, TIOCMBIS, TIOCM_DTR), 0);
  EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR | TIOCM_RTS);
  // The event's a holds the lines after the request, not its mask: TIOCMBIS named DTR alone, yet
  // RTS is there too.
  EXPECT_EQ(port_events(dev, 0, EventKind::modem).back().a, TIOCM_DTR | TIOCM_RTS);

  set_modem_inputs(dev, 0, TIOCM_CTS | TIOCM_CAR);
  int word = 0;
  ASSERT_EQ(ioctl(fd, TIOCMGET, &word), 0);
  // The word read back joins the two lines the program drives with the two inputs set from
  // outside.
  EXPECT_EQ(word, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR);

  set_serial_fault(dev, 0, SerialFault::tiocmget, true);
  EXPECT_EQ(ioctl(fd, TIOCMGET, &word), -1);
  set_serial_fault(dev, 0, SerialFault::tiocmset, true);
  EXPECT_EQ(tiocm(fd, TIOCMBIS, TIOCM_RTS), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  close(far);
}

TEST(devsim_serial, settings_keep_what_the_program_asked_for) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfmakeraw(&tio);
  // Seven data bits and parity are settings a Linux pty does not keep: it forces CS8 and clears
  // PARENB. Comparing the whole c_cflag therefore shows that the program's own request is what it
  // reads back.
  tio.c_cflag = B9600 | CS7 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  EXPECT_EQ(last_termios(dev, 0)->c_cflag, tio.c_cflag);
  termios back;
  ASSERT_EQ(tcgetattr(fd, &back), 0);
  EXPECT_EQ(back.c_cflag, tio.c_cflag);

  set_serial_fault(dev, 0, SerialFault::tcsetattr, true);
  tio.c_cflag = B50 | CS8;
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), -1);
  // Only the first tcsetattr counts; the failed one leaves no settings behind.
  EXPECT_EQ(termios_count(dev, 0), 1u);
  close(fd);
  close(far);
}

TEST(devsim_serial, break_is_recorded_with_its_length) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_EQ(ioctl(fd, TIOCSBRK, 0), 0);
  usleep(30000);
  ASSERT_EQ(ioctl(fd, TIOCCBRK, 0), 0);
  auto on = port_events(dev, 0, EventKind::break_on);
  auto off = port_events(dev, 0, EventKind::break_off);
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  // 30000 us is 30000000 ns. Only a lower bound is checked, since a busy machine may stretch the
  // sleep.
  EXPECT_GE(off[0].mono_ns - on[0].mono_ns, 30000000u);
  close(fd);
  close(far);
}

TEST(devsim_serial, interface_request_is_recorded_and_can_be_refused) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  int code = 2;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), 0);
  EXPECT_EQ(last_interface(dev, 0), 2);
  code = 4;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), -1);
  // Code 4 was refused on its own account; with the fault on, even code 1, otherwise valid, is
  // refused.
  set_serial_fault(dev, 0, SerialFault::iface, true);
  code = 1;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), -1);
  EXPECT_EQ(errno, EINVAL);
  // A refused request is counted but does not replace the last accepted code: three requests were
  // made, and 2 still stands.
  EXPECT_EQ(last_interface(dev, 0), 2);
  EXPECT_EQ(interface_requests(dev, 0), 3u);
  auto ev = port_events(dev, 0, EventKind::iface);
  ASSERT_EQ(ev.size(), 3u);
  // In the event, a is the code asked for and b the result, a negative errno when refused.
  EXPECT_EQ(ev[2].a, 1);
  EXPECT_EQ(ev[2].b, -EINVAL);
  close(fd);
  close(far);
}

TEST(devsim_serial, output_queue_drains_over_time_when_emulated) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  char data[100] = {};
  int q = -1;
  ASSERT_EQ(write(fd, data, 100), 100);
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &q), 0);
  EXPECT_EQ(q, 0);  // a pty's own

  // 100 bytes at 250 bytes/s: 400 ms in the queue.
  set_output_drain(dev, 0, 250);
  ASSERT_EQ(write(fd, data, 100), 100);
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &q), 0);
  // Not exactly 100, because some bytes may already have drained between the write and this call.
  EXPECT_GT(q, 0);
  EXPECT_LE(q, 100);
  usleep(450000);
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &q), 0);
  EXPECT_EQ(q, 0);

  // The drain is still on, so these bytes would need another 400 ms to leave. A queue of 0
  // straight afterwards must come from the flush.
  ASSERT_EQ(write(fd, data, 100), 100);
  ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &q), 0);
  EXPECT_EQ(q, 0);
  close(fd);
  close(far);
}

TEST(devsim_serial, queue_and_flush_faults_fail_their_calls) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  int n;
  set_serial_fault(dev, 0, SerialFault::fionread, true);
  EXPECT_EQ(ioctl(fd, FIONREAD, &n), -1);
  set_serial_fault(dev, 0, SerialFault::tiocoutq, true);
  EXPECT_EQ(ioctl(fd, TIOCOUTQ, &n), -1);
  set_serial_fault(dev, 0, SerialFault::tcflush, true);
  EXPECT_EQ(tcflush(fd, TCIFLUSH), -1);
  // Each fault is its own switch: turning this one off brings FIONREAD back while the other two
  // stay on.
  set_serial_fault(dev, 0, SerialFault::fionread, false);
  EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
  close(fd);
  close(far);
}

// The program's open flags reach the line as given: a session leader that
// opens without O_NOCTTY takes the port as its controlling terminal.
TEST(devsim_serial, open_flags_decide_the_controlling_terminal) {
  if (emulated()) GTEST_SKIP() << "an emulator's /proc/self/stat shows no controlling terminal";
  SimDevice dev;
  int far = add_port(dev, 0);
  struct stat tty {};
  // The device number of the tty behind the port is what a session shows as its controlling
  // terminal.
  ASSERT_EQ(stat(port_tty(dev, 0).c_str(), &tty), 0);
  for (int extra : {0, O_NOCTTY}) {
    SCOPED_TRACE(extra ? "O_NOCTTY" : "no O_NOCTTY");
    // Each pass needs a new session, because a leader that already has a controlling terminal does
    // not take another. The string brings back the terminal's number, or "open" if the open
    // failed.
    const std::string said = in_new_session([&] {
      const int fd = open("/dev/ttyM0", O_RDWR | O_NONBLOCK | extra);
      if (fd < 0) return std::string("open");
      return std::to_string(controlling_tty());
    });
    // Without O_NOCTTY the number must be the port's tty; with it, 0 stands for no terminal.
    EXPECT_EQ(said, std::to_string(extra ? 0L : static_cast<long>(tty.st_rdev)));
    auto opens = port_events(dev, 0, EventKind::open);
    ASSERT_FALSE(opens.empty());
    // The event records the flags of the open; the mask leaves out the access mode and O_NONBLOCK.
    EXPECT_EQ(opens.back().a & O_NOCTTY, extra);
  }
  close(far);
}

TEST(devsim_serial_uart, a_speed_above_the_maximum_keeps_the_old_one) {
  SimDevice dev;
  int far = add_port(dev, 0);
  set_max_baud(dev, 0, 115200);
  int fd = open_port(0);
  // A speed equal to the maximum is accepted, and becomes the old one that the faster requests
  // below fall back to.
  ASSERT_TRUE(set_raw_line(fd, B115200 | CS8));
  for (speed_t fast : {speed_t{B230400}, speed_t{B460800}, speed_t{B921600}}) {
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    cfsetspeed(&tio, fast);
    // tcsetattr succeeds even though the speed is not taken, so only reading the settings back
    // shows which speed is in force.
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t{B115200});
    EXPECT_EQ(tio.c_cflag & CBAUD, tcflag_t{B115200});
  }
  // A speed below the maximum still goes through, together with the new character size.
  ASSERT_TRUE(set_raw_line(fd, B57600 | CS7));
  EXPECT_EQ(last_termios(dev, 0)->c_cflag & (CBAUD | CSIZE), tcflag_t{B57600 | CS7});
  close(fd);
  close(far);
}

TEST(devsim_serial_uart, the_modem_word_keeps_out1_out2_and_loop) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  // An 8250 drives DTR, RTS and OUT2 from its first open.
  EXPECT_EQ(modem_outputs(dev, 0), TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2);
  int word = 0;
  ASSERT_EQ(ioctl(fd, TIOCMGET, &word), 0);
  EXPECT_EQ(word, TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2);
  struct Step {
    unsigned long request;
    int bits;
    int after;
  };
  constexpr int kAll = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
  // The steps build on each other, starting from DTR, RTS and OUT2. Adding LOOP and OUT1 gives all
  // five; clearing RTS and OUT1 leaves DTR, OUT2 and LOOP; TIOCMSET then replaces everything with
  // RTS; the last step asks for CTS too, which is an input and is not kept.
  for (const Step& s : {Step{TIOCMBIS, TIOCM_LOOP | TIOCM_OUT1, kAll},
                        Step{TIOCMBIC, TIOCM_RTS | TIOCM_OUT1, TIOCM_DTR | TIOCM_OUT2 | TIOCM_LOOP},
                        Step{TIOCMSET, TIOCM_RTS, TIOCM_RTS},
                        Step{TIOCMSET, TIOCM_DTR | TIOCM_OUT2 | TIOCM_CTS, TIOCM_DTR | TIOCM_OUT2}}) {
    SCOPED_TRACE(s.after);
    ASSERT_EQ(tiocm(fd, s.request, s.bits), 0);
    EXPECT_EQ(modem_outputs(dev, 0), s.after);
    ASSERT_EQ(ioctl(fd, TIOCMGET, &word), 0);
    EXPECT_EQ(word, s.after);
  }
  close(fd);
  close(far);
}

// The serial faults come from one table: the testkit switches them by the
// names the tool and help use, and each fails its call with its errno.
TEST(devsim_serial, faults_by_their_table_names) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  set_fault(dev, "ttyM0", "tcsetattr");
  errno = 0;
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), -1);
  EXPECT_EQ(errno, EIO);
  set_fault(dev, "ttyM0", "interface");
  // Code 1 is accepted when no fault is set, so the EINVAL below comes from the fault.
  int code = 1;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), -1);
  EXPECT_EQ(errno, EINVAL);
  // One call clears both faults of the node, and the same two requests then succeed.
  clear_faults(dev, "ttyM0");
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), 0);
  close(fd);
  close(far);
}

// Many processes may hold one port: each counts.
TEST(devsim_serial, every_process_holding_the_port_counts) {
  SimDevice dev;
  int far = add_port(dev, 0);
  constexpr int kHolders = 40;
  // Nothing is ever written to this pipe. Closing its last write end gives every waiting child an
  // end of file at once.
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kHolders; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has to drop its inherited write end, or its own copy would keep the read below
      // from ever ending.
      close(release[1]);
      const int fd = open_port(0);
      char c;
      (void)!read(release[0], &c, 1);  // until the parent lets go
      close(fd);
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(release[0]);
  // Waits for the children to open the port, at most 500 times 10 ms, or 5 s. If one of them fails
  // to open it, the count stays short and the check below fails.
  for (int i = 0; i < 500 && open_count(dev, 0) < kHolders; ++i) usleep(10000);
  EXPECT_EQ(open_count(dev, 0), kHolders);
  close(release[1]);
  // All children are reaped before the last count, so none can still be closing its descriptor.
  for (pid_t pid : kids) waitpid(pid, nullptr, 0);
  EXPECT_EQ(open_count(dev, 0), 0);
  close(far);
}
