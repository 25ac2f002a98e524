// devsim script, record and replay as a user runs them: each step kind
// passing and failing against a program, the limits, the escapes, the
// --run form and the exit codes, and a recording replayed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serial.h"
#include "testkit.h"
#include "tool_device.h"

using namespace devsim::testkit;
using Clock = std::chrono::steady_clock;

namespace {

// The example device program: "DO1 on|off" switch DO1 ("OK"), other lines
// "ERR", DI1's changes reported; "ready" once its port is set up.
std::string relay_panel() { return getenv("RELAY_PANEL"); }
// RELAY_SCENARIO must be set, as a std::string cannot be built from a null pointer.
std::string example_scenario() { return getenv("RELAY_SCENARIO"); }

// A scenario file in dir.
std::string write_scenario(const std::string& dir, const std::string& name, const std::string& text) {
  // The temporary stream below is closed at the end of its statement, so the text is in the file
  // before the path is returned. A file of the same name is replaced, which lets a loop reuse one
  // name for its cases.
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Returns the whole file, or an empty string when it cannot be opened; callers notice that only
// through their own checks on the text.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole milliseconds on the steady clock, so a change of the system time cannot disturb the bounds
// checked with it.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The line number of the first line of text that starts with prefix; 0 if none.
int line_of(const std::string& text, const std::string& prefix) {
  // Counting starts at 1, like the line numbers in the tool's reports, which leaves 0 free to mean
  // that nothing was found.
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.rfind(prefix, 0) == 0) return n;
  return 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would go on.
#define SKIP_WHEN_EMULATED() \
  if (emulated()) GTEST_SKIP() << "the program under test cannot take the preload into the emulator"

}  // namespace

TEST(devsim_script, each_step_kind_passes_and_fails_against_a_program) {
  SKIP_WHEN_EMULATED();
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2").status, 0);
  struct Case {
    // Names the case in failure messages, as the scenario texts are long and alike.
    const char* what;
    std::string text;
    int status;
    std::vector<std::string> said;  // in the tool's output
  };
  // The number in ":3: failed" is the line within the scenario text. A failing case pins the step,
  // what was expected and what came. "DO7 on" draws "ERR" because the program switches only DO1.
  // Port 1 exists on this two-port device, so sending to it fails for want of an open by the
  // program, after 3000 ms. Comments are not counted as steps, hence "1 steps passed" for the last
  // case.
  const std::vector<Case> cases = {
      {"the example", read_text(example_scenario()), 0, {"13 steps passed"}},
      {"send and expect text", "expect 0 \"ready\\r\\n\"\nsend 0 \"DO1 on\\r\\n\"\nexpect 0 \"OK\\r\\n\"\n", 0, {}},
      {"expect text, other bytes",
       "expect 0 \"ready\\r\\n\"\nsend 0 \"DO7 on\\r\\n\"\nexpect 0 \"OK\\r\\n\"\n",
       1,
       {":3: failed: expect 0 \"OK\\r\\n\"\n", "  expected: \"OK\\r\\n\"\n", "  came:     \"ERR\\r\\n\"\n"}},
      {"expect regex", "expect 0 /rea+dy\\r\\n/\nsend 0 \"x\\n\"\nexpect 0 /E(RR|XX)\\r\\n/ within 1000\n", 0, {}},
      {"expect regex, no match",
       "expect 0 \"ready\\r\\n\"\nsend 0 \"x\\n\"\nexpect 0 /OK\\r\\n/ within 300\n",
       1,
       {":3: failed: expect 0 /OK\\r\\n/ within 300\n", "  expected: /OK\\r\\n/\n",
        "  came:     \"ERR\\r\\n\", then nothing more within 300 ms\n"}},
      {"expect do", "expect 0 \"ready\\r\\n\"\nsend 0 \"DO1 on\\r\\n\"\nexpect do 1 on\nexpect do 2 off\n", 0, {}},
      {"expect do, not set",
       "expect 0 \"ready\\r\\n\"\nsend 0 \"DO1 off\\r\\n\"\nexpect 0 \"OK\\r\\n\"\nexpect do 1 on within 200\n",
       1,
       {":4: failed: expect do 1 on within 200\n", "  expected: DO1 on\n", "  came:     DO1 off for 200 ms\n"}},
      {"di", "expect 0 \"ready\\r\\n\"\ndi DI1 on\nexpect 0 \"DI1 on\\r\\n\"\ndi 1 off\nexpect 0 \"DI1 off\\r\\n\"\n", 0, {}},
      {"di of another point",
       "expect 0 \"ready\\r\\n\"\ndi 2 on\nexpect 0 \"DI1 on\\r\\n\" within 300\n",
       1,
       {":3: failed:", "  came:     nothing within 300 ms\n"}},
      {"send to a port the program never opens",
       "expect 0 \"ready\\r\\n\"\nsend 1 \"DO1 on\\r\\n\"\n",
       1,
       {":2: failed: send 1 \"DO1 on\\r\\n\"\n", "  expected: the program to have ttyM1 open\n",
        "  came:     no open within 3000 ms\n"}},
      {"wait and comments", "# nothing but a wait\nwait 100   # ms\n", 0, {"1 steps passed"}},
  };
  for (const Case& c : cases) {
    // A fresh device each time: nothing an earlier program sent is left on the line.
    ASSERT_EQ(t.run("up --ports 2").status, 0);
    const std::string file = write_scenario(t.dir(), "case.scenario", c.text);
    // With --run the tool starts the program itself, so each case gets a new process as well as a
    // new device.
    const ToolRun r = t.run("script --run '" + file + "' -- '" + relay_panel() + "'");
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.output;
    for (const std::string& s : c.said) EXPECT_NE(r.output.find(s), std::string::npos) << c.what << ": " << s << "\n" << r.output;
  }
}

TEST(devsim_script, limits_end_an_expect_that_is_not_met) {
  SKIP_WHEN_EMULATED();
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  struct Case {
    const char* step;
    // The time measured spans the whole tool run, so it cannot be shorter than the limit. The
    // upper bound adds room for starting and stopping the program.
    long at_least_ms, below_ms;
    const char* came;
  };
  // The program's start and end (up to half a second) come on top.
  const std::vector<Case> cases = {
      {"expect 0 \"never\"", 3000, 6500, "nothing within 3000 ms"},
      {"expect 0 \"never\" within 200", 200, 3000, "nothing within 200 ms"},
      {"expect do 5 on", 3000, 6500, "DO5 off for 3000 ms"},
  };
  for (const Case& c : cases) {
    // The greeting is expected first, so the program is already running when the limit under test
    // begins.
    const std::string file = write_scenario(t.dir(), "limit.scenario", std::string("expect 0 \"ready\\r\\n\"\n") + c.step + "\n");
    const auto start = Clock::now();
    const ToolRun r = t.run("script --run '" + file + "' -- '" + relay_panel() + "'");
    const long ms = elapsed_ms(start);
    EXPECT_EQ(r.status, 1) << c.step << "\n" << r.output;
    EXPECT_GE(ms, c.at_least_ms) << c.step;
    EXPECT_LT(ms, c.below_ms) << c.step;
    EXPECT_NE(r.output.find(c.came), std::string::npos) << c.step << "\n" << r.output;
  }
}

TEST(devsim_script, replay_stretches_its_limits_and_times) {
  SKIP_WHEN_EMULATED();
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  // The first step uses up the greeting, so that only the second, with its 100 ms limit, can fail.
  const std::string never = write_scenario(t.dir(), "never.rec", "expect 0 \"ready\\r\\n\"\nexpect 0 \"x\" within 100\n");
  const std::string waits = write_scenario(t.dir(), "waits.rec", "expect 0 \"ready\\r\\n\"\nwait 2000\n");
  struct Case {
    std::string args;
    int status;
    long at_least_ms, below_ms;
    const char* said;
  };
  // On top: the program's start, and up to half a second for its end.
  const std::vector<Case> cases = {
      {"'" + never + "' --tolerance 0", 1, 100, 2500, "nothing within 100 ms"},
      {"'" + never + "'", 1, 1100, 3500, "nothing within 1100 ms"},
      {"'" + never + "' --tolerance 200 --scale 3", 1, 500, 3000, "nothing within 500 ms"},
      {"'" + waits + "' --scale 0.1", 0, 200, 1600, "2 steps passed"},
      {"'" + waits + "' --scale 0.5", 0, 1000, 2700, "2 steps passed"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const ToolRun r = t.run("replay " + c.args + " -- '" + relay_panel() + "'");
    const long ms = elapsed_ms(start);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_GE(ms, c.at_least_ms) << c.args;
    EXPECT_LT(ms, c.below_ms) << c.args;
  }
}

// portloop writes as fast as the line takes it, for ever: a scenario that
// waits beside it still ends on time, and the bytes are there in order.
TEST(devsim_script, a_program_that_floods_its_ports) {
  SKIP_WHEN_EMULATED();
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2").status, 0);
  // The first two steps check the opening bytes of both ports. During the wait no step takes any
  // bytes while the program keeps writing, and the last step then needs just one byte other than
  // NUL from port 0.
  const std::string file = write_scenario(t.dir(), "flood.scenario",
                                          "expect 0 \"\\x00\\x01\\x02\\x03\"\n"
                                          "expect 1 \"\\x00\\x01\\x02\\x03\"\n"
                                          "wait 1500\n"
                                          "expect 0 /[\\x01-\\xff]/\n");
  const auto start = Clock::now();
  const ToolRun r = t.run("script --run '" + file + "' -- '" + std::string(getenv("PORTLOOP")) + "'");
  const long ms = elapsed_ms(start);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("4 steps passed"), std::string::npos) << r.output;
  // The wait alone takes 1500 ms; the rest is room for starting and stopping, and a tool kept busy
  // by the flood would overrun it.
  EXPECT_LT(ms, 6000);
}

// The test is the program here: the far end's lines, a break, escaped bytes
// both ways and a hang-up, as the program's side of the port sees them.
TEST(devsim_script, lines_break_hangup_and_escapes_reach_the_program) {
  // There is no skip under the emulator here, since the tool starts no program: this process opens
  // the port itself.
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  const int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B115200 | CS8));
  // The inputs that the far end's two outputs drive. As the checks below show, rts=0 dtr=0 clears
  // all three, and rts=1 on its own brings back CTS and leaves DSR and the carrier low.
  constexpr int kLines = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
  // The digits keep both sides in step. A send after each change tells the test that the change
  // has been made, and the following expect holds the tool until the test has looked. Without
  // these replies the lines could change again before they were read.
  const std::string file = write_scenario(t.dir(), "far.scenario",
                                          "send 0 \"\\x00\\xff\\\"\\\\\\r\\n\"\n"
                                          "expect 0 \"\\x01\\xfe\\r\\n\"\n"
                                          "lines 0 rts=0 dtr=0\n"
                                          "send 0 \"2\"\n"
                                          "expect 0 \"3\"\n"
                                          "lines 0 rts=1\n"
                                          "send 0 \"4\"\n"
                                          "expect 0 \"5\"\n"
                                          "break 0 100\n"
                                          "send 0 \"6\"\n"
                                          "expect 0 \"7\"\n"
                                          "hangup 0\n"
                                          "wait 1500\n");
  // Written by the tool's thread, so it must not be read before the join; -1 stands for a run that
  // has not reported.
  ToolRun r{-1, {}};
  std::thread tool([&] { r = t.run("script '" + file + "'"); });
  // The far end is there with its lines up.
  EXPECT_TRUE(modem_word_becomes(fd, kLines, kLines));
  EXPECT_EQ(read_far(fd, 6), std::string("\0\xff\"\\\r\n", 6));
  // This text holds no NUL, so it can be passed as a plain string, unlike the bytes read just
  // before, which need their length.
  write_far(fd, "\x01\xfe\r\n");
  EXPECT_EQ(read_far(fd, 1), "2");
  // "2" was sent after the lines were lowered, so having read it is proof that the change came
  // first and no polling is needed.
  EXPECT_EQ(modem_word_of(fd) & kLines, 0);
  write_far(fd, "3");
  EXPECT_EQ(read_far(fd, 1), "4");
  EXPECT_EQ(modem_word_of(fd) & kLines, TIOCM_CTS);
  write_far(fd, "5");
  // A break arrives as a NUL in raw mode without PARMRK, before what follows.
  EXPECT_EQ(read_far(fd, 2), std::string("\0" "6", 2));
  // This reply releases the hangup step. The wait that follows it in the scenario keeps the tool
  // running meanwhile, so a drop seen early comes from the step and not from the tool's exit.
  write_far(fd, "7");
  // The far end has gone: the carrier drops, or the line is hung up.
  const bool dropped = modem_word_becomes(fd, TIOCM_CAR, 0, 1200) || hang_up_missing(fd, 200).empty();
  EXPECT_TRUE(dropped);
  // Joined before r is read, and before the descriptor is closed, so the program's side stays open
  // for the whole scenario.
  tool.join();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("13 steps passed"), std::string::npos) << r.output;
  close(fd);
}

TEST(devsim_script, exit_codes) {
  SKIP_WHEN_EMULATED();
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2").status, 0);
  // Three scenarios for three outcomes: ok passes, bad has an unquoted text on its second line and
  // is refused when parsed, and far parses but names port 5 on a device with two ports.
  const std::string ok = write_scenario(t.dir(), "ok.scenario", "expect 0 \"ready\\r\\n\"\n");
  const std::string bad = write_scenario(t.dir(), "bad.scenario", "wait 1\nexpect 0 OK\n");
  const std::string far = write_scenario(t.dir(), "far.scenario", "send 5 \"x\"\n");
  const std::string p = "'" + relay_panel() + "'";
  struct Case {
    std::string args;
    int status;
    // An empty text is found in any output, so such a case checks the status alone.
    std::string said;
  };
  // Status 0 means that all steps passed or help was shown, 1 that a step failed or could not be
  // played, and 2 that the command line or the scenario was refused. The record command returns
  // its program's own status, as the exits with 7 and 5 show, and 3 when it cannot write its file.
  // A program that ends too early counts as a failed step, even though /bin/true itself exits with
  // 0.
  const std::vector<Case> cases = {
      {"script --run '" + ok + "' -- " + p, 0, "1 steps passed"},
      {"replay '" + ok + "' -- " + p, 0, "1 steps passed"},
      {"script --run '" + ok + "' -- /bin/true", 1, "(the program had ended: exit status 0)"},
      {"script --run '" + far + "' -- " + p, 1, "ttyM5 has no far end to play: the device has no such port"},
      {"script --run '" + bad + "' -- " + p, 2, "bad.scenario:2: usage: expect PORT"},
      {"script --run '" + t.dir() + "/missing' -- " + p, 2, "cannot read the scenario"},
      {"script --run '" + ok + "'", 2, "script needs a program after --"},
      {"script '" + ok + "' -- " + p, 2, "runs a program only with --run"},
      {"script", 2, "script needs a scenario file"},
      {"script --fast '" + ok + "'", 2, "unknown option '--fast'"},
      {"script '" + ok + "' '" + ok + "'", 2, "takes one scenario file"},
      {"replay '" + ok + "' --tolerance -1 -- " + p, 2, "--tolerance must be a number"},
      {"replay '" + ok + "' --scale 0 -- " + p, 2, "--scale must be a factor"},
      {"record -- " + p, 2, "record needs --out FILE"},
      {"record --out x.rec", 2, "record needs a program after --"},
      // record passes the program's status on, and 3 when it cannot write.
      {"record --out '" + t.dir() + "/seven.rec' -- sh -c 'exit 7'", 7, ""},
      {"record --out '" + t.dir() + "/no/such/dir.rec' -- true", 3, "cannot write beside"},
      // Each command's help and the tool's version; options with '='.
      {"script --help", 0, "Usage: devsim script [--run] FILE [-- PROGRAM [ARGS...]]\n"},
      {"replay -h", 0, "     --tolerance MS "},
      {"record --help", 0, "     --out FILE "},
      {"script --version", 0, "devsim "},
      {"replay '" + ok + "' --tolerance=500 --scale=2 -- " + p, 0, "1 steps passed"},
      {"replay '" + ok + "' --scale= -- " + p, 2, "--scale must be a factor"},
      {"replay '" + ok + "' --tolerance", 2, "--tolerance needs a value"},
      {"record --out='" + t.dir() + "/eq.rec' -- sh -c 'exit 5'", 5, ""},
  };
  for (const Case& c : cases) {
    const ToolRun r = t.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.args << "\n" << r.output;
  }
  // Without --run the device must be up already.
  const ToolRun none = run_tool("--dir '" + t.dir() + "/none' script '" + ok + "'");
  // Status 1 and not 2: the command line and the scenario are in order, but no device runs in that
  // directory.
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_NE(none.output.find("no simulated device is up"), std::string::npos) << none.output;
}

// A recorded burst makes a long line: the report names it, cut short, and
// still shows what was expected and what came.
TEST(devsim_script, a_long_step_is_reported_cut_short) {
  SKIP_WHEN_EMULATED();
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  // Far longer than the report may be, so a step or an expected text printed in full would break
  // the size checks below.
  const std::string burst(20000, 'A');
  const std::string file =
      write_scenario(t.dir(), "long.scenario", "expect 0 \"ready\\r\\n\"\nexpect 0 \"" + burst + "\" within 200\n");
  const ToolRun r = t.run("script --run '" + file + "' -- '" + relay_panel() + "'");
  EXPECT_EQ(r.status, 1) << r.output.substr(0, 2000);
  // ASSERT and not EXPECT on the position, because substr throws when it is given npos.
  const size_t at = r.output.find("long.scenario:2: failed: expect 0 \"AAAA");
  ASSERT_NE(at, std::string::npos) << r.output.substr(0, 2000);
  // The report's first line from the scenario's name on, without its line feed. It starts with the
  // text just found, so taking its last three characters below cannot run off the front.
  const std::string head = r.output.substr(at, r.output.find('\n', at) - at);
  EXPECT_LT(head.size(), 300u) << head;
  EXPECT_EQ(head.substr(head.size() - 3), "...") << head;
  EXPECT_NE(r.output.find("  came:     nothing within 200 ms"), std::string::npos) << r.output.substr(0, 2000);
  // This bounds the whole output, so the expected text has to be cut short too, not just the
  // step's line.
  EXPECT_LT(r.output.size(), 2000u);
}

TEST(devsim_script, run_brings_a_device_of_its_own_up_and_down) {
  SKIP_WHEN_EMULATED();
  SimDevice scratch;  // for a directory; its device is not the one used
  // The tool is told to put its temporary files here. The rmdir at the end succeeds only on an
  // empty directory, so anything left behind fails the test.
  const std::string tmp = scratch.dir() + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  // DEVSIM_DIR is taken out of the environment so that the tool is not pointed at the scratch
  // device and has to bring up its own. Standard error is joined to the output, because popen
  // reads only the latter.
  const std::string cmd = "env -u DEVSIM_DIR TMPDIR='" + tmp + "' '" + tool_path() + "' script --run '" +
                          example_scenario() + "' -- '" + relay_panel() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns a wait status, not an exit code, so it is decoded
  // before the comparison; death by a signal counts as a failure.
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("13 steps passed"), std::string::npos) << out;
  // Its directory is gone with it.
  EXPECT_EQ(rmdir(tmp.c_str()), 0) << "left behind in " << tmp;
}

TEST(devsim_script, a_recording_made_on_devsim_replays_on_devsim) {
  SKIP_WHEN_EMULATED();
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2").status, 0);
  const std::string rec = t.dir() + "/relay.rec";
  // Three levels deep: script plays the example as the far end, its program is the record command,
  // and that in turn runs the relay program. Status 0 therefore needs the scenario to pass with
  // the recorder in between.
  const ToolRun made = t.run("script --run '" + example_scenario() + "' -- '" + tool_path() + "' record --out '" +
                             rec + "' -- '" + relay_panel() + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string text = read_text(rec);
  // The expected steps end before their measured times, which vary between runs.
  for (const char* step : {"expect 0 \"ready\\r\\n\" within ", "send 0 \"DO1 on\\r\\n\"\n", "expect do 1 on within ",
                           "send 0 \"DO9 on\\r\\n\"\n", "expect 0 \"ERR\\r\\n\" within ", "di 1 on\n",
                           "expect 0 \"DI1 on\\r\\n\" within ", "# ttyM0 settings: 115200 8N1"})
    EXPECT_NE(text.find(step), std::string::npos) << step << "\n" << text;

  // Replayed without options, so the recorded times get the default tolerance and a slower second
  // run can still pass.
  const ToolRun replayed = t.run("replay '" + rec + "' -- '" + relay_panel() + "'");
  EXPECT_EQ(replayed.status, 0) << replayed.output << "\n" << text;
  EXPECT_NE(replayed.output.find("steps passed"), std::string::npos) << replayed.output;

  // Edited, as a person may: the program now answers OK where ERR was recorded.
  std::string edited = text;
  const std::string was = "send 0 \"DO9 on\\r\\n\"";
  // Only the request is changed, and the recorded "ERR" after it stays, so the replay has to fail
  // at that expect and not at the send.
  const size_t at = edited.find(was);
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, was.size(), "send 0 \"DO1 on\\r\\n\"");
  write_scenario(t.dir(), "edited.rec", edited);
  const ToolRun failed = t.run("replay '" + t.dir() + "/edited.rec' -- '" + relay_panel() + "'");
  EXPECT_EQ(failed.status, 1) << failed.output;
  // The line is looked up in the edited text, which is the file replayed. The report must name the
  // same one, counted with all the comments and waits that the recording holds.
  const int line = line_of(edited, "expect 0 \"ERR\\r\\n\"");
  ASSERT_GT(line, 0);
  EXPECT_NE(failed.output.find("edited.rec:" + std::to_string(line) + ": failed: expect 0 \"ERR\\r\\n\""),
            std::string::npos)
      << failed.output;
  // The failure has to come from the program's different answer, not from silence or an early
  // exit.
  EXPECT_NE(failed.output.find("  came:     \"OK\\r\\n\""), std::string::npos) << failed.output;
}
