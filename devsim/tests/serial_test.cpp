// The simulated serial driver acts as a serial driver would where a pty
// cannot, and the tool's daemon connects the far ends of the ports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <gtest/gtest.h>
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
using devsim::EventKind;
using devsim::SerialFault;

namespace {

constexpr unsigned long kSetInterface = 0x442;

int open_port(int n) {
  std::string path = "/dev/ttyM" + std::to_string(n);
  return open(path.c_str(), O_RDWR | O_NONBLOCK);
}

int tiocm(int fd, unsigned long request, int word) { return ioctl(fd, request, &word); }

}  // namespace

TEST(devsim_serial, PortsExistOnlyWhenProvidedAndCarryDataBothWays) {
  SimDevice dev;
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
  remove_port(dev, 0);
  EXPECT_EQ(open_port(0), -1);
  close(fd);
  close(far);
}

TEST(devsim_serial, OnlyTheCanonicalNodeNameIsAPort) {
  SimDevice dev;
  int far1 = add_port(dev, 1);
  int far10 = add_port(dev, 10);
  struct Case {
    const char* path;
    bool opens;
  };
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
TEST(devsim_serial, AProcessThatEndsHoldingThePortNoLongerCounts) {
  SimDevice dev;
  int far = add_port(dev, 0);
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exited");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = open_port(0);
      char ok = fd >= 0 && tiocm(fd, TIOCMSET, 0) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      if (killed) pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    if (killed) {
      EXPECT_EQ(open_count(dev, 0), 1);
      kill(pid, SIGKILL);
    }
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

TEST(devsim_serial, ModemLinesAreDrivenByTheProgramAndSetFromOutside) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR | TIOCM_RTS);  // raised by the open

  EXPECT_EQ(tiocm(fd, TIOCMBIC, TIOCM_RTS), 0);
  EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR);
  EXPECT_EQ(tiocm(fd, TIOCMSET, TIOCM_RTS | TIOCM_CTS), 0);  // only DTR and RTS are driven
  EXPECT_EQ(control_lines(dev, 0), TIOCM_RTS);
  EXPECT_EQ(tiocm(fd, TIOCMBIS, TIOCM_DTR), 0);
  EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR | TIOCM_RTS);
  EXPECT_EQ(port_events(dev, 0, EventKind::modem).back().a, TIOCM_DTR | TIOCM_RTS);

  set_modem_inputs(dev, 0, TIOCM_CTS | TIOCM_CAR);
  int word = 0;
  ASSERT_EQ(ioctl(fd, TIOCMGET, &word), 0);
  EXPECT_EQ(word, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR);

  set_serial_fault(dev, 0, SerialFault::tiocmget, true);
  EXPECT_EQ(ioctl(fd, TIOCMGET, &word), -1);
  set_serial_fault(dev, 0, SerialFault::tiocmset, true);
  EXPECT_EQ(tiocm(fd, TIOCMBIS, TIOCM_RTS), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  close(far);
}

TEST(devsim_serial, SettingsKeepWhatTheProgramAskedFor) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfmakeraw(&tio);
  tio.c_cflag = B9600 | CS7 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  EXPECT_EQ(last_termios(dev, 0)->c_cflag, tio.c_cflag);
  termios back;
  ASSERT_EQ(tcgetattr(fd, &back), 0);
  EXPECT_EQ(back.c_cflag, tio.c_cflag);

  set_serial_fault(dev, 0, SerialFault::tcsetattr, true);
  tio.c_cflag = B50 | CS8;
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), -1);
  EXPECT_EQ(termios_count(dev, 0), 1u);
  close(fd);
  close(far);
}

TEST(devsim_serial, BreakIsRecordedWithItsLength) {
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
  EXPECT_GE(off[0].mono_ns - on[0].mono_ns, 30000000u);
  close(fd);
  close(far);
}

TEST(devsim_serial, InterfaceRequestIsRecordedAndCanBeRefused) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  int code = 2;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), 0);
  EXPECT_EQ(last_interface(dev, 0), 2);
  code = 4;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), -1);
  set_serial_fault(dev, 0, SerialFault::iface, true);
  code = 1;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(last_interface(dev, 0), 2);
  EXPECT_EQ(interface_requests(dev, 0), 3u);
  auto ev = port_events(dev, 0, EventKind::iface);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].a, 1);
  EXPECT_EQ(ev[2].b, -EINVAL);
  close(fd);
  close(far);
}

TEST(devsim_serial, OutputQueueDrainsOverTimeWhenEmulated) {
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
  EXPECT_GT(q, 0);
  EXPECT_LE(q, 100);
  usleep(450000);
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &q), 0);
  EXPECT_EQ(q, 0);

  ASSERT_EQ(write(fd, data, 100), 100);
  ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &q), 0);
  EXPECT_EQ(q, 0);
  close(fd);
  close(far);
}

TEST(devsim_serial, QueueAndFlushFaultsFailTheirCalls) {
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
  set_serial_fault(dev, 0, SerialFault::fionread, false);
  EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
  close(fd);
  close(far);
}

// ---- The tool and its daemon ----------------------------------------------

namespace {

struct ToolResult {
  int status;
  std::string output;
};

// True once pid has ended within timeout_ms; a zombie that nobody has reaped
// yet counts as ended.
bool process_ended(int pid, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (kill(pid, 0) != 0) return true;
    char state = '?';
    if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = '?';
      fclose(f);
    }
    if (state == 'Z' || state == 'X') return true;
    usleep(10000);
  }
  return false;
}

// A device brought up by the devsim tool in a directory of its own, taken
// down again at the end of the test.
class ToolDevice {
 public:
  ToolDevice() : dev_() {
    dir_ = dev_.dir() + "/tool";
    setenv("DEVSIM_DIR", dir_.c_str(), 1);
  }
  ~ToolDevice() { run("down"); }

  ToolResult run(const std::string& args) {
    devsim::testkit::ToolRun r = devsim::testkit::run_tool("--dir '" + dir_ + "' " + args);
    return {r.status, r.output};
  }
  const std::string& dir() const { return dir_; }

 private:
  SimDevice dev_;  // only for its directory; the tool makes the device
  std::string dir_;
};

}  // namespace

TEST(devsim_serial_tool, LinkAndLoopbackConnectThePorts) {
  ToolDevice t;
  ToolResult up = t.run("up --ports 3 --link 0:1 --loopback 2");
  ASSERT_EQ(up.status, 0) << up.output;
  int a = open_port(0), b = open_port(1), c = open_port(2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  ASSERT_EQ(write(a, "ping", 4), 4);
  EXPECT_EQ(read_far(b, 4), "ping");
  ASSERT_EQ(write(b, "pong", 4), 4);
  EXPECT_EQ(read_far(a, 4), "pong");
  ASSERT_EQ(write(c, "echo", 4), 4);
  EXPECT_EQ(read_far(c, 4), "echo");

  // Null modem: RTS shows as CTS, DTR as DSR and DCD on the other side.
  ASSERT_EQ(tiocm(a, TIOCMSET, TIOCM_RTS), 0);
  int word = 0;
  ASSERT_EQ(ioctl(b, TIOCMGET, &word), 0);
  EXPECT_EQ(word & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), TIOCM_CTS);
  ASSERT_EQ(tiocm(a, TIOCMSET, TIOCM_DTR), 0);
  ASSERT_EQ(ioctl(b, TIOCMGET, &word), 0);
  EXPECT_EQ(word & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), TIOCM_DSR | TIOCM_CAR);
  close(a);
  close(b);
  close(c);
}

TEST(devsim_serial_tool, PeerPtyCarriesDataAndDownRemovesIt) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  const std::string peer_path = t.dir() + "/ttyM0.peer";
  int peer = open(peer_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "to peer", 7), 7);
  EXPECT_EQ(read_far(peer, 7), "to peer");
  write_far(peer, "back");
  EXPECT_EQ(read_far(fd, 4), "back");
  close(fd);
  close(peer);

  int daemon = 0;
  if (FILE* f = fopen((t.dir() + "/serial.pid").c_str(), "r")) {
    EXPECT_EQ(fscanf(f, "%d", &daemon), 1);
    fclose(f);
  }
  ASSERT_GT(daemon, 1);

  ASSERT_EQ(t.run("down").status, 0);
  EXPECT_NE(access(peer_path.c_str(), F_OK), 0);
  EXPECT_NE(access((t.dir() + "/serial.pid").c_str(), F_OK), 0);
  // The daemon itself has ended, also under an emulator (cross builds).
  EXPECT_TRUE(process_ended(daemon, 5000)) << "daemon " << daemon;
}

TEST(devsim_serial_tool, DaemonEndsWhenItsDeviceIsTakenDownBehindItsBack) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int daemon = 0;
  if (FILE* f = fopen((t.dir() + "/serial.pid").c_str(), "r")) {
    EXPECT_EQ(fscanf(f, "%d", &daemon), 1);
    fclose(f);
  }
  ASSERT_GT(daemon, 1);
  // What a test's device does when it ends without "devsim down".
  devsim::remove_state(t.dir().c_str());
  EXPECT_TRUE(process_ended(daemon, 5000)) << "daemon " << daemon;
}

TEST(devsim_serial_tool, CommandsSetLinesFaultsAndShowThePort) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2").status, 0);
  int fd = open_port(1);
  ASSERT_GE(fd, 0);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_cflag = B115200 | CS7 | PARENB | CREAD | CLOCAL | CRTSCTS;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

  ASSERT_EQ(t.run("line ttyM1 cts on ri on").status, 0);
  int word = 0;
  ASSERT_EQ(ioctl(fd, TIOCMGET, &word), 0);
  EXPECT_EQ(word & (TIOCM_CTS | TIOCM_RNG | TIOCM_DSR), TIOCM_CTS | TIOCM_RNG);

  ToolResult show = t.run("port 1");
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.output.find("115200 7E1, flow rts/cts"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("CTS on"), std::string::npos) << show.output;

  ASSERT_EQ(t.run("fault ttyM1 tcsetattr on").status, 0);
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), -1);
  ASSERT_EQ(t.run("fault ttyM1 clear").status, 0);
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

  ASSERT_EQ(t.run("outq 1 10").status, 0);
  ASSERT_EQ(write(fd, "queued", 6), 6);
  int q = 0;
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &q), 0);
  EXPECT_GT(q, 0);
  close(fd);
}

TEST(devsim_serial_tool, BadArgumentsChangeNothing) {
  ToolDevice t;
  // Refused before anything is made: no device, no daemon.
  EXPECT_NE(t.run("up --ports 2 --link 0:1 --loopback 1").status, 0);
  EXPECT_NE(access((t.dir() + "/serial.pid").c_str(), F_OK), 0);
  EXPECT_NE(access((t.dir() + "/state").c_str(), F_OK), 0);

  ASSERT_EQ(t.run("up --ports 1").status, 0);
  for (const char* bad : {"line 0 cts maybe", "line 0 rts on", "line 0 cts on dsr", "line 5 cts on",
                          "port 64", "outq 0 fast", "fault ttyM0 tcsetattr", "fault ttyM0 nonsense on"})
    EXPECT_NE(t.run(bad).status, 0) << bad;
  ToolResult show = t.run("port 0");
  EXPECT_NE(show.output.find("CTS off, DSR off, RI off, DCD off"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("faults: none"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("not emulated"), std::string::npos) << show.output;
}

// ---- What the driver sees of the open --------------------------------------

namespace {

// The tty_nr field of /proc/self/stat: the controlling terminal's device
// number, 0 for none.
long controlling_tty() {
  FILE* f = fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  long tty = -1;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %ld", &tty) != 1) return -1;
  return tty;
}

// Runs body in a forked child that leads a session of its own, and returns
// what it wrote to its pipe.
template <class Body>
std::string in_new_session(Body body) {
  int out[2];
  if (pipe(out) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string said = setsid() < 0 ? std::string("setsid") : body();
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return said;
}

}  // namespace

// The program's open flags reach the line as given: a session leader that
// opens without O_NOCTTY takes the port as its controlling terminal.
// Under qemu-user, /proc/self/stat and signals to a terminal's process
// group are the emulator's, not the kernel's.
static bool under_emulator() {
  const char* emulator = getenv("FIELDKIT_EMULATOR");
  return emulator && *emulator;
}

TEST(devsim_serial, OpenFlagsDecideTheControllingTerminal) {
  if (under_emulator()) GTEST_SKIP() << "an emulator's /proc/self/stat shows no controlling terminal";
  SimDevice dev;
  int far = add_port(dev, 0);
  struct stat tty {};
  ASSERT_EQ(stat(port_tty(dev, 0).c_str(), &tty), 0);
  for (int extra : {0, O_NOCTTY}) {
    SCOPED_TRACE(extra ? "O_NOCTTY" : "no O_NOCTTY");
    const std::string said = in_new_session([&] {
      const int fd = open("/dev/ttyM0", O_RDWR | O_NONBLOCK | extra);
      if (fd < 0) return std::string("open");
      return std::to_string(controlling_tty());
    });
    EXPECT_EQ(said, std::to_string(extra ? 0L : static_cast<long>(tty.st_rdev)));
    auto opens = port_events(dev, 0, EventKind::open);
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().a & O_NOCTTY, extra);
  }
  close(far);
}

// ---- Hang-ups ---------------------------------------------------------------

namespace {

// What the program's side of a dead line gives: POLLHUP, read 0, write EIO,
// and EIO from the driver's own requests.
void expect_hung_up(int fd) {
  pollfd pfd{fd, 0, 0};  // only a hang-up or an error wakes it
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  EXPECT_NE(pfd.revents & POLLHUP, 0);
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0);
  errno = 0;
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  int word = 0;
  EXPECT_EQ(ioctl(fd, TIOCMGET, &word), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace

TEST(devsim_serial_hangup, HangUpKillsTheOpenDescriptorsAndALaterOpenWorks) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  far = hang_up(dev, 0, far);
  expect_hung_up(fd);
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

TEST(devsim_serial_hangup, TheFarEndClosingHangsTheLineUp) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  write_far(far, "last");
  close(far);
  expect_hung_up(fd);
  close(fd);
}

// ---- Flow control, pacing and the transmit buffer ------------------------

namespace {

void set_line(int fd, tcflag_t cflag, tcflag_t iflag = 0) {
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfmakeraw(&tio);
  tio.c_cflag = cflag | CREAD | CLOCAL;
  tio.c_iflag = iflag;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
}

int outq(int fd) {
  int q = -1;
  return ioctl(fd, TIOCOUTQ, &q) == 0 ? q : -1;
}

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

TEST(devsim_serial_flow, CtsLowHoldsTheOutputUntilItRises) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  set_line(fd, B115200 | CS8 | CRTSCTS);
  ASSERT_EQ(write(fd, "held", 4), 4);
  EXPECT_EQ(read_far(far, 4, 200), "");
  EXPECT_EQ(outq(fd), 4);
  // A real driver takes 4095 bytes, then refuses.
  EXPECT_EQ(fill(fd), 4091u);
  EXPECT_EQ(outq(fd), 4095);
  // A full buffer leaves no room to report.
  pollfd pfd{fd, POLLOUT, 0};
  EXPECT_EQ(poll(&pfd, 1, 100), 0);

  set_modem_inputs(dev, 0, TIOCM_CTS);
  const std::string got = read_far(far, 4095);
  ASSERT_EQ(got.size(), 4095u);
  EXPECT_EQ(got.substr(0, 5), "heldf");
  for (int i = 0; i < 200 && outq(fd) != 0; ++i) usleep(5000);
  EXPECT_EQ(outq(fd), 0);
  // With CTS up, there is room, and bytes go straight out again.
  EXPECT_EQ(poll(&pfd, 1, 1000), 1);
  ASSERT_EQ(write(fd, "go", 2), 2);
  EXPECT_EQ(read_far(far, 2), "go");
  close(fd);
  close(far);
}

TEST(devsim_serial_flow, ABlockingWriterWaitsForCts) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open("/dev/ttyM0", O_RDWR);
  ASSERT_GE(fd, 0);
  set_line(fd, B115200 | CS8 | CRTSCTS);
  std::atomic<ssize_t> wrote{-2};
  std::thread writer([&] {
    std::string data(6000, 'b');
    wrote = write(fd, data.data(), data.size());
  });
  usleep(200000);
  EXPECT_EQ(wrote.load(), -2);  // still waiting
  EXPECT_EQ(outq(fd), 4095);
  set_modem_inputs(dev, 0, TIOCM_CTS);
  EXPECT_EQ(read_far(far, 6000).size(), 6000u);
  writer.join();
  EXPECT_EQ(wrote.load(), 6000);
  close(fd);
  close(far);
}

TEST(devsim_serial_flow, XoffFromTheFarEndHoldsTheOutputUntilXon) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  set_line(fd, B115200 | CS8, IXON);
  write_far(far, "\x13");
  usleep(50000);
  ASSERT_EQ(write(fd, "stopped", 7), 7);
  EXPECT_EQ(read_far(far, 7, 200), "");
  EXPECT_EQ(outq(fd), 7);
  EXPECT_EQ(fill(fd), 4088u);
  write_far(far, "\x11");
  EXPECT_EQ(read_far(far, 4095).substr(0, 8), "stoppedf");
  close(fd);
  close(far);
}

TEST(devsim_serial_flow, PacedOutputLeavesAtTheLineRate) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  // 2400 baud 7E2: 11 bits a character, 218 characters a second.
  set_line(fd, B2400 | CS7 | PARENB | CSTOPB);
  set_pace(dev, 0, true);
  const std::string data(109, 'p');
  const uint64_t start = devsim::monotonic_ns();
  ASSERT_EQ(write(fd, data.data(), data.size()), 109);
  usleep(250000);
  const int mid = outq(fd);
  EXPECT_GT(mid, 30);
  EXPECT_LT(mid, 79);
  EXPECT_EQ(read_far(far, 109, 2000), data);
  while (outq(fd) > 0) usleep(1000);
  const double took = static_cast<double>(devsim::monotonic_ns() - start) / 1e9;
  EXPECT_GE(took, 0.495);
  EXPECT_LT(took, 0.6);
  int lsr = 0;
  ASSERT_EQ(ioctl(fd, TIOCSERGETLSR, &lsr), 0);
  EXPECT_EQ(lsr, TIOCSER_TEMT);

  // Unpaced, the same write is out at once.
  set_pace(dev, 0, false);
  ASSERT_EQ(write(fd, data.data(), data.size()), 109);
  EXPECT_EQ(outq(fd), 0);
  EXPECT_EQ(read_far(far, 109, 200), data);
  close(fd);
  close(far);
}

TEST(devsim_serial_flow, FlushDropsWhatIsHeld) {
  SimDevice dev;
  int far = add_port(dev, 0);
  int fd = open_port(0);
  set_line(fd, B9600 | CS8 | CRTSCTS);
  ASSERT_EQ(write(fd, "gone", 4), 4);
  ASSERT_EQ(tcflush(fd, TCOFLUSH), 0);
  EXPECT_EQ(outq(fd), 0);
  set_modem_inputs(dev, 0, TIOCM_CTS);
  EXPECT_EQ(read_far(far, 4, 200), "");
  close(fd);
  close(far);
}

// ---- What the UART takes and keeps --------------------------------------

TEST(devsim_serial_uart, ASpeedAboveTheMaximumKeepsTheOldOne) {
  SimDevice dev;
  int far = add_port(dev, 0);
  set_max_baud(dev, 0, 115200);
  int fd = open_port(0);
  set_line(fd, B115200 | CS8);
  for (speed_t fast : {speed_t{B230400}, speed_t{B460800}, speed_t{B921600}}) {
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    cfsetspeed(&tio, fast);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t{B115200});
    EXPECT_EQ(tio.c_cflag & CBAUD, tcflag_t{B115200});
  }
  set_line(fd, B57600 | CS7);
  EXPECT_EQ(last_termios(dev, 0)->c_cflag & (CBAUD | CSIZE), tcflag_t{B57600 | CS7});
  close(fd);
  close(far);
}

TEST(devsim_serial_uart, TheModemWordKeepsOut1Out2AndLoop) {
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

// ---- Breaks from the far end ------------------------------------------------

TEST(devsim_serial_break, ABreakArrivesAsTheSettingsSay) {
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
    set_line(fd, B9600 | CS8, c.iflag);
    send_break(dev, 0, far);
    write_far(far, "z");
    EXPECT_EQ(read_far(fd, c.arrives.size() + 1), c.arrives + "z");
  }
  close(fd);
  close(far);
}

TEST(devsim_serial_break, WithBrkintABreakInterruptsTheTerminalsProcessGroup) {
  if (under_emulator()) GTEST_SKIP() << "the emulator does not pass the terminal's SIGINT on";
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

// ---- The daemon's lines ---------------------------------------------------------

namespace {

int daemon_pid(const std::string& dir) {
  int pid = 0;
  if (FILE* f = fopen((dir + "/serial.pid").c_str(), "r")) {
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
  }
  return pid;
}

int modem_word_of(int fd) {
  int word = -1;
  return ioctl(fd, TIOCMGET, &word) == 0 ? word : -1;
}

}  // namespace

TEST(devsim_serial_tool, HangupCommandAndTheFarEndClosingHangTheLineUp) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ToolResult hup = t.run("port 0 hangup");
  ASSERT_EQ(hup.status, 0) << hup.output;
  expect_hung_up(fd);
  close(fd);

  // A fresh line for the next open; the far end opened under the preload
  // closing its side hangs it up too.
  const std::string peer_path = t.dir() + "/ttyM0.peer";
  int peer = open(peer_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "alive", 5), 5);
  EXPECT_EQ(read_far(peer, 5), "alive");
  close(peer);
  expect_hung_up(fd);
  close(fd);
  EXPECT_NE(t.run("port 3 hangup").status, 0);
}

TEST(devsim_serial_tool, ThePeersModemLinesAreANullModemCable) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  // Nothing at the far end yet: CTS, DSR and DCD are low.
  EXPECT_EQ(modem_word_of(fd) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), 0);
  int peer = open((t.dir() + "/ttyM0.peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  // Its open raises its DTR and RTS, which we read as DSR, DCD and CTS.
  EXPECT_EQ(modem_word_of(fd) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
  EXPECT_EQ(modem_word_of(peer) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
  struct Case {
    int side;  // 0: the port, 1: the peer
    unsigned long request;
    int bits;
    int other_sees;  // CTS, DSR and DCD on the other side afterwards
  };
  for (const Case& c : {Case{1, TIOCMBIC, TIOCM_RTS, TIOCM_DSR | TIOCM_CAR}, Case{1, TIOCMSET, TIOCM_RTS, TIOCM_CTS},
                        Case{0, TIOCMBIC, TIOCM_DTR, TIOCM_CTS}, Case{0, TIOCMSET, TIOCM_DTR, TIOCM_DSR | TIOCM_CAR},
                        Case{0, TIOCMBIS, TIOCM_RTS, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR}}) {
    SCOPED_TRACE(::testing::Message() << c.side << " " << c.request << " " << c.bits);
    const int from = c.side ? peer : fd, to = c.side ? fd : peer;
    ASSERT_EQ(tiocm(from, c.request, c.bits), 0);
    EXPECT_EQ(modem_word_of(to) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), c.other_sees);
  }
  close(peer);
  close(fd);
}

TEST(devsim_serial_tool, BreaksCrossTheLineBothWays) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int fd = open_port(0);
  int peer = open((t.dir() + "/ttyM0.peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(peer, 0);
  set_line(fd, B9600 | CS8, PARMRK);
  ASSERT_EQ(tcsendbreak(peer, 0), 0);
  ASSERT_EQ(write(peer, "\377a", 2), 2);
  // The mark, then the data with its \377 doubled as PARMRK asks.
  EXPECT_EQ(read_far(fd, 6), std::string("\377\0\0\377\377a", 6));

  ASSERT_EQ(ioctl(fd, TIOCSBRK, 0), 0);
  ASSERT_EQ(ioctl(fd, TIOCCBRK, 0), 0);
  EXPECT_EQ(read_far(peer, 1), std::string(1, '\0'));
  close(peer);
  close(fd);
}

TEST(devsim_serial_tool, UpSetsPacingAndTheFastestSpeed) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1 --pace --max-baud 115200").status, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  set_line(fd, B230400 | CS8);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t{B38400});  // kept from before
  set_line(fd, B9600 | CS8);
  // 192 bytes at 960 a second: 0.2 s, never less; a loaded machine may add
  // the daemon's last step.
  const std::string data(192, 'q');
  const uint64_t start = devsim::monotonic_ns();
  ASSERT_EQ(write(fd, data.data(), data.size()), 192);
  EXPECT_GT(outq(fd), 0);
  while (outq(fd) > 0) usleep(1000);
  const double took = static_cast<double>(devsim::monotonic_ns() - start) / 1e9;
  EXPECT_GE(took, 0.195);
  EXPECT_LT(took, 0.3);
  ToolResult show = t.run("port 0");
  EXPECT_NE(show.output.find("paced at its rate, speeds up to 115200"), std::string::npos) << show.output;
  ASSERT_EQ(t.run("port 0 pace off").status, 0);
  ASSERT_EQ(t.run("port 0 max-baud off").status, 0);
  set_line(fd, B230400 | CS8);
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t{B230400});
  close(fd);
}

TEST(devsim_serial_tool, PortCountsOpensAndStatusNoticesADeadDaemon) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2").status, 0);
  int fd = open_port(1);
  ASSERT_GE(fd, 0);
  close(fd);
  ToolResult show = t.run("port 1");
  EXPECT_NE(show.output.find("0 descriptors open, opened 1 time"), std::string::npos) << show.output;

  ToolResult bad = t.run("fault ttyM9 tcsetattr on");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("ttyM9 is not a node of this device"), std::string::npos) << bad.output;

  const int daemon = daemon_pid(t.dir());
  ASSERT_GT(daemon, 1);
  kill(daemon, SIGKILL);
  EXPECT_TRUE(process_ended(daemon, 5000));
  ToolResult status = t.run("status");
  EXPECT_NE(status.output.find("the line daemon (pid " + std::to_string(daemon) + ") is not running"),
            std::string::npos)
      << status.output;
}

// The serial faults come from one table: the testkit switches them by the
// names the tool and help use, and each fails its call with its errno.
TEST(devsim_serial, FaultsByTheirTableNames) {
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
  int code = 1;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), -1);
  EXPECT_EQ(errno, EINVAL);
  clear_faults(dev, "ttyM0");
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), 0);
  close(fd);
  close(far);
}

TEST(devsim_serial_tool, EventsNameWhatTheDriverSaw) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  set_line(fd, B115200 | CS8 | CRTSCTS, IXON);
  ASSERT_EQ(tiocm(fd, TIOCMSET, TIOCM_DTR | TIOCM_RTS), 0);
  ASSERT_EQ(tiocm(fd, TIOCMBIC, TIOCM_RTS), 0);
  int code = 4;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), -1);
  ASSERT_EQ(ioctl(fd, TIOCSBRK, 0), 0);
  close(fd);
  ToolResult ev = t.run("events");
  ASSERT_EQ(ev.status, 0);
  for (const char* want : {"open O_RDWR|O_NONBLOCK", "tcsetattr B115200 CS8 CREAD CLOCAL CRTSCTS IXON",
                           "TIOCMSET DTR RTS\n", "TIOCMBIC RTS, lines now DTR\n", "interface 4 refused (EINVAL)",
                           "TIOCSBRK (break on)", "driver, lines now DTR RTS OUT2"})
    EXPECT_NE(ev.output.find(want), std::string::npos) << want << "\n" << ev.output;
}

// Many processes may hold one port: each counts.
TEST(devsim_serial, EveryProcessHoldingThePortCounts) {
  SimDevice dev;
  int far = add_port(dev, 0);
  constexpr int kHolders = 40;
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kHolders; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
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
  for (int i = 0; i < 500 && open_count(dev, 0) < kHolders; ++i) usleep(10000);
  EXPECT_EQ(open_count(dev, 0), kHolders);
  close(release[1]);
  for (pid_t pid : kids) waitpid(pid, nullptr, 0);
  EXPECT_EQ(open_count(dev, 0), 0);
  close(far);
}

TEST(devsim_serial_tool, DaemonEndsWhenItsStateFileIsReplaced) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  const int daemon = daemon_pid(t.dir());
  ASSERT_GT(daemon, 1);
  // A copy put in its place is another device, even with a live magic.
  const std::string state = t.dir() + "/state";
  ASSERT_EQ(system(("cp '" + state + "' '" + state + ".new' && mv '" + state + ".new' '" + state + "'").c_str()), 0);
  EXPECT_TRUE(process_ended(daemon, 5000)) << "daemon " << daemon;
}

TEST(devsim_serial_tool, PortShowsTheFarEndsProgram) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  EXPECT_EQ(t.run("port 0").output.find("far end:"), std::string::npos);
  int peer = open((t.dir() + "/ttyM0.peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(tiocm(peer, TIOCMBIC, TIOCM_RTS), 0);
  ToolResult show = t.run("port 0");
  EXPECT_NE(show.output.find("far end: a program holds the peer (1 descriptor); its DTR on, RTS off"),
            std::string::npos)
      << show.output;
  EXPECT_NE(show.output.find("CTS off, DSR on, RI off, DCD on"), std::string::npos) << show.output;
  close(peer);
}

TEST(devsim_serial_tool, ABreakCrossesANullModemLink) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2 --link 0:1").status, 0);
  int a = open_port(0), b = open_port(1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  set_line(b, B9600 | CS8, IGNBRK);
  ASSERT_EQ(tcsendbreak(a, 0), 0);
  ASSERT_EQ(write(a, "1", 1), 1);
  EXPECT_EQ(read_far(b, 1), "1");  // ignored
  set_line(b, B9600 | CS8);
  ASSERT_EQ(tcsendbreak(a, 0), 0);
  ASSERT_EQ(write(a, "2", 1), 1);
  EXPECT_EQ(read_far(b, 2), std::string("\0" "2", 2));
  close(a);
  close(b);
}
