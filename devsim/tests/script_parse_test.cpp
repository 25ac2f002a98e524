// The scenario language: what each step parses into, the mistakes it
// refuses with their line, the escapes, and recordings turned into steps.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdio>

#include <string>
#include <vector>

#include "../script/recording.h"
#include "../script/script.h"

using namespace devsim::script;

namespace {

// Parses a line that must hold exactly one step. The EXPECT checks record a failure and carry on,
// so an empty result returns a default Step instead of indexing past the end.
Step parse_one(const std::string& line) {
  Script s;
  std::string why;
  EXPECT_TRUE(parse_script(line, &s, &why)) << line << ": " << why;
  EXPECT_EQ(s.steps.size(), 1u) << line;
  return s.steps.empty() ? Step() : s.steps[0];
}

}  // namespace

TEST(devsim_script_parse, each_step_kind) {
  struct Case {
    const char* line;
    StepKind kind;
    int port, point, on, rts, dtr;
    std::string data;
    // -1 means that the step gave no time, which is distinct from "within 0", stored as 0. For
    // break and wait this is the duration itself.
    int ms;
  };
  // A port may be written as 0, ttyM3 or /dev/ttyM1, and a point as 5 or DI8. In a pattern, \r and
  // \n become bytes and \/ loses its backslash, while \. keeps it for the regex: /a\/b\.c/ is
  // stored as a/b\.c.
  const std::vector<Case> cases = {
      {"send 0 \"AT\\r\\n\"", StepKind::send, 0, 0, 0, -1, -1, "AT\r\n", -1},
      {"send ttyM3 \"\"", StepKind::send, 3, 0, 0, -1, -1, "", -1},
      {"expect 1 \"OK\"", StepKind::expect_text, 1, 0, 0, -1, -1, "OK", -1},
      {"expect /dev/ttyM1 \"OK\" within 250", StepKind::expect_text, 1, 0, 0, -1, -1, "OK", 250},
      {"expect 0 /DI[0-9] (on|off)\\r\\n/ within 0", StepKind::expect_regex, 0, 0, 0, -1, -1,
       "DI[0-9] (on|off)\r\n", 0},
      {"expect 0 /a\\/b\\.c/", StepKind::expect_regex, 0, 0, 0, -1, -1, "a/b\\.c", -1},
      {"lines 2 rts=1 dtr=0", StepKind::lines, 2, 0, 0, 1, 0, "", -1},
      {"lines 2 dtr=on", StepKind::lines, 2, 0, 0, -1, 1, "", -1},
      {"break 0 250", StepKind::brk, 0, 0, 0, -1, -1, "", 250},
      {"hangup 1", StepKind::hangup, 1, 0, 0, -1, -1, "", -1},
      {"di 5 on", StepKind::di, -1, 5, 1, -1, -1, "", -1},
      {"di DI8 0", StepKind::di, -1, 8, 0, -1, -1, "", -1},
      {"expect do 1 off", StepKind::expect_do, -1, 1, 0, -1, -1, "", -1},
      {"expect do DO3 on within 40", StepKind::expect_do, -1, 3, 1, -1, -1, "", 40},
      {"wait 0", StepKind::wait, -1, 0, 0, -1, -1, "", 0},
      {"  wait 1500   # a comment after the step", StepKind::wait, -1, 0, 0, -1, -1, "", 1500},
  };
  for (const Case& c : cases) {
    const Step s = parse_one(c.line);
    EXPECT_EQ(s.kind, c.kind) << c.line;
    EXPECT_EQ(s.port, c.port) << c.line;
    EXPECT_EQ(s.point, c.point) << c.line;
    EXPECT_EQ(s.on, c.on != 0) << c.line;
    EXPECT_EQ(s.rts, c.rts) << c.line;
    EXPECT_EQ(s.dtr, c.dtr) << c.line;
    EXPECT_EQ(s.data, c.data) << c.line;
    EXPECT_EQ(s.ms, c.ms) << c.line;
  }
}

TEST(devsim_script_parse, mistakes_name_their_line) {
  // Each pair is a faulty step and a fragment that its message must contain. The ranges are tried
  // just outside their ends: port 64 and -1 for 0-63, points 0 and 9 for 1-8, and a break of 0 ms
  // where 1 is the least. In the last row, 5000 digits come back as 40 and three dots.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sned 0 \"x\"", "unknown step 'sned'"},
      {"send 0 x", "send takes a quoted text"},
      {"send 0 \"x", "no closing quote"},
      {"send 0 \"\\q\"", "unknown escape \\q"},
      {"send 0 \"\\x4\"", "\\x needs two hex digits"},
      {"send 64 \"x\"", "a port is a number 0-63"},
      {"send -1 \"x\"", "a port is a number 0-63"},
      {"send 0 \"a\" \"b\"", "usage: send PORT"},
      {"expect 0 \"\"", "cannot be empty"},
      {"expect 0 /x", "no closing /"},
      {"expect 0 /a\\x00/", "NUL"},
      {"expect 0 /a(/", "does not compile"},
      {"expect 0 \"x\" within", "usage: expect PORT"},
      {"expect 0 \"x\" within -5", "a time is a number of milliseconds"},
      {"expect 0 \"x\" inside 5", "usage: expect PORT"},
      {"expect 0 \"x\"within 5", "a space must follow"},
      {"expect do 0 on", "a DO is a number 1-8"},
      {"expect do 9 on", "a DO is a number 1-8"},
      {"expect do 1 maybe", "a DO is on or off"},
      {"lines 0", "usage: lines PORT"},
      {"lines 0 cts=1", "the far end drives rts and dtr"},
      {"lines 0 rts=2", "rts=0|1"},
      {"break 0 0", "from 1"},
      {"break 0", "usage: break PORT MS"},
      {"hangup", "usage: hangup PORT"},
      {"di 0 on", "a DI is a number 1-8"},
      {"di 1 high", "a DI is on or off"},
      {"wait", "usage: wait MS"},
      {"wait 3600001", "a time is a number of milliseconds"},
      {"wait 1x", "a time is a number of milliseconds"},
      {"\"text\"", "a step starts with its name"},
      // Words come back escaped, and a long one cut short.
      {"s\x01nd\xff 0 \"x\"", "unknown step 's\\x01nd\\xff'"},
      {"di " + std::string(5000, '9') + " on", "not '" + std::string(40, '9') + "...'"},
  };
  for (const auto& [line, why] : cases) {
    Script s;
    std::string error;
    const std::string text = "# first line\n\nwait 1\n" + line + "\nwait 1\n";
    EXPECT_FALSE(parse_script(text, &s, &error)) << line;
    // rfind with position 0 matches only at the start, so the message has to begin with the line
    // number.
    EXPECT_EQ(error.rfind("4: ", 0), 0u) << line << ": " << error;
    EXPECT_NE(error.find(why), std::string::npos) << line << ": " << error;
  }
}

TEST(devsim_script_parse, ports_are_listed_once_in_order_of_use) {
  Script s;
  std::string why;
  ASSERT_TRUE(parse_script("di 1 on\nexpect 2 \"a\"\nsend 0 \"b\"\r\nhangup 2\nlines 5 rts=0\n", &s, &why)) << why;
  EXPECT_EQ(s.ports, (std::vector<int>{2, 0, 5}));
  EXPECT_EQ(s.steps.size(), 5u);
  EXPECT_EQ(s.steps[2].line, 3);
  EXPECT_EQ(s.steps[2].text, "send 0 \"b\"");  // the CR of a CRLF file is not part of it
}

TEST(devsim_script_parse, escapes_both_ways) {
  // Byte strings that hold a NUL are built with an explicit length, as a plain C string would end
  // at it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\r\\n\\t", "\r\n\t"},
      {"\\\\ \\\" \\' \\?", "\\ \" ' ?"},
      {"\\x00\\xff\\x7F", std::string("\0\xff\x7f", 3)},
      {"\\x414", "A4"},  // two digits, no more
      {"\\a\\b\\f\\v\\e\\0", std::string("\a\b\f\v\x1b\0", 6)},
  };
  for (const auto& [text, bytes] : cases) {
    std::string out, why;
    ASSERT_TRUE(unescape(text, &out, &why)) << text << ": " << why;
    EXPECT_EQ(out, bytes) << text;
    // What escape writes reads back as the same bytes.
    std::string back;
    // The round trip is checked on bytes, not on spelling: \' and \? are accepted on reading, but
    // escape need not write them that way.
    ASSERT_TRUE(unescape(escape(bytes), &back, &why)) << escape(bytes);
    EXPECT_EQ(back, bytes) << escape(bytes);
  }
  // The 11 bytes are O, K, CR, LF, quote, q, quote, backslash, NUL, 0x80 and ~. The NUL and 0x80
  // come out as two hex digits each, and ~ stays as it is.
  EXPECT_EQ(escape(std::string("OK\r\n\"q\"\\\0\x80~", 11)), "OK\\r\\n\\\"q\\\"\\\\\\x00\\x80~");
  std::string out, why;
  // A backslash at the very end has nothing to escape, so the whole text is refused.
  EXPECT_FALSE(unescape("ends in \\", &out, &why));
}

TEST(devsim_script_parse, a_recording_becomes_steps) {
  const uint64_t t0 = 1000000000;
  // Makes a log time in nanoseconds from milliseconds after the start: at(46) is 1000000000 + 46 *
  // 1000000 = 1046000000.
  auto at = [&](int ms) { return std::to_string(t0 + static_cast<uint64_t>(ms) * 1000000); };
  // The flags as this target's termios numbers them (PowerPC's differ).
  char cflag[16];
  snprintf(cflag, sizeof cflag, "0x%x", static_cast<unsigned>(B115200 | CS8 | CREAD | CLOCAL));
  char modem[16];
  snprintf(modem, sizeof modem, "0x%x", static_cast<unsigned>(TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR));
  // The w and r rows carry their bytes in hex: 41540d is "AT" and CR, 0a41 is LF and "A", and 4f
  // with 4b0d0a makes "OK", CR, LF.
  const std::string log =
      at(2) + " 7 0 open 0x802\n" +
      at(3) + " 7 0 tcsetattr 0x0 0x0 " + cflag + " 0x0\n" +
      // Written in two pieces close together: one expect, split at the line feed.
      at(5) + " 7 0 w 41540d\n" +
      at(6) + " 7 0 w 0a41\n" +
      // Read 40 ms later, in two reads: one send, after a wait.
      at(46) + " 7 0 r 4f\n" +
      at(47) + " 7 0 r 4b0d0a\n" +
      at(48) + " 7 0 mget " + modem + "\n" +
      at(49) + " 7 0 mget " + modem + "\n" +  // the same lines again: no second comment
      at(60) + " 7 -1 lcm 17 4 1\n" +  // DI5 read as on
      at(70) + " 7 -1 lcm 15 0 1\n" +  // DO1 set on
      at(71) + " 7 -1 lcm 15 0 1\n" +  // and again: no second step
      at(80) + " 7 0 sendbreak 250\n" +
      "garbage line\n" +
      at(90) + " 7 0 close\n";
  // The run is said to end 100 ms after its start, 10 ms after the last log row, which the closing
  // wait below depends on.
  RecordingInfo info{"prog --x", t0, t0 + 100000000, "exit status 0"};
  int skipped = 0;
  const std::string text = recording_to_script(log, info, &skipped);
  // Only "garbage line" counts as skipped; repeated rows that yield no step are still understood.
  EXPECT_EQ(skipped, 1);
  // The line feed was written at 6 ms, hence "within 6" from the start. The "A" came in that same
  // write and gets no limit. The first read at 46 ms is 40 ms after it, hence "wait 40".
  const std::string steps_expected =
      "expect 0 \"AT\\r\\n\" within 6\n"
      "expect 0 \"A\"\n"
      "wait 40\n"
      "send 0 \"OK\\r\\n\"\n";
  EXPECT_NE(text.find(steps_expected), std::string::npos) << text;
  EXPECT_NE(text.find("# ttyM0 settings: 115200 8N1, flow none, clocal"), std::string::npos) << text;
  EXPECT_NE(text.find("# ttyM0 reads its status lines: CTS on DSR on DCD on RI off\n"), std::string::npos) << text;
  // The search resumes one past the first hit, so it finds a second comment if there is one. The
  // two equal mget rows must leave just one.
  EXPECT_EQ(text.find("reads its status lines", text.find("reads its status lines") + 1), std::string::npos) << text;
  // The last read was at 47 ms and DI5 was read as on at 60, giving "wait 13"; DO1 was set at 70,
  // giving "within 10".
  EXPECT_NE(text.find("wait 13\ndi 5 on\nexpect do 1 on within 10\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("expect do 1 on", text.find("expect do 1 on") + 1), std::string::npos) << text;
  EXPECT_NE(text.find("# ttyM0 sends a break of 250 ms"), std::string::npos) << text;
  // The break at 80 ms and the close at 90 add no timed step, so the last wait runs from DO1 at 70
  // ms to the end at 100.
  EXPECT_NE(text.find("wait 30\n# the program ended: exit status 0\n"), std::string::npos) << text;
  // And it is a scenario.
  Script s;
  std::string why;
  EXPECT_TRUE(parse_script(text, &s, &why)) << why << "\n" << text;
}
