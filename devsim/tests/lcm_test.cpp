// The simulated control driver acts as the device's does: three commands on
// an 8-byte record, DIs driven from outside, DOs kept for the outside to see,
// and faults per command and point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lcm.h"
#include "testkit.h"

using devsim::kLcmGetDin;
using devsim::kLcmGetDout;
using devsim::kLcmSetDout;
using devsim::LcmRequest;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

namespace {

// Checks the simulated /dev/lcm from three sides that share the state of one SimDevice: command()
// goes through open and ioctl as a program would, Lcm reads and sets points and faults directly,
// and tool() runs the devsim command line. A test usually acts through one side and looks at the
// result through another. The ioctl and Lcm number points 0-7 while the tool takes 1-8, so "di 4"
// and lcm.di(3) are the same input. The SimDevice must be declared before the Lcm that is built on
// it, and each test makes its own, so points start at 0 and no faults carry over.
struct Result {
  int rc;
  int err;
  LcmRequest req;
};

// Sends one command on a descriptor of its own, so each call adds one open and one command to the
// driver's counts. The default value of -99 is a marker: if it is still in the returned record,
// the driver wrote nothing back.
Result command(unsigned long cmd, int point, int value = -99) {
  int fd = open("/dev/lcm", O_RDWR);
  EXPECT_GE(fd, 0);
  LcmRequest req{point, value};
  // Cleared after the open so that a success returns err 0; the tests that expect 0 from an
  // unfaulted point depend on it.
  errno = 0;
  int rc = ioctl(fd, cmd, &req);
  // Saved before close, which may change errno.
  int err = errno;
  close(fd);
  return {rc, err, req};
}

// Runs the devsim tool; returns its exit status and what it printed.
int tool(const std::string& args, std::string* out = nullptr) {
  // The exit status is 0 on success and 2 for arguments the tool refuses; the output carries the
  // refusal message.
  devsim::testkit::ToolRun r = devsim::testkit::run_tool(args);
  if (out) *out = r.output;
  return r.status;
}

}  // namespace

TEST(lcm_driver, commands_reach_the_points) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(2, 1);
  lcm.set_di(5, -7);  // a driver may report anything; it is handed on

  EXPECT_EQ(command(kLcmSetDout, 6, 1).rc, 0);
  EXPECT_EQ(lcm.dout(6), 1);
  // The neighbour of the point just set, to show that the write reached one output only.
  EXPECT_EQ(lcm.dout(5), 0);
  Result r = command(kLcmGetDout, 6);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.req.value, 1);
  EXPECT_EQ(command(kLcmGetDin, 2).req.value, 1);
  EXPECT_EQ(command(kLcmGetDin, 5).req.value, -7);
  EXPECT_EQ(command(kLcmGetDin, 0).req.value, 0);
  // One SetDout, one GetDout and three GetDin make five commands, each with its own open. Calls on
  // lcm itself are not counted.
  EXPECT_EQ(lcm.opens(), 5u);
  EXPECT_EQ(lcm.commands(), 5u);

  auto ev = dev.events(devsim::EventKind::lcm_command);
  ASSERT_EQ(ev.size(), 5u);
  // The event holds the command number in a and the point in b, numbered from 0. The first command
  // was kLcmSetDout, which is 15, on point 6.
  EXPECT_EQ(ev[0].a, 15);
  EXPECT_EQ(ev[0].b, 6);
}

TEST(lcm_driver, bad_requests_are_refused_and_change_nothing) {
  SimDevice dev;
  Lcm lcm(dev);
  struct Case {
    unsigned long cmd;
    int point;
    int value;
    int err;
  };
  // Points 8 and -1 lie just outside 0-7, and an output takes 0 or 1 but not 2; these give EINVAL.
  // Commands 14 and 18 lie on either side of the valid 15-17 and give ENOTTY.
  const Case cases[] = {
      {kLcmSetDout, 8, 1, EINVAL}, {kLcmSetDout, -1, 1, EINVAL}, {kLcmGetDin, 8, 0, EINVAL},
      {kLcmSetDout, 0, 2, EINVAL}, {14, 0, 1, ENOTTY},           {18, 0, 1, ENOTTY},
  };
  for (const Case& c : cases) {
    Result r = command(c.cmd, c.point, c.value);
    EXPECT_EQ(r.rc, -1) << c.cmd << " " << c.point;
    EXPECT_EQ(r.err, c.err) << c.cmd << " " << c.point;
  }
  for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.dout(p), 0);
  // Refused commands are counted too, even those with an unknown number.
  EXPECT_EQ(lcm.commands(), std::size(cases));
}

TEST(lcm_driver, faults_hit_one_command_and_point) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(3, 1);
  // Faults are keyed by command and point together, so the three set here do not disturb each
  // other.
  lcm.fail_command(kLcmGetDin, 3, EBUSY);
  lcm.fail_command(kLcmSetDout, 1);
  lcm.return_from_command(kLcmGetDout, 4, 2);
  // Set from outside, not through the ioctl, so there is a value for the odd-return command to
  // deliver.
  lcm.set_dout(4, 1);

  Result r = command(kLcmGetDin, 3);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EBUSY);
  EXPECT_EQ(r.req.value, -99);  // a failed command writes nothing
  // The same command on the next point, then another command on the same point, both still work.
  EXPECT_EQ(command(kLcmGetDin, 2).rc, 0);
  EXPECT_EQ(command(kLcmGetDout, 3).rc, 0);

  EXPECT_EQ(command(kLcmSetDout, 1, 1).rc, -1);
  // The failed set must not reach the output, which keeps its 0.
  EXPECT_EQ(lcm.dout(1), 0);

  r = command(kLcmGetDout, 4);
  EXPECT_EQ(r.rc, 2);  // the work is done; only the return is odd
  EXPECT_EQ(r.req.value, 1);

  lcm.clear_fault(kLcmGetDin, 3);
  // With the fault gone, the 1 set at the start is read; the fault hid the input without changing
  // it.
  EXPECT_EQ(command(kLcmGetDin, 3).req.value, 1);
}

TEST(lcm_tool, sets_and_shows_points_and_faults) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_dout(7, 1);
  std::string out;
  EXPECT_EQ(tool("di 4 -5"), 0);
  EXPECT_EQ(lcm.di(3), -5);
  EXPECT_EQ(tool("di 4", &out), 0);
  EXPECT_EQ(out, "-5\n");
  EXPECT_EQ(tool("do", &out), 0);
  // Named as on the panel, with the library's number beside.
  EXPECT_NE(out.find("DO8 (point 7) 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DO1 (point 0) 0\n"), std::string::npos) << out;
  EXPECT_EQ(tool("di", &out), 0);
  EXPECT_NE(out.find("DI4 (point 3) -5\n"), std::string::npos) << out;

  // Without an errno name, fail means EIO.
  EXPECT_EQ(tool("fault lcm cmd 17 point 4 fail"), 0);
  EXPECT_EQ(command(kLcmGetDin, 3).err, EIO);
  // The same fault named by command name and panel point; it replaces the EIO set before.
  EXPECT_EQ(tool("fault lcm cmd get-din point DI4 fail ENOTTY"), 0);
  EXPECT_EQ(command(kLcmGetDin, 3).err, ENOTTY);
  EXPECT_EQ(tool("fault lcm cmd 16 return 2"), 0);  // every point
  EXPECT_EQ(command(kLcmGetDout, 0).rc, 2);
  EXPECT_EQ(command(kLcmGetDout, 7).rc, 2);
  EXPECT_EQ(tool("status", &out), 0);
  // Status shows the numeric command with both forms of the point, and one fault per point even
  // where the command was faulted for every point.
  EXPECT_NE(out.find("fault: cmd 17 on DI4 (point 3): fail ENOTTY"), std::string::npos) << out;
  EXPECT_NE(out.find("fault: cmd 16 on DO8 (point 7): return 2"), std::string::npos) << out;
  EXPECT_NE(out.find("DI 0 0 0 -5 0 0 0 0"), std::string::npos) << out;
  // Takes away this one fault; those on command 16 stay until the clear below.
  EXPECT_EQ(tool("fault lcm cmd 17 point 4 off"), 0);
  EXPECT_EQ(command(kLcmGetDin, 3).rc, 0);
  EXPECT_EQ(tool("fault lcm clear"), 0);
  EXPECT_EQ(command(kLcmGetDout, 0).rc, 0);
}

TEST(lcm_tool, bad_arguments_change_nothing) {
  SimDevice dev;
  Lcm lcm(dev);
  // 4294967296 is 2^32 and does not fit the 32-bit input value. A return fault takes neither 0 nor
  // -1, and a fault command without an action at its end is refused.
  for (const char* args : {"di 9 1", "di -1 1", "di 1 x", "di 1 1 1", "di 1 4294967296", "do 9",
                           "fault lcm cmd 18 fail", "fault lcm cmd 17 point 9 fail",
                           "fault lcm cmd 17 fail EWHAT", "fault lcm cmd 17 return 0",
                           "fault lcm cmd 17 return -1", "fault lcm cmd 17 point 1", "fault lcm cmd",
                           "fault lcm bogus"}) {
    std::string out;
    EXPECT_EQ(tool(args, &out), 2) << args;
    EXPECT_NE(out.find("devsim: "), std::string::npos) << args << ": " << out;
  }
  // Inputs still at 0 and reads that succeed show that no refused line left a value or a GetDin
  // fault behind.
  for (int p = 0; p < 8; ++p) {
    EXPECT_EQ(lcm.di(p), 0);
    EXPECT_EQ(command(kLcmGetDin, p).rc, 0);
  }
}

TEST(lcm_tool, faults_come_from_the_table_and_clear_with_the_node) {
  SimDevice dev;
  std::string out;
  EXPECT_EQ(tool("help", &out), 0);
  EXPECT_NE(out.find("lcm cmd C [point P] fail [ERRNO]|return N|off"), std::string::npos) << out;
  EXPECT_NE(out.find("NODE missing"), std::string::npos) << out;
  // Listed once, among the faults, not as a command of its own.
  EXPECT_EQ(out.find("lcm cmd"), out.rfind("lcm cmd")) << out;

  // The common faults of the node and its own command faults, cleared together.
  EXPECT_EQ(tool("fault lcm missing on"), 0);
  // Opened directly because command() expects the open to succeed.
  EXPECT_EQ(open("/dev/lcm", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  // A command fault can be set while the node is missing, so both kinds are present when clear
  // runs.
  EXPECT_EQ(tool("fault lcm cmd 15 point 1 fail EBUSY"), 0);
  EXPECT_EQ(tool("status", &out), 0);
  EXPECT_NE(out.find("lcm faults: missing"), std::string::npos) << out;
  EXPECT_NE(out.find("fault: cmd 15 on DO1 (point 0): fail EBUSY"), std::string::npos) << out;
  EXPECT_EQ(tool("fault lcm clear"), 0);
  // Passes only if both are gone: the node must open, and this point must no longer answer EBUSY.
  EXPECT_EQ(command(kLcmSetDout, 0, 1).rc, 0);
  EXPECT_EQ(tool("status", &out), 0);
  EXPECT_EQ(out.find("fault"), std::string::npos) << out;
}

// Points are typed as the panel and dio(1) number them, 1-8 or DI5/DO1 in
// any case; DIs are set with on/off, 1/0 or a raw number.
TEST(lcm_tool, points_are_numbered_as_on_the_panel) {
  SimDevice dev;
  Lcm lcm(dev);
  struct Set {
    const char* args;
    int point;  // as the library numbers it
    int32_t value;
  };
  const Set sets[] = {
      {"di 5 1", 4, 1},    {"di DI5 on", 4, 1}, {"di dI8 on", 7, 1}, {"di Di1 1", 0, 1},
      {"di 1 off", 0, 0},  {"di 2 0", 1, 0},    {"di 3 -5", 2, -5},  {"di di6 off", 5, 0},
  };
  for (const Set& c : sets) {
    // Every input starts at 9, a value no case sets, so a write to the wrong point shows, and so
    // does an "off" that did nothing.
    for (int p = 0; p < 8; ++p) lcm.set_di(p, 9);
    std::string out;
    EXPECT_EQ(tool(c.args, &out), 0) << c.args << ": " << out;
    for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.di(p), p == c.point ? c.value : 9) << c.args << ", point " << p;
  }

  // Only DO8 is on, so reading a neighbour by mistake would print 0.
  for (int p = 0; p < 8; ++p) lcm.set_dout(p, p == 7 ? 1 : 0);
  for (const char* args : {"do 8", "do DO8", "do do8"}) {
    std::string out;
    EXPECT_EQ(tool(args, &out), 0) << args;
    EXPECT_EQ(out, "1\n") << args;
  }
  std::string out;
  EXPECT_EQ(tool("do 7", &out), 0);
  EXPECT_EQ(out, "0\n");

  struct Fault {
    const char* args;
    unsigned long cmd;
    int point;
  };
  const Fault faults[] = {
      {"fault lcm cmd 17 point DI3 fail", kLcmGetDin, 2},
      {"fault lcm cmd get-din point 8 fail", kLcmGetDin, 7},
      {"fault lcm cmd 15 point do2 fail", kLcmSetDout, 1},
      {"fault lcm cmd 16 point DO1 fail", kLcmGetDout, 0},
  };
  // Tries the command on all eight points: the named one fails with EIO and the other seven
  // succeed. The value 0 is valid for SetDout, so an error can come only from the fault.
  for (const Fault& c : faults) {
    EXPECT_EQ(tool(c.args, &out), 0) << c.args << ": " << out;
    for (int p = 0; p < 8; ++p)
      EXPECT_EQ(command(c.cmd, p, 0).err, p == c.point ? EIO : 0) << c.args << ", point " << p;
    // Needed before the next case, which expects success on the points it does not name.
    EXPECT_EQ(tool("fault lcm clear"), 0);
  }
}

// The old 0-7 numbering, points of the other kind and bad switches are
// refused with a message that says what to type, and change nothing.
TEST(lcm_tool, refused_points_say_how_points_are_numbered) {
  SimDevice dev;
  Lcm lcm(dev);
  struct Refused {
    const char* args;
    // A part of the message, not the whole of it.
    const char* says;
  };
  const Refused cases[] = {
      {"di 0 1", "there is no DI 0: points are numbered 1-8 (DI1-DI8), as on the panel and in dio(1), no longer 0-7"},
      {"di DI0 on", "there is no DI 0: points are numbered 1-8"},
      {"do 0", "there is no DO 0: points are numbered 1-8 (DO1-DO8)"},
      {"fault lcm cmd 15 point 0 fail", "there is no DO 0: points are numbered 1-8"},
      {"fault lcm cmd 17 point 0 fail", "there is no DI 0: points are numbered 1-8"},
      {"di DO5 1", "'DO5' is no DI: this takes DI1-DI8 or 1-8"},
      {"do di1", "'di1' is no DO: this takes DO1-DO8 or 1-8"},
      {"fault lcm cmd 17 point DO3 fail", "'DO3' is no DI"},
      {"fault lcm cmd set-dout point DI3 fail", "'DI3' is no DO"},
      {"di 9 on", "the point must be 1-8 or DI1-DI8, not '9'"},
      {"di DI9 on", "not 'DI9'"},
      {"di 05 on", "not '05'"},
      {"di D5 on", "not 'D5'"},
      {"di DI on", "not 'DI'"},
      {"di 5x on", "not '5x'"},
      {"di 5 maybe", "the DI value (on, off or a number)"},
      {"di 5 1.0", "the DI value (on, off or a number)"},
  };
  for (const Refused& c : cases) {
    std::string out;
    EXPECT_EQ(tool(c.args, &out), 2) << c.args;
    // rfind with position 0 matches only at the start, so the message must open the output.
    EXPECT_EQ(out.rfind("devsim: ", 0), 0u) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
  for (int p = 0; p < 8; ++p) {
    EXPECT_EQ(lcm.di(p), 0);
    EXPECT_EQ(command(kLcmGetDin, p).rc, 0);
    // SetDout is tried as well, because some of the refused lines name faults on command 15.
    EXPECT_EQ(command(kLcmSetDout, p, 0).rc, 0);
  }
}
