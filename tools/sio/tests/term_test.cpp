// sio term in a terminal of tmux's (Debian's tmux): keys typed with
// send-keys, the screen read with capture-pane, and the terminal's settings
// compared before the tool ran and after it ended (Ctrl-] q, a hang-up of
// the port, SIGTERM).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serial.h"
#include "sio_tool.h"
#include "testkit.h"

namespace {

using namespace devsim::testkit;
using namespace siotest;
using devsim::EventKind;

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A tmux server of the test's own, its socket in the device's directory.
// tmux runs without the preload; the pane's command gets it back.
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock") {}
  ~Tmux() { run({"kill-server"}); }

  Result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "LD_PRELOAD", "tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Program(argv).finish();
  }
  std::string screen() { return run({"capture-pane", "-p", "-t", "sio"}).out; }
  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "sio"};
    args.insert(args.end(), keys.begin(), keys.end());
    EXPECT_EQ(run(args).status, 0);
  }
  // Waits until the screen shows text.
  bool shows(const std::string& text, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (screen().find(text) != std::string::npos) return true;
      usleep(20000);
    }
    ADD_FAILURE() << "the screen never showed '" << text << "':\n" << screen();
    return false;
  }

 private:
  std::string socket_;
};

// sio term 0 in a tmux pane, with the terminal's settings saved before it
// runs and after it ends, its exit status and its pid in files.
class Session {
 public:
  explicit Session(SimDevice& dev) : dir_(dev.dir()), tmux_(dev.dir()) {
    const std::string script = dir_ + "/pane.sh";
    FILE* f = fopen(script.c_str(), "w");
    EXPECT_TRUE(f);
    if (!f) return;
    fputs(
        "w=$1 preload=$2 tool=$3\n"
        "stty -g > \"$w/before\"\n"
        "sh -c 'echo $$ > \"$0/pid\"; exec env LD_PRELOAD=\"$1\" \"$2\" term 0' \"$w\" \"$preload\" \"$tool\"\n"
        "echo \"exit=$?\" > \"$w/status.part\"\n"
        "stty -g > \"$w/after\"\n"
        "mv \"$w/status.part\" \"$w/status\"\n"
        "exec sleep 600\n",
        f);
    fclose(f);
    Result r = tmux_.run({"new-session", "-d", "-s", "sio", "-x", "120", "-y", "30",
                          "sh " + script + " " + dir_ + " " + preload_path() + " " + siotest::tool_path()});
    EXPECT_EQ(r.status, 0) << r.err;
    tty_ = tmux_.run({"display", "-p", "-t", "sio", "#{pane_tty}"}).out;
    if (!tty_.empty() && tty_.back() == '\n') tty_.pop_back();
  }

  Tmux& tmux() { return tmux_; }

  // Waits until the tool has made the terminal raw.
  bool raw() {
    for (int waited = 0; waited < 10000; waited += 20) {
      const Result r = Program({"/bin/stty", "-F", tty_, "-a"}).finish();
      if (r.out.find("-icanon") != std::string::npos && r.out.find("-echo ") != std::string::npos) return true;
      usleep(20000);
    }
    ADD_FAILURE() << "the terminal " << tty_ << " never went raw:\n" << tmux_.screen();
    return false;
  }

  int pid() { return atoi(file_text(dir_ + "/pid").c_str()); }

  // The tool's exit status as the shell saw it, once it has ended.
  std::string status(int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      std::string s = file_text(dir_ + "/status");
      if (!s.empty()) return s;
      usleep(20000);
    }
    return "still running";
  }

  // The terminal's settings after the tool against those before it.
  void expect_restored() {
    const std::string before = file_text(dir_ + "/before"), after = file_text(dir_ + "/after");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after, before) << "the terminal was not put back";
  }

 private:
  std::string dir_;
  Tmux tmux_;
  std::string tty_;
};

class sio_tool_term : public ::testing::Test {
 protected:
  void SetUp() override {
    if (emulated()) GTEST_SKIP() << "the terminal runs the host's programs; a cross build's tool runs emulated";
  }
};

TEST_F(sio_tool_term, carries_both_ways_and_its_keys_act_on_the_port) {
  SimDevice dev;
  int far = add_port(dev, 0);
  ASSERT_EQ(sio("set 0 115200").status, 0);
  Session s(dev);
  ASSERT_TRUE(s.raw());
  Tmux& t = s.tmux();
  EXPECT_TRUE(t.shows("sio: port 0 at 115200 8N1, flow none; Ctrl-] quits"));

  t.keys({"-l", "hello"});
  EXPECT_EQ(read_far(far, 5, 5000), "hello");
  write_far(far, "from the port\r\n");
  EXPECT_TRUE(t.shows("from the port"));

  t.keys({"C-]", "s"});
  EXPECT_TRUE(t.shows("[port 0: 115200 8N1 none dtr=1 rts=1 cts=0 dsr=0 ri=0 dcd=0 in=0 out=0]"));
  t.keys({"C-]", "d"});
  EXPECT_TRUE(t.shows("[DTR off]"));
  EXPECT_EQ(control_lines(dev, 0), TIOCM_RTS);
  t.keys({"C-]", "r"});
  EXPECT_TRUE(t.shows("[RTS off]"));
  EXPECT_EQ(control_lines(dev, 0), 0);
  t.keys({"C-]", "d"});
  EXPECT_TRUE(t.shows("[DTR on]"));
  EXPECT_EQ(control_lines(dev, 0), TIOCM_DTR);

  const size_t breaks = port_events(dev, 0, EventKind::break_on).size();
  t.keys({"C-]", "b"});
  EXPECT_TRUE(t.shows("[break sent (250 ms)]"));
  EXPECT_EQ(port_events(dev, 0, EventKind::break_on).size(), breaks + 1);

  // Ctrl-] twice sends one; another key after it lists the keys.
  t.keys({"C-]", "C-]"});
  t.keys({"-l", "x"});
  EXPECT_EQ(read_far(far, 2, 5000), "\x1dx");
  t.keys({"C-]", "z"});
  EXPECT_TRUE(
      t.shows("[Ctrl-] alone (or Ctrl-] q) quits; Ctrl-] then: b break, d DTR, r RTS, s show the port, Ctrl-] send Ctrl-]]"));
  EXPECT_EQ(read_far(far, 1, 100), "") << "a session key went to the port";

  t.keys({"C-]", "q"});
  EXPECT_EQ(s.status(), "exit=0\n");
  s.expect_restored();
  close(far);
}

// Ctrl-] with nothing after it quits once its second has passed.
TEST_F(sio_tool_term, ctrl_bracket_alone_quits_with_the_terminal_restored) {
  SimDevice dev;
  int far = add_port(dev, 0);
  Session s(dev);
  ASSERT_TRUE(s.raw());
  s.tmux().keys({"C-]"});
  EXPECT_EQ(s.status(), "exit=0\n");
  s.expect_restored();
  EXPECT_EQ(read_far(far, 1, 100), "") << "the escape key went to the port";
  close(far);
}

TEST_F(sio_tool_term, a_hang_up_is_reported_and_ends_it_with_the_terminal_restored) {
  SimDevice dev;
  int far = add_port(dev, 0);
  Session s(dev);
  ASSERT_TRUE(s.raw());
  const long long start = now_ms();
  far = hang_up(dev, 0, far);
  EXPECT_EQ(s.status(), "exit=1\n");
  EXPECT_LT(now_ms() - start, 5000);
  EXPECT_TRUE(s.tmux().shows("[port 0 hung up]"));
  EXPECT_TRUE(s.tmux().shows("sio: port 0: the line hung up"));
  s.expect_restored();
  close(far);
}

TEST_F(sio_tool_term, sigterm_and_the_other_ending_signals_end_it_with_the_terminal_restored) {
  struct Case {
    int sig;
    const char* status;  // as the shell reports a death by the signal
    const char* named;
  };
  const Case cases[] = {
      {SIGTERM, "exit=143\n", "sio: ended by Terminated"},
      {SIGHUP, "exit=129\n", "sio: ended by Hangup"},
      {SIGINT, "exit=130\n", "sio: ended by Interrupt"},
  };
  for (const Case& c : cases) {
    SimDevice dev;
    int far = add_port(dev, 0);
    Session s(dev);
    ASSERT_TRUE(s.raw()) << c.named;
    const int pid = s.pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, c.sig), 0);
    EXPECT_EQ(s.status(), c.status) << c.named;
    EXPECT_TRUE(s.tmux().shows(c.named));
    s.expect_restored();
    close(far);
  }
}

}  // namespace
