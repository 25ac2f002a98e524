// The device's nodes, looked at rather than opened: stat and access of each
// answer as for a character device, as ls and a serial library's checks
// before an open expect, and an absent node is absent here too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mtd.h"
#include "program.h"
#include "serial.h"
#include "testkit.h"

using devsim::testkit::Program;
using devsim::testkit::SimDevice;

namespace {

// Each way glibc gives to stat a path; all must agree.
struct Way {
  const char* name;
  std::function<int(const char*, struct stat*)> stat;
};

const Way kWays[] = {
    {"stat", [](const char* p, struct stat* s) { return stat(p, s); }},
    {"lstat", [](const char* p, struct stat* s) { return lstat(p, s); }},
    {"fstatat", [](const char* p, struct stat* s) { return fstatat(AT_FDCWD, p, s, 0); }},
    {"fstatat nofollow", [](const char* p, struct stat* s) { return fstatat(AT_FDCWD, p, s, AT_SYMLINK_NOFOLLOW); }},
    {"stat64",
     [](const char* p, struct stat* s) {
       struct stat64 s64;
       const int rc = stat64(p, &s64);
       s->st_mode = s64.st_mode;
       s->st_rdev = s64.st_rdev;
       s->st_size = static_cast<off_t>(s64.st_size);
       return rc;
     }},
    {"statx",
     [](const char* p, struct stat* s) {
       struct statx x;
       const int rc = statx(AT_FDCWD, p, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &x);
       s->st_mode = x.stx_mode;
       s->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
       s->st_size = static_cast<off_t>(x.stx_size);
       return rc;
     }},
};

dev_t rdev_of(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(stat(path.c_str(), &s), 0) << path;
  return s.st_rdev;
}

class devsim_stat : public ::testing::Test {
 protected:
  void SetUp() override {
    far0_ = devsim::testkit::add_port(dev_, 0);
    far1_ = devsim::testkit::add_port(dev_, 1);
    devsim::testkit::mtd_create(dev_);
  }
  void TearDown() override {
    close(far0_);
    close(far1_);
  }
  SimDevice dev_;
  int far0_ = -1;
  int far1_ = -1;
};

}  // namespace

TEST_F(devsim_stat, nodes_are_character_devices) {
  struct Node {
    const char* path;
    dev_t rdev;
  };
  const Node nodes[] = {
      {"/dev/ttyM0", rdev_of(devsim::testkit::port_tty(dev_, 0))},
      {"/dev/ttyM1", rdev_of(devsim::testkit::port_tty(dev_, 1))},
      {"/dev/lcm", rdev_of("/dev/null")},
      {"/dev/mtd5", makedev(90, 10)},
  };
  for (const Node& n : nodes) {
    for (const Way& w : kWays) {
      struct stat s {};
      errno = 0;
      ASSERT_EQ(w.stat(n.path, &s), 0) << w.name << " " << n.path << ": " << strerror(errno);
      EXPECT_TRUE(S_ISCHR(s.st_mode)) << w.name << " " << n.path << std::oct << " mode " << s.st_mode;
      EXPECT_NE(s.st_mode & 0200, 0u) << w.name << " " << n.path;
      EXPECT_EQ(s.st_rdev, n.rdev) << w.name << " " << n.path;
      EXPECT_EQ(s.st_size, 0) << w.name << " " << n.path;
    }
    EXPECT_EQ(access(n.path, F_OK), 0) << n.path;
    EXPECT_EQ(access(n.path, R_OK | W_OK), 0) << n.path;
    EXPECT_EQ(faccessat(AT_FDCWD, n.path, R_OK | W_OK, 0), 0) << n.path;
    EXPECT_EQ(euidaccess(n.path, W_OK), 0) << n.path;
  }
  // Other paths are the machine's own.
  struct stat s {};
  ASSERT_EQ(stat("/proc/self/stat", &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
  ASSERT_EQ(lstat("/proc/self", &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
}

TEST_F(devsim_stat, absent_and_faulted_nodes) {
  devsim::testkit::set_fault(dev_, "lcm", "missing");
  devsim::testkit::set_fault(dev_, "ttyM1", "readonly");
  // Absent as an open finds them: no such port, not the node's own name,
  // the missing fault.
  for (const char* path : {"/dev/ttyM2", "/dev/ttyM63", "/dev/ttyM64", "/dev/ttyM01", "/dev/ttyM", "/dev/lcm"}) {
    for (const Way& w : kWays) {
      struct stat s {};
      errno = 0;
      EXPECT_EQ(w.stat(path, &s), -1) << w.name << " " << path;
      EXPECT_EQ(errno, ENOENT) << w.name << " " << path;
    }
    errno = 0;
    EXPECT_EQ(access(path, F_OK), -1) << path;
    EXPECT_EQ(errno, ENOENT) << path;
    EXPECT_EQ(open(path, O_RDWR | O_NOCTTY), -1) << path;
  }
  // Read-only: no write permission shown, and a check for it refused, as
  // an open for writing is.
  struct stat s {};
  ASSERT_EQ(stat("/dev/ttyM1", &s), 0);
  EXPECT_TRUE(S_ISCHR(s.st_mode));
  EXPECT_EQ(s.st_mode & 0222, 0u);
  EXPECT_EQ(access("/dev/ttyM1", R_OK), 0);
  errno = 0;
  EXPECT_EQ(access("/dev/ttyM1", W_OK), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(faccessat(AT_FDCWD, "/dev/ttyM1", R_OK | W_OK, 0), -1);
  // A port that goes away is gone for stat as for open.
  devsim::testkit::remove_port(dev_, 0);
  EXPECT_EQ(access("/dev/ttyM0", F_OK), -1);
  EXPECT_EQ(stat("/dev/ttyM0", &s), -1);
}

// What a user runs: ls, and the checks a Python serial library makes.
TEST_F(devsim_stat, ls_and_python_see_the_nodes) {
  if (devsim::testkit::emulated()) GTEST_SKIP() << "the machine's own ls and python3 cannot load a cross build's preload";
  Program ls({"/bin/ls", "-l", "/dev/ttyM0", "/dev/ttyM1", "/dev/lcm", "/dev/mtd5"});
  ASSERT_TRUE(ls.started());
  const Program::Result r = ls.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  int lines = 0;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1, ++lines)
    EXPECT_EQ(r.out[at], 'c') << r.out;  // crw-...
  EXPECT_EQ(lines, 4) << r.out;

  Program py({"/usr/bin/python3", "-c",
              "import os, stat\n"
              "for p in ['/dev/ttyM0', '/dev/lcm', '/dev/mtd5', '/dev/ttyM2']:\n"
              "    ok = os.path.exists(p) and stat.S_ISCHR(os.stat(p).st_mode)\n"
              "    print(p, ok, os.access(p, os.R_OK | os.W_OK))\n"});
  ASSERT_TRUE(py.started());
  const Program::Result p = py.finish();
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "/dev/ttyM0 True True\n/dev/lcm True True\n/dev/mtd5 True True\n/dev/ttyM2 False False\n");
}

// A program built with 64-bit time, whose stat calls a 32-bit glibc takes
// in entries of their own.
TEST_F(devsim_stat, programs_built_with_64_bit_time_see_the_nodes) {
  std::vector<std::string> argv{STAT_TIME64_PROBE, "/dev/ttyM0", "/dev/lcm", "/dev/mtd5", "/dev/ttyM2"};
  if (const char* emu = getenv("FIELDKIT_EMULATOR"); emu && *emu) argv.insert(argv.begin(), emu);
  Program probe(argv);
  ASSERT_TRUE(probe.started());
  const Program::Result r = probe.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/dev/ttyM0 char-device\n/dev/lcm char-device\n/dev/mtd5 char-device\n/dev/ttyM2 error " +
                       std::to_string(ENOENT) + "\n");
}
