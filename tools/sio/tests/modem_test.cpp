// lines and break against a far end: the test holds the port's peer
// through the preload, as a far-end program under 'devsim run' does, on a
// device brought up by the devsim tool; the line is a null-modem cable (our
// DTR is its DSR and DCD, our RTS its CTS, and the other way round).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "serial.h"
#include "sio_tool.h"
#include "testkit.h"
#include "tool_device.h"

namespace {

using namespace devsim::testkit;
using namespace siotest;

constexpr int kFarStatus = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;

// A device with one port and a far end holding its peer.
struct Line {
  ToolDevice t;
  int peer = -1;
  Line() {
    EXPECT_EQ(t.run("up --ports 1").status, 0);
    peer = open((t.dir() + "/ttyM0.peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(peer, 0);
    // The daemon drops a break for a far end it has not seen yet; a byte
    // from the port reaches the far end only once it has.
    const int port = open_port(0, O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(port, 0);
    EXPECT_EQ(write(port, "!", 1), 1);
    EXPECT_EQ(read_far(peer, 1, 10000), "!") << "the daemon does not see the far end";
    close(port);
  }
  ~Line() { close(peer); }
};

TEST(sio_tool_modem, lines_drives_dtr_and_rts_as_the_far_end_sees_them) {
  Line line;
  struct Case {
    const char* args;
    int far_sees;  // CTS, DSR, DCD at the far end
  };
  const Case cases[] = {
      {"lines 0 dtr=0 rts=0", 0},
      {"lines 0 dtr=1 rts=0", TIOCM_DSR | TIOCM_CAR},
      {"lines 0 rts=1 dtr=0", TIOCM_CTS},
      {"lines 0 dtr=1 rts=1", kFarStatus},
  };
  for (const Case& c : cases) {
    Result r = sio(c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    // The lines stay as set once the tool has ended.
    EXPECT_TRUE(modem_word_becomes(line.peer, kFarStatus, c.far_sees)) << c.args << ": far end reads 0x" << std::hex
                                                                        << modem_word_of(line.peer);
  }
}

TEST(sio_tool_modem, lines_prints_the_status_lines_the_far_end_drives) {
  Line line;
  struct Case {
    int far_drives;
    const char* out;
  };
  const Case cases[] = {
      {TIOCM_DTR | TIOCM_RTS, "cts=1 dsr=1 ri=0 dcd=1\n"},
      {TIOCM_RTS, "cts=1 dsr=0 ri=0 dcd=0\n"},
      {TIOCM_DTR, "cts=0 dsr=1 ri=0 dcd=1\n"},
      {0, "cts=0 dsr=0 ri=0 dcd=0\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tiocm(line.peer, TIOCMSET, c.far_drives), 0);
    Result r = sio("lines 0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << "far end drives 0x" << std::hex << c.far_drives;
  }
  // A ring has no wire in a null-modem cable; the simulator rings it.
  ASSERT_EQ(line.t.run("line 0 ri on").status, 0);
  EXPECT_EQ(sio("lines 0").out, "cts=0 dsr=0 ri=1 dcd=0\n");
}

TEST(sio_tool_modem, rts_under_hardware_flow_control_is_refused_before_anything_changes) {
  Line line;
  ASSERT_EQ(sio("set 0 --flow hw").status, 0);
  Result r = sio("lines 0 dtr=0 rts=0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "sio: port 0: RTS is driven by hardware flow control (SIO_ERR_HWFLOW); 'sio set 0 --flow none' frees it\n");
  EXPECT_TRUE(modem_word_becomes(line.peer, TIOCM_DSR, TIOCM_DSR)) << "DTR changed";
  r = sio("lines 0 dtr=0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(modem_word_becomes(line.peer, TIOCM_DSR | TIOCM_CAR, 0));
}

TEST(sio_tool_modem, wait_change_prints_the_lines_again_once_one_changes) {
  Line line;
  enum class Change { drop_rts, drop_dtr, ring };
  struct Case {
    const char* what;
    Change change;
    const char* then;
  };
  const Case cases[] = {
      {"the far end drops RTS", Change::drop_rts, "cts=0 dsr=1 ri=0 dcd=1"},
      {"the far end drops DTR", Change::drop_dtr, "cts=1 dsr=0 ri=0 dcd=0"},
      {"the line rings", Change::ring, "cts=1 dsr=1 ri=1 dcd=1"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tiocm(line.peer, TIOCMSET, TIOCM_DTR | TIOCM_RTS), 0);
    ASSERT_EQ(line.t.run("line 0 ri off").status, 0);
    Sio tool("lines 0 --wait-change --timeout 20000");
    auto first = tool.line();
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(*first, "cts=1 dsr=1 ri=0 dcd=1") << c.what;
    usleep(100000);
    EXPECT_TRUE(tool.running()) << c.what << ": ended before any change";
    const long long changed_at = now_ms();
    switch (c.change) {
      case Change::drop_rts: ASSERT_EQ(tiocm(line.peer, TIOCMBIC, TIOCM_RTS), 0); break;
      case Change::drop_dtr: ASSERT_EQ(tiocm(line.peer, TIOCMBIC, TIOCM_DTR), 0); break;
      case Change::ring: ASSERT_EQ(line.t.run("line 0 ri on").status, 0); break;
    }
    auto then = tool.line();
    const long long seen_ms = now_ms() - changed_at;
    ASSERT_TRUE(then) << c.what;
    EXPECT_EQ(*then, c.then) << c.what;
    EXPECT_LT(seen_ms, 3000) << c.what;
    Result r = tool.finish();
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
  }
}

TEST(sio_tool_modem, wait_change_ends_with_1_at_its_time_limit) {
  Line line;
  const long long start = now_ms();
  Result r = sio("lines 0 --wait-change --timeout 300");
  const long long took = now_ms() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "cts=1 dsr=1 ri=0 dcd=1\n");
  EXPECT_EQ(r.err, "sio: port 0: no status line changed in 300 ms\n");
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 3000);
}

TEST(sio_tool_modem, a_break_reaches_the_far_end_for_its_length) {
  Line line;
  // The far end marks a break in its input as \377 \0 \0.
  ASSERT_TRUE(set_raw_line(line.peer, B38400 | CS8, PARMRK));
  for (int ms : {300, 250}) {
    const long long start = now_ms();
    Result r = sio(ms == 250 ? "break 0" : "break 0 300");
    const long long took = now_ms() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(took, ms);
    EXPECT_EQ(read_far(line.peer, 3, 3000), std::string("\377\0\0", 3)) << ms << " ms";
  }
}

}  // namespace
