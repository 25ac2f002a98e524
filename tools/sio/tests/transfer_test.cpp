// send and recv against the far end of a simulated port (the master of its
// pty, held by the test), with and without time limits, and on a line that
// flow control holds or that hangs up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "serial.h"
#include "sio_tool.h"
#include "testkit.h"

namespace {

using namespace devsim::testkit;
using namespace siotest;

std::string every_byte() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(sio_tool_transfer, send_puts_the_text_on_the_line) {
  SimDevice dev;
  int far = add_port(dev, 0);
  struct Case {
    std::vector<std::string> args;
    std::string far_gets;
  };
  const Case cases[] = {
      {{"send", "0", "hello"}, "hello"},
      {{"send", "0", "no\\nescapes"}, "no\\nescapes"},
      {{"send", "0", "a\\r\\n\\x01\\0b\\\\", "--escapes"}, std::string("a\r\n\x01\0b\\", 7)},
      {{"send", "--escapes", "0", "\\x41\\101\\e\\xff\\7"}, "AA\x1b\xff\a"},
      {{"send", "0", ""}, ""},
      {{"send", "0", "--", "-x"}, "-x"},
      {{"send", "0", "ok", "--timeout", "2000"}, "ok"},
  };
  for (const Case& c : cases) {
    Result r = sio(c.args);
    EXPECT_EQ(r.status, 0) << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_far(far, c.far_gets.size(), 2000), c.far_gets) << c.args[2];
    EXPECT_EQ(read_far(far, 1, 50), "") << c.args[2] << ": more than the text";
  }
  close(far);
}

TEST(sio_tool_transfer, send_minus_sends_standard_input_whole) {
  SimDevice dev;
  int far = add_port(dev, 0);
  std::string data;
  for (int i = 0; i < 20000; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xff);
  const std::string file = dev.dir() + "/data";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  fclose(f);
  std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", file};
  for (auto& a : tool_argv({"send", "0", "-"})) argv.push_back(a);
  Program tool(argv);
  ASSERT_TRUE(tool.started());
  EXPECT_EQ(read_far(far, data.size(), 5000), data);
  Result r = tool.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  close(far);
}

TEST(sio_tool_transfer, send_waits_for_a_held_line_and_stops_at_its_limit) {
  SimDevice dev;
  int far = add_port(dev, 0);
  ASSERT_EQ(sio("set 0 --flow hw").status, 0);  // kept by the commands that follow
  set_modem_inputs(dev, 0, 0);                   // CTS low: nothing may go

  // Without a limit it waits as long as the line is held.
  Sio waiting("send 0 hello");
  usleep(500000);
  EXPECT_TRUE(waiting.running());
  EXPECT_EQ(read_far(far, 1, 50), "");
  set_modem_inputs(dev, 0, TIOCM_CTS);
  EXPECT_EQ(read_far(far, 5, 3000), "hello");
  Result r = waiting.finish();
  EXPECT_EQ(r.status, 0) << r.err;

  // With one it gives up, and drops what it could not send.
  set_modem_inputs(dev, 0, 0);
  const long long start = now_ms();
  r = sio({"send", "0", std::string(5000, 'x'), "--timeout", "300"});
  const long long took = now_ms() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "sio: port 0: the time limit of 300 ms passed with 0 bytes sent; the rest is dropped "
            "(flow control holding the line?)\n");
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 3000);
  set_modem_inputs(dev, 0, TIOCM_CTS);
  EXPECT_EQ(read_far(far, 1, 300), "") << "the dropped bytes went out";
  EXPECT_NE(sio("show 0").out.find("output queue: 0\n"), std::string::npos);
  close(far);
}

TEST(sio_tool_transfer, recv_ends_at_its_character_its_count_or_its_limit) {
  SimDevice dev;
  int far = add_port(dev, 0);
  struct Case {
    const char* args;
    std::string far_sends;
    std::string out;
    int status;
    const char* err;
    int min_ms;      // the time limit it must wait out
    int left_after;  // bytes left in the input queue
  };
  const Case cases[] = {
      {"recv 0 --count 5", "hello world", "hello", 0, "", 0, 6},
      {"recv 0 --until \\n", "line one\nrest", "line one\n", 0, "", 0, 4},
      {"recv 0 --until ; --count 4", "ab;cd", "ab;", 0, "", 0, 2},
      {"recv 0 --count 4 --until ;", "abcdef", "abcd", 0, "", 0, 2},
      {"recv 0 --until \\x00", std::string("ab\0c", 4), std::string("ab\0", 3), 0, "", 0, 1},
      {"recv 0 --count 256", every_byte(), every_byte(), 0, "", 0, 0},
      {"recv 0 --timeout 500", "abc", "abc", 0, "", 500, 0},
      {"recv 0 --timeout 300", "", "", 1, "sio: port 0: nothing received in 300 ms\n", 300, 0},
      {"recv 0 --until \\n --timeout 400", "abc", "abc", 1,
       "sio: port 0: the time limit of 400 ms passed after 3 bytes, before \\x0a\n", 400, 0},
      {"recv 0 --count 3 --timeout 400", "ab", "ab", 1,
       "sio: port 0: the time limit of 400 ms passed after 2 of 3 bytes\n", 400, 0},
  };
  for (const Case& c : cases) {
    const unsigned settings = termios_count(dev, 0);
    const long long start = now_ms();
    Sio tool(c.args);
    // What arrives before the tool's open is emptied by it, as sio_open does.
    ASSERT_TRUE(opened_by_tool(dev, 0, settings)) << c.args;
    if (!c.far_sends.empty()) write_far(far, c.far_sends);
    Result r = tool.finish();
    const long long took = now_ms() - start;
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_GE(took, c.min_ms) << c.args;
    EXPECT_LT(took, c.min_ms + 5000) << c.args;
    // Nothing past its end was read.
    EXPECT_NE(sio("show 0").out.find("input queue: " + std::to_string(c.left_after) + "\n"), std::string::npos)
        << c.args;
  }
  close(far);
}

// A request and its answer in one process: a send of its own would end
// before the recv's open, which empties what has come in the meantime.
TEST(sio_tool_transfer, recv_sends_its_request_after_the_open_and_keeps_the_answer) {
  SimDevice dev;
  int far = add_port(dev, 0);
  Sio tool({"recv", "0", "--send", "AT\\r", "--until", "\\n", "--timeout", "10000"});
  EXPECT_EQ(read_far(far, 3, 5000), "AT\r");
  write_far(far, "OK\r\nmore");
  Result r = tool.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK\r\n");
  close(far);
}

TEST(sio_tool_transfer, recv_without_a_limit_ends_at_a_hang_up) {
  SimDevice dev;
  int far = add_port(dev, 0);
  const unsigned settings = termios_count(dev, 0);
  Sio tool("recv 0");
  ASSERT_TRUE(opened_by_tool(dev, 0, settings));
  write_far(far, "abc");
  usleep(300000);
  EXPECT_TRUE(tool.running());
  const long long hung_up_at = now_ms();
  far = hang_up(dev, 0, far);
  Result r = tool.finish();
  EXPECT_LT(now_ms() - hung_up_at, 3000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.err, "sio: port 0: the line hung up after 3 bytes\n");
  close(far);
}

}  // namespace
