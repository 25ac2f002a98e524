// The simulated serial driver acts as a serial driver would where a pty
// cannot, and the tool's daemon connects the far ends of the ports.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
TEST(devsim_serial, OpenFlagsDecideTheControllingTerminal) {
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
