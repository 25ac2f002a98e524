// The simulator's own checks: that it stands between the program and the
// device nodes, and leaves everything else alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "../core/config_image.h"
#include "mtd.h"
#include "testkit.h"

using devsim::testkit::SimDevice;

// A device is up here, so the open passes through the preload with a state in place and must still
// reach the real /dev/null.
TEST(devsim_preload, other_paths_go_to_the_real_system) {
  SimDevice dev;
  int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  EXPECT_EQ(close(fd), 0);
}

TEST(devsim_preload, with_no_device_up_the_real_nodes_are_used) {
  // The directory does not exist, so there is no device state to find. The variable stays changed
  // after the test; the next SimDevice sets it again.
  setenv("DEVSIM_DIR", "/nonexistent/devsim", 1);
  for (const char* path : {"/dev/ttyM0", "/dev/lcm", "/dev/mtd5"}) {
    struct stat st;
    // What the host itself has decides the expected result, so the test holds on machines with or
    // without such nodes.
    const bool exists = stat(path, &st) == 0;
    errno = 0;
    int fd = open(path, O_RDWR | O_NONBLOCK);
    EXPECT_EQ(fd >= 0, exists) << path;
    if (fd >= 0) close(fd);
    else EXPECT_EQ(errno, ENOENT) << path;
  }
}

TEST(devsim_preload, nodes_the_device_does_not_provide_are_missing) {
  SimDevice dev;
  // No port has been added, so even ttyM0 is missing. The last name's number does not fit in 32
  // bits and must not wrap round to a valid port.
  for (const char* path : {"/dev/ttyM0", "/dev/ttyM63", "/dev/ttyM64", "/dev/ttyM-1", "/dev/ttyM99999999999"}) {
    errno = 0;
    EXPECT_EQ(open(path, O_RDWR | O_NONBLOCK), -1) << path;
    EXPECT_EQ(errno, ENOENT) << path;
  }
}

TEST(devsim_preload, missing_and_read_only_faults) {
  SimDevice dev;
  devsim::testkit::set_fault(dev, "lcm", "readonly");
  errno = 0;
  EXPECT_EQ(open("/dev/lcm", O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
  int fd = open("/dev/lcm", O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
  // readonly is still on here: missing takes precedence, and it refuses even the read-only open
  // that just succeeded.
  devsim::testkit::set_fault(dev, "lcm", "missing");
  errno = 0;
  EXPECT_EQ(open("/dev/lcm", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(devsim_preload, open_and_close_are_recorded) {
  SimDevice dev;
  int fd = open("/dev/lcm", O_RDWR);
  ASSERT_GE(fd, 0);
  close(fd);
  auto ev = dev.events();
  // Exactly two events also shows that opening and closing record nothing else.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, devsim::EventKind::open);
  EXPECT_EQ(ev[1].kind, devsim::EventKind::close);
  EXPECT_LE(ev[0].mono_ns, ev[1].mono_ns);
}

TEST(devsim_preload, a_running_program_sees_the_device_brought_up_anew_or_taken_down) {
  SimDevice dev;
  // This first open makes the process use the original state, so the later ones show that it
  // notices the replacement.
  int fd = open("/dev/lcm", O_RDWR);
  ASSERT_GE(fd, 0);
  close(fd);

  // Up again in the same directory: the new device's faults apply at once.
  devsim::State* fresh = devsim::map_state(dev.dir().c_str(), true);
  ASSERT_NE(fresh, nullptr);
  // The fault goes in through fresh, because dev still holds the mapping made before the device
  // was brought up again.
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
  // With the state removed, opens go to the real system, so ENOENT can be expected only where the
  // host has no such node.
  if (stat("/dev/lcm", &st) != 0) {
    errno = 0;
    EXPECT_EQ(open("/dev/lcm", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

// Nodes are named as the tool and the testkit name them; a port must be up.
TEST(devsim_fault_view, names_the_nodes_of_the_device) {
  SimDevice dev;
  // Marking the port present is enough for name lookup; no pty is needed, as nothing opens it.
  dev.state().serial.port[3].present = 1;
  // A well-formed port name gives ENODEV when that port is not up, however large the number. A
  // name that is not a node's exact spelling, such as ttyM03 with its leading zero, gives ENOENT.
  const struct {
    const char* text;
    int result;
    int unit;
  } cases[] = {
      {"lcm", 0, 0},          {"/dev/lcm", 0, 0},     {"mtd5", 0, 5},       {"/dev/mtd5", 0, 5},
      {"ttyM3", 0, 3},        {"/dev/ttyM3", 0, 3},   {"ttyM2", ENODEV, 0}, {"ttyM64", ENODEV, 0},
      {"ttyM99999", ENODEV, 0}, {"ttyM03", ENOENT, 0}, {"ttyM", ENOENT, 0},  {"ttyM-1", ENOENT, 0},
      {"mtd4", ENOENT, 0},    {"dev/lcm", ENOENT, 0}, {"", ENOENT, 0},
  };
  for (const auto& c : cases) {
    devsim::FaultView view;
    EXPECT_EQ(devsim::fault_view(dev.state(), c.text, &view), c.result) << c.text;
    if (c.result) continue;
    EXPECT_EQ(view.unit, c.unit) << c.text;
    // Stops the test here if the view is too short, as the next lines index its first two entries.
    ASSERT_GE(view.count, 2u) << c.text;
    EXPECT_STREQ(view.spec[0]->name, "missing") << c.text;
    EXPECT_STREQ(view.spec[1]->name, "readonly") << c.text;
  }
  devsim::FaultView mtd;
  ASSERT_EQ(devsim::fault_view(dev.state(), "mtd5", &mtd), 0);
  EXPECT_EQ(mtd.count, 2 + devsim::fault_count(devsim::kMtdFaults));
  const int i = devsim::find_fault(mtd, "short-write");
  ASSERT_GE(i, 0);
  devsim::testkit::set_fault(dev, "mtd5", "short-write", 7);
  // A count is stored as N + 1 so that 0 can mean off: 7 becomes 8.
  EXPECT_EQ(mtd.slot[i]->load(), 8);
  // Comparing addresses proves the view points at the live slot and not at a copy. i indexes the
  // view, which starts with the two common faults, while fault_index counts within the mtd table
  // alone.
  EXPECT_EQ(&dev.state().mtd.mtd_faults.slot[devsim::fault_index(devsim::kMtdFaults, "short-write")], mtd.slot[i]);
}

// The empty configuration as RedBoot's tools check it, and the checksum as
// eCos computes it.
TEST(devsim_config_image, empty_configuration_in_either_order) {
  // The common CRC-32 of these nine digits is 0xCBF43926; this variant starts from 0 and does not
  // invert the result.
  EXPECT_EQ(devsim::config_crc32(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x2DFD2D88u);
  EXPECT_EQ(devsim::config_crc32(nullptr, 0), 0u);
  // The first word is the image's size, 0x2000 or 8192, in each byte order. The closing checksums
  // are not byte swaps of each other, because the sum runs over bytes whose order has itself
  // changed.
  const struct {
    bool big_endian;
    std::vector<uint8_t> head, tail;
  } cases[] = {
      {true, {0x00, 0x00, 0x20, 0x00, 0x0b, 0xad, 0xfa, 0xce}, {0xde, 0xad, 0xde, 0xad, 0x01, 0xe6, 0x79, 0xda}},
      {false, {0x00, 0x20, 0x00, 0x00, 0xce, 0xfa, 0xad, 0x0b}, {0xad, 0xde, 0xad, 0xde, 0x2f, 0x6d, 0xba, 0x99}},
  };
  for (const auto& c : cases) {
    const auto img = devsim::testkit::empty_config_image(c.big_endian);
    ASSERT_EQ(img.size(), 8192u);
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 8), c.head);
    EXPECT_EQ(std::vector<uint8_t>(img.end() - 8, img.end()), c.tail);
    EXPECT_TRUE(std::all_of(img.begin() + 8, img.end() - 8, [](uint8_t b) { return b == 0; }));
  }
}
