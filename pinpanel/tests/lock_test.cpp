// The request lock held by another local process (anyone may take it): a
// request waits for it at most 2 s and is then answered all the same. Run
// alone, since the lock is the whole machine's.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "child.h"
#include "lcm.h"

namespace pinpanel_test {
namespace {

using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;
using Clock = std::chrono::steady_clock;

// The lock file the programs take, /tmp's where /run/lock is missing.
int open_lock_file() {
  int fd = open("/run/lock/pinpanel.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fd = open("/tmp/pinpanel.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd;
}

struct Case {
  const char* name;
  const char* program;  // PINPANEL_CGI or PINSTATE_CGI
  int held;             // how this test holds the lock: LOCK_EX or LOCK_SH
  bool waits;           // the program must wait for it to time out
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class request_lock : public ::testing::TestWithParam<Case> {};

TEST_P(request_lock, answered_within_3_s) {
  const Case& c = GetParam();
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(2, 1);
  const int fd = open_lock_file();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, c.held | LOCK_NB), 0) << "another process holds the request lock";

  const bool panel = std::string(c.program) == "PINPANEL_CGI";
  const auto start = Clock::now();
  Output r = run_request(c.program, {"GET", "O2=on", {}, std::nullopt, {}}, dev.dir());
  const auto took = Clock::now() - start;
  close(fd);

  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
  EXPECT_LT(took, std::chrono::seconds(3));
  if (c.waits)
    EXPECT_GE(took, std::chrono::milliseconds(1900));
  else
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Answered in full, and the request applied.
  if (panel) {
    EXPECT_EQ(r.out, page({1, levels({3}), levels({2}), points({2})}));
    EXPECT_EQ(lcm.dout(1), 1);
  } else {
    EXPECT_NE(r.out.find("{\"di\":[0,0,1,0,0,0,0,0],\"do\":[0,0,0,0,0,0,0,0],\"failed\":[]}"), std::string::npos)
        << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(pinpanel, request_lock,
                         ::testing::Values(Case{"panel_while_held", "PINPANEL_CGI", LOCK_EX, true},
                                           Case{"panel_while_shared", "PINPANEL_CGI", LOCK_SH, true},
                                           Case{"state_while_held", "PINSTATE_CGI", LOCK_EX, true},
                                           Case{"state_while_shared", "PINSTATE_CGI", LOCK_SH, false}));

// Anyone may also put something other than a file at the lock's name before
// the first request makes it (/run is emptied at boot): a FIFO, whose plain
// open would wait for a writer for ever. Made in a mount namespace of the
// test's own, over a private /run/lock, so that no other request on the
// machine meets it.
class request_lock_not_a_file : public ::testing::TestWithParam<const char*> {};

TEST_P(request_lock_not_a_file, answered_within_3_s) {
  if (run({"unshare", "--mount", "true"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}).status != 0)
    GTEST_SKIP() << "needs a mount namespace of its own (root, as in CI; unshare is in util-linux)";
  const char* emulator = getenv("FIELDKIT_EMULATOR");
  const std::string program = env_or_die(GetParam());
  const auto start = Clock::now();
  Program p({"unshare", "--mount", "sh", "-c",
             "mount -t tmpfs tmpfs /run/lock && mkfifo /run/lock/pinpanel.lock && exec $FIELDKIT_EMULATOR \"$0\"",
             program},
            {.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "REQUEST_METHOD=GET",
                                             "QUERY_STRING=O2=on",
                                             std::string("FIELDKIT_EMULATOR=") + (emulator ? emulator : "")}});
  Output r = p.finish(std::chrono::seconds(10));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(took, std::chrono::seconds(3));
  // Answered in full (no device here: every read shows as failed).
  const bool panel = std::string(GetParam()) == "PINPANEL_CGI";
  EXPECT_NE(r.out.find(panel ? "<td>DO8 = -1</td></tr></table><br>\n" : "\"failed\":[\"DI1\""), std::string::npos)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(pinpanel, request_lock_not_a_file, ::testing::Values("PINPANEL_CGI", "PINSTATE_CGI"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param) == "PINPANEL_CGI" ? "panel" : "state";
                         });

}  // namespace
}  // namespace pinpanel_test
