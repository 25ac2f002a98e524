// The simulator's own checks: that it stands between the program and the
// device nodes, and leaves everything else alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "testkit.h"

using devsim::testkit::SimDevice;

TEST(Preload, OtherPathsGoToTheRealSystem) {
  SimDevice dev;
  int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  EXPECT_EQ(close(fd), 0);
}

TEST(Preload, WithNoDeviceUpTheRealNodesAreUsed) {
  setenv("DEVSIM_DIR", "/nonexistent/devsim", 1);
  for (const char* path : {"/dev/ttyM0", "/dev/lcm", "/dev/mtd5"}) {
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    errno = 0;
    int fd = open(path, O_RDWR | O_NONBLOCK);
    EXPECT_EQ(fd >= 0, exists) << path;
    if (fd >= 0) close(fd);
    else EXPECT_EQ(errno, ENOENT) << path;
  }
}

TEST(Preload, NodesTheDeviceDoesNotProvideAreMissing) {
  SimDevice dev;
  for (const char* path : {"/dev/ttyM0", "/dev/ttyM63", "/dev/ttyM64", "/dev/ttyM-1", "/dev/ttyM99999999999"}) {
    errno = 0;
    EXPECT_EQ(open(path, O_RDWR | O_NONBLOCK), -1) << path;
    EXPECT_EQ(errno, ENOENT) << path;
  }
}

TEST(Preload, MissingAndReadOnlyFaults) {
  SimDevice dev;
  devsim::testkit::set_fault(dev, "lcm", "readonly");
  errno = 0;
  EXPECT_EQ(open("/dev/lcm", O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
  int fd = open("/dev/lcm", O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
  devsim::testkit::set_fault(dev, "lcm", "missing");
  errno = 0;
  EXPECT_EQ(open("/dev/lcm", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Preload, OpenAndCloseAreRecorded) {
  SimDevice dev;
  int fd = open("/dev/lcm", O_RDWR);
  ASSERT_GE(fd, 0);
  close(fd);
  auto ev = dev.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, devsim::EventKind::open);
  EXPECT_EQ(ev[1].kind, devsim::EventKind::close);
  EXPECT_LE(ev[0].mono_ns, ev[1].mono_ns);
}

TEST(Preload, ARunningProgramSeesTheDeviceBroughtUpAnewOrTakenDown) {
  SimDevice dev;
  int fd = open("/dev/lcm", O_RDWR);
  ASSERT_GE(fd, 0);
  close(fd);

  // Up again in the same directory: the new device's faults apply at once.
  devsim::State* fresh = devsim::map_state(dev.dir().c_str(), true);
  ASSERT_NE(fresh, nullptr);
  devsim::testkit::set_fault(*fresh, "lcm", "missing");
  errno = 0;
  EXPECT_EQ(open("/dev/lcm", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  devsim::testkit::set_fault(*fresh, "lcm", "missing", 0);
  fd = open("/dev/lcm", O_RDWR);
  EXPECT_GE(fd, 0);
  close(fd);

  // Down: the node is gone with it.
  devsim::unmap_state(fresh);
  devsim::remove_state(dev.dir().c_str());
  struct stat st;
  if (stat("/dev/lcm", &st) != 0) {
    errno = 0;
    EXPECT_EQ(open("/dev/lcm", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}
