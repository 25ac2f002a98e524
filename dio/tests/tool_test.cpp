// The dio tool as a process on the simulated device: every command, its
// refusals, and watch against edges and holds driven through the simulator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dio.h"
#include "lcm.h"
#include "program.h"
#include "testkit.h"
#include "tool_process.h"


namespace {

using namespace dio_tool_test;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;
using namespace std::chrono_literals;

// Microseconds on the monotonic clock, to be compared with the times in watch lines; 12 s and
// 345678901 ns give 12345678. The seconds are widened before the multiplication, since a 32-bit
// product would overflow after about 2147 s.
int64_t mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Takes one line from the watch and parses it. Both a missing line and an unreadable one are
// recorded as failures here and come back empty, so callers must assert on the result before they
// use it.
std::optional<WatchLine> next_event(DioTool& tool) {
  auto l = tool.line();
  if (!l) {
    ADD_FAILURE() << "no line from the watch";
    return std::nullopt;
  }
  auto e = parse_watch_line(*l);
  EXPECT_TRUE(e) << "not an event line: '" << *l << "'";
  return e;
}

TEST(dio_tool, get_prints_every_point_or_one) {
  SimDevice dev;
  Lcm lcm(dev);
  // The simulator numbers points from 0 and the tool from 1: index 4 here is DI5 in the output.
  for (int p : {0, 4, 7}) lcm.set_di(p, 1);
  for (int p : {1, 6}) lcm.set_dout(p, 1);
  Result r = run("get");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "DI1=1 DI2=0 DI3=0 DI4=0 DI5=1 DI6=0 DI7=0 DI8=1 "
            "DO1=0 DO2=1 DO3=0 DO4=0 DO5=0 DO6=0 DO7=1 DO8=0\n");
  EXPECT_EQ(r.err, "");

  for (int n = 1; n <= 8; ++n) {
    const int p = n - 1;
    // A single point is printed as its bare value, without the name that the full listing puts
    // before it. The expected text is taken from the simulator, so it follows the levels set
    // above.
    r = run("get di " + std::to_string(n));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(lcm.di(p)) + "\n") << "DI" << n;
    r = run("get do " + std::to_string(n));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(lcm.dout(p)) + "\n") << "DO" << n;
  }
  // A driver's odd report is shown as it is.
  lcm.set_di(2, 7);
  EXPECT_EQ(run("get di 3").out, "7\n");
}

TEST(dio_tool, set_changes_one_or_several_outputs) {
  SimDevice dev;
  Lcm lcm(dev);
  // The cases share one device and run in order, so each starts from the levels the one before it
  // left. For example, "set 3=off 2=on" begins at 10100001 and ends at 11000001. Moving or
  // removing a case changes what the later ones must expect.
  struct Case {
    const char* args;
    const char* levels;  // DO1..DO8 afterwards
  };
  // In "set 1=0 1=1" the same output is named twice; the changes are made from left to right, so
  // the last one stands.
  const Case cases[] = {
      {"set 3 on", "00100000"},           {"set 3 off", "00000000"},          {"set 8 1", "00000001"},
      {"set 8 0", "00000000"},            {"set 1=on 3=on 8=1", "10100001"},  {"set 3=off 2=on", "11000001"},
      {"set 1=0 1=1", "11000001"},        {"set 2=off", "10000001"},
  };
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    std::string levels;
    for (int p = 0; p < 8; ++p) levels += static_cast<char>('0' + lcm.dout(p));
    EXPECT_EQ(levels, c.levels) << c.args;
  }
}

TEST(dio_tool, device_errors_exit_1_with_a_message) {
  SimDevice dev;
  Lcm lcm(dev);
  // Indexes 4, 6 and 1 are DI5, DO7 and DO2 to the tool. Each fault binds one command on one
  // point, so the other points still work.
  lcm.fail_command(LCM_GET_DIN, 4);
  lcm.fail_command(LCM_GET_DOUT, 6);
  lcm.fail_command(LCM_SET_DOUT, 1);
  struct Case {
    const char* args;
    const char* names;  // the point the message names
  };
  // A plain "get" must print nothing even though only DI5 fails: the tool may not write the points
  // it could read and then stop halfway through the line.
  for (const Case& c : {Case{"get", "DI5"}, Case{"get di 5", "DI5"}, Case{"get do 7", "DO7"},
                        Case{"set 2 on", "DO2"}, Case{"set 1=on 2=on 3=on", "DO2"},
                        Case{"watch 5 rise --count 1", "DI5"}}) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    // A search backwards from position 0 can match only at the start, so this checks that the
    // message begins with the point's name.
    EXPECT_EQ(r.err.rfind(std::string("dio: ") + c.names + ": ", 0), 0u) << c.args << ": " << r.err;
  }
  // Changes before the failing one are made, the ones after it are not.
  EXPECT_EQ(lcm.dout(0), 1);
  EXPECT_EQ(lcm.dout(2), 0);

  lcm.clear_fault(LCM_GET_DIN, 4);
  // With the driver gone the open itself fails, so the message has to name the device path. The DO
  // faults set above may stay, as no command gets as far as the driver.
  devsim::testkit::set_fault(dev, "lcm", "missing");
  for (const char* args : {"get", "get di 1", "get do 8", "set 4 on", "watch 1 fall"}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("/dev/lcm"), std::string::npos) << args << ": " << r.err;
  }
}

TEST(dio_tool, bad_arguments_exit_2_and_touch_nothing) {
  SimDevice dev;
  Lcm lcm(dev);
  // Several lines start with a valid part, such as "set 1=on 9=off". The tool has to check the
  // whole line before it acts, or the first change would already be made when the second is
  // refused. The hold values try 0 and 20, which are too short, 30 and 50, which lie between steps
  // of 20 ms, and 3600020, which is 20 ms over an hour. The idle timeout of twenty nines does not
  // fit in 64 bits, so it also tests that overflow is refused and not wrapped into range.
  const char* cases[] = {
      "",
      "bogus",
      "get di",
      "get di 0",
      "get di 9",
      "get do -1",
      "get do x",
      "get di 010",
      "get di 0x3",
      "get di 1 2",
      "get dx 1",
      "set",
      "set 3",
      "set 9 on",
      "set 0 on",
      "set 3 maybe",
      "set 3 2",
      "set 3 on off",
      "set 1=on 3",
      "set 1=on 9=off",
      "set 1=on 2=yes",
      "set 1=",
      "set =on",
      "watch",
      "watch 5 up",
      "watch 9 rise",
      "watch 5 rise extra",
      "watch 5 rise --hold 0",
      "watch 5 rise --hold 20",
      "watch 5 rise --hold 30",
      "watch 5 rise --hold 50",
      "watch 5 rise --hold 3600020",
      "watch 5 rise --hold -40",
      "watch 5 rise --hold",
      "watch 5 rise --hold 100 --hold 200",
      "watch 5 rise --count 0",
      "watch 5 rise --count -1",
      "watch 5 rise --count x",
      "watch 5 rise --count",
      "watch 5 rise --bogus",
      "watch --hold=30 5 fall",
      "watch --edge both",
      "watch rise",
      "watch 0",
      "watch 5 5",
      "watch 5 6 5",
      "watch 5 -x",
      "watch 5 --edge",
      "watch 5 --edge up",
      "watch 5 --edge rising",
      "watch 5 rise --edge fall",
      "watch 5 rise both",
      "watch 5 --edge rise --edge rise",
      "watch 5 --idle-timeout",
      "watch 5 --idle-timeout 0",
      "watch 5 --idle-timeout 0.0",
      "watch 5 --idle-timeout -1",
      "watch 5 --idle-timeout x",
      "watch 5 --idle-timeout 1s",
      "watch 5 --idle-timeout .5",
      "watch 5 --idle-timeout 5.",
      "watch 5 --idle-timeout 1.1234567",
      "watch 5 --idle-timeout 1000001",
      "watch 5 --idle-timeout 99999999999999999999",
      "watch 5 --idle-timeout 1 --idle-timeout 2",
      "watch 5 --format",
      "watch 5 --format %x",
      "watch 5 --format %T",
      "watch 5 --format 50%",
      "watch 5 --format %",
      "watch 5 --format a --format b",
      "watch 5 --count 1 --count 2",
      "watch 5 --hold 40 --hold 40",
  };
  for (const char* args : cases) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << "'" << args << "'";
    EXPECT_EQ(r.out, "") << "'" << args << "'";
    // Without any arguments the tool prints its usage text in place of an error that points to the
    // help.
    if (*args) {
      EXPECT_EQ(r.err.rfind("dio: ", 0), 0u) << "'" << args << "': " << r.err;
      EXPECT_NE(r.err.find("Try 'dio --help'."), std::string::npos) << "'" << args << "': " << r.err;
    } else {
      EXPECT_NE(r.err.find("usage: dio"), std::string::npos) << r.err;
    }
  }
  // Checked once after the loop: the counter covers all the runs, so a single open by any of them
  // fails here.
  EXPECT_EQ(lcm.opens(), 0u) << "a refused command reached the driver";
}

TEST(dio_tool, help_describes_every_command) {
  SimDevice dev;
  Lcm lcm(dev);
  for (const char* args : {"--help", "-h"}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* text : {"dio get [di N | do N]", "dio set N on|off|1|0", "dio set N=on|off|1|0 ...",
                             "dio watch POINT... [--edge rise|fall|both] [--hold MS] [--count N]",
                             "[--idle-timeout S] [--format FMT]", "--version", "1 to 8", "Exit status"})
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(lcm.opens(), 0u);
}

TEST(dio_tool, watch_prints_each_edge_at_once_and_ends_after_count) {
  SimDevice dev;
  Lcm lcm(dev);
  // Low before the tool starts, so that the change to 1 below is a rise.
  lcm.set_di(4, 0);
  const int64_t started = mono_us();
  DioTool tool("watch 5 rise --count 2");
  // The tool starts in its own process, and the command counter moves only once it reads the
  // driver. A level changed before that could be the first one the watch sees, and so no edge.
  wait_commands(lcm, 5);

  lcm.set_di(4, 1);
  auto first = next_event(tool);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->point, 5);
  EXPECT_EQ(first->edge, "rise");
  // The tool stamps its lines from the same system-wide monotonic clock, so its time must lie
  // between the two readings taken in this process.
  EXPECT_GE(first->us, started);
  EXPECT_LE(first->us, mono_us());
  // The line came through the pipe while the watch goes on: line-buffered.
  EXPECT_TRUE(tool.running());

  lcm.set_di(4, 0);  // a fall is not watched
  // Gives the watch passes in which it sees the low level. If the input went back to 1 between two
  // passes, the second rise would be missed.
  wait_commands(lcm, 5);
  EXPECT_TRUE(tool.running());
  // Read before the level changes, so the stamp of the second line cannot be earlier, however long
  // this thread is held up in between.
  const int64_t rose = mono_us();
  lcm.set_di(4, 1);
  auto second = next_event(tool);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->point, 5);
  EXPECT_GE(second->us, rose);

  Result r = tool.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  // The two lines were already taken from the pipe, so whatever finish() still returns is surplus.
  EXPECT_EQ(r.out, "") << "more than --count lines";
  EXPECT_EQ(r.err, "");
}

TEST(dio_tool, watch_fall_names_the_point_and_mode) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(1, 1);
  // Index 1 in the simulator is point 2 here. The option is written with an equals sign, where the
  // other tests use a blank.
  DioTool tool("watch 2 fall --count=1");
  wait_commands(lcm, 5);
  lcm.set_di(0, 0);  // other points are not watched
  lcm.set_di(1, 0);
  auto e = next_event(tool);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->point, 2);
  EXPECT_EQ(e->edge, "fall");
  EXPECT_EQ(tool.finish().status, 0);
}

TEST(dio_tool, watch_with_hold_waits_for_the_hold_time) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(2, 0);
  DioTool tool("watch 3 rise --hold 300 --count 1");
  wait_commands(lcm, 5);

  // A press shorter than the hold gives nothing. If this thread was held up
  // so long that the press lasted the hold, the line shows up below.
  const int64_t pressed = mono_us();
  lcm.set_di(2, 1);
  wait_commands(lcm, 5);
  usleep(50000);
  lcm.set_di(2, 0);
  // The time is taken from before the press to after the release, so it can only overstate how
  // long the input was high. Below 250 ms the press was surely shorter than the hold of 300 ms,
  // with 50 ms to spare.
  const bool short_press = mono_us() - pressed < 250000;
  // Lets the watch see the release, so that the next press starts a new hold and does not continue
  // the first.
  wait_commands(lcm, 5);

  const int64_t held = mono_us();
  lcm.set_di(2, 1);
  auto e = next_event(tool);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->point, 3);
  EXPECT_EQ(e->edge, "rise");
  // After a press that lasted too long, the line may belong to that first press and be stamped
  // before held, so the time is not checked. Otherwise it must come at least 276 ms after held.
  if (short_press) {
    EXPECT_GE(e->us - held, 300000 - 24000) << "the call came before the hold was over";
  }
  Result r = tool.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(dio_tool, watch_ends_cleanly_when_interrupted) {
  SimDevice dev;
  Lcm lcm(dev);
  for (int sig : {SIGINT, SIGTERM}) {
    DioTool tool("watch 1 rise");
    // Sent any earlier, the signal could reach the tool before it is ready to handle it and kill
    // it by the default action. The wait counts from the current total, so it works for the second
    // tool on the same device as well.
    wait_commands(lcm, 5);
    EXPECT_TRUE(tool.running());
    tool.signal(sig);
    Result r = tool.finish();
    // Status 0 shows that the tool ended by itself; an interrupted watch is not an error.
    EXPECT_EQ(r.status, 0) << "signal " << sig << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
