// The simulated /dev/mtd5 acts as a NOR partition behind the kernel's MTD
// character device: erase blocks, bit-clearing writes, the kernel's range
// checks, and the faults tests ask for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "mtd.h"
#include "testkit.h"

using devsim::EventKind;
using devsim::kMtdEraseSize;
using devsim::testkit::mtd_contents;
using devsim::testkit::mtd_create;
using devsim::testkit::SimDevice;

namespace {

// Exercises the simulated /dev/mtd5 through plain open, read, write, lseek and ioctl calls, and
// checks the flash behind it with mtd_contents, which needs no descriptor. Each test makes a
// SimDevice, then the partition with mtd_create, then opens it through Fd; the node does not exist
// before mtd_create. Without a size, mtd_create makes one erase block of kMtdEraseSize bytes.
// Faults set with set_fault stay in the device and act on descriptors that are already open, until
// they are switched off or cleared.
constexpr uint32_t kTwoBlocks = 2 * kMtdEraseSize;

// Closes the descriptor at the end of its scope. Declared after the SimDevice, it is destroyed
// first, so the close runs while the device still exists. A failed open leaves fd at -1, and the
// destructor then does nothing.
struct Fd {
  int fd;
  explicit Fd(int flags = O_RDWR) : fd(open("/dev/mtd5", flags)) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Serves erase, lock, unlock and the lock query, which take the same start and length record.
// errno is left for the caller, who clears it first where it is checked.
int request(int fd, unsigned long req, uint32_t start, uint32_t length) {
  erase_info_user ei{start, length};
  return ioctl(fd, req, &ei);
}

}  // namespace

TEST(devsim_mtd_driver, absent_until_created) {
  SimDevice dev;
  errno = 0;
  EXPECT_EQ(open("/dev/mtd5", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  mtd_create(dev);
  Fd f;
  EXPECT_GE(f.fd, 0);
}

TEST(devsim_mtd_driver, reports_a_nor_partition) {
  SimDevice dev;
  mtd_create(dev, kTwoBlocks);
  // Read-only access is enough to ask for the geometry.
  Fd f(O_RDONLY);
  mtd_info_user info{};
  ASSERT_EQ(ioctl(f.fd, MEMGETINFO, &info), 0);
  EXPECT_EQ(info.type, MTD_NORFLASH);
  EXPECT_EQ(info.size, kTwoBlocks);
  EXPECT_EQ(info.erasesize, kMtdEraseSize);
  // A write size of 1 means that single bytes can be programmed, without page alignment.
  EXPECT_EQ(info.writesize, 1u);
}

TEST(devsim_mtd_driver, created_erased_with_contents_at_the_start) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, {1, 2, 3});
  auto img = mtd_contents(dev);
  ASSERT_EQ(img.size(), kMtdEraseSize);
  EXPECT_EQ(img[0], 1);
  EXPECT_EQ(img[2], 3);
  // ASSERT stops at the first wrong byte; EXPECT could print a failure for each of the many
  // thousand bytes.
  for (size_t i = 3; i < img.size(); ++i) ASSERT_EQ(img[i], 0xff) << i;
}

// Programming clears bits only: a second write without an erase between
// stores the AND of both, which is how a missing erase shows.
TEST(devsim_mtd_driver, writes_clear_bits_only_and_erase_sets_ones) {
  SimDevice dev;
  mtd_create(dev, kTwoBlocks);
  Fd f;
  const unsigned char a[] = {0xf0, 0x3c, 0xff};
  const unsigned char b[] = {0x0f, 0xff, 0x5a};
  ASSERT_EQ(write(f.fd, a, sizeof a), 3);
  // Back to the start, or the second write would land at offset 3 on erased bytes and clear
  // nothing of the first.
  ASSERT_EQ(lseek(f.fd, 0, SEEK_SET), 0);
  ASSERT_EQ(write(f.fd, b, sizeof b), 3);
  // 0xf0 & 0x0f is 0x00, 0x3c & 0xff is 0x3c, and 0xff & 0x5a is 0x5a.
  EXPECT_EQ(mtd_contents(dev, 0, 3), (std::vector<uint8_t>{0x00, 0x3c, 0x5a}));

  ASSERT_EQ(request(f.fd, MEMERASE, 0, kMtdEraseSize), 0);
  auto img = mtd_contents(dev);
  for (size_t i = 0; i < kMtdEraseSize; ++i) ASSERT_EQ(img[i], 0xff) << i;
  ASSERT_EQ(lseek(f.fd, 0, SEEK_SET), 0);
  ASSERT_EQ(write(f.fd, b, sizeof b), 3);
  // On erased flash the same bytes land unchanged, since 0xff & x is x.
  EXPECT_EQ(mtd_contents(dev, 0, 3), (std::vector<uint8_t>{0x0f, 0xff, 0x5a}));
}

TEST(devsim_mtd_driver, read_and_write_at_the_file_position) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, {'a', 'b', 'c', 'd'});
  Fd f;
  char buf[2];
  ASSERT_EQ(read(f.fd, buf, 2), 2);
  EXPECT_EQ(buf[0], 'a');
  ASSERT_EQ(read(f.fd, buf, 2), 2);
  // The second read went on at offset 2, so it holds 'c' and 'd'.
  EXPECT_EQ(buf[1], 'd');
  ASSERT_EQ(lseek(f.fd, 100, SEEK_SET), 100);
  ASSERT_EQ(write(f.fd, "xy", 2), 2);
  // 100 plus the two bytes written.
  EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 102);
  EXPECT_EQ(mtd_contents(dev, 100, 2), (std::vector<uint8_t>{'x', 'y'}));
}

TEST(devsim_mtd_driver, the_end_of_the_partition) {
  SimDevice dev;
  mtd_create(dev);
  Fd f;
  char buf[8];
  ASSERT_EQ(lseek(f.fd, kMtdEraseSize - 2, SEEK_SET), kMtdEraseSize - 2);
  EXPECT_EQ(write(f.fd, "abcd", 4), 2);  // cut at the end
  // The cut write left the position exactly at the end, where a read returns 0 as at the end of a
  // file.
  EXPECT_EQ(read(f.fd, buf, sizeof buf), 0);
  errno = 0;
  // A write with no room at all is an error, unlike the one above that could store a part.
  EXPECT_EQ(write(f.fd, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(lseek(f.fd, kMtdEraseSize - 3, SEEK_SET), kMtdEraseSize - 3);
  // Eight bytes asked for, three left before the end.
  EXPECT_EQ(read(f.fd, buf, sizeof buf), 3);
}

// The kernel's checks on erase and unlock requests.
TEST(devsim_mtd_driver, request_ranges) {
  SimDevice dev;
  mtd_create(dev, kTwoBlocks);
  Fd f;
  struct Case {
    unsigned long req;
    uint32_t start, length;
    int err;  // 0: accepted
  };
  // A length of 0 is accepted at offset 0 but not at kTwoBlocks, because the start itself must lie
  // inside the partition. 0xffffffff + 2 wraps to 1 in 32 bits, so a check on the plain sum would
  // take it for a range inside. An unlock of two blocks from the second one ends a block too far.
  const Case cases[] = {
      {MEMERASE, 0, kTwoBlocks, 0},
      {MEMERASE, kMtdEraseSize, kMtdEraseSize, 0},
      {MEMERASE, 0, 0, 0},
      {MEMERASE, 0, kTwoBlocks + kMtdEraseSize, EINVAL},
      {MEMERASE, kTwoBlocks, kMtdEraseSize, EINVAL},
      {MEMERASE, kTwoBlocks, 0, EINVAL},
      {MEMERASE, 0xffffffffu, 2, EINVAL},  // start + length wraps
      {MEMERASE, 4096, kMtdEraseSize, EINVAL},  // not on a block boundary
      {MEMERASE, 0, 4096, EINVAL},
      {MEMUNLOCK, 0, kMtdEraseSize, 0},
      {MEMUNLOCK, 0, kTwoBlocks, 0},
      {MEMUNLOCK, kMtdEraseSize, kTwoBlocks, EINVAL},
      {MEMLOCK, 0, kMtdEraseSize, 0},
  };
  for (const Case& c : cases) {
    errno = 0;
    int rc = request(f.fd, c.req, c.start, c.length);
    EXPECT_EQ(rc, c.err ? -1 : 0) << c.req << " " << c.start << "+" << c.length;
    // errno is compared only for refused requests, as a successful call need not leave it at 0.
    EXPECT_EQ(c.err ? errno : 0, c.err) << c.req << " " << c.start << "+" << c.length;
  }
  EXPECT_EQ(ioctl(f.fd, MEMGETBADBLOCK, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST(devsim_mtd_driver, read_only_descriptor_cannot_change_the_flash) {
  SimDevice dev;
  mtd_create(dev);
  Fd f(O_RDONLY);
  // Requests that change the flash get EPERM from the driver, while write on a read-only
  // descriptor gives EBADF, as for any file.
  for (unsigned long req : {MEMERASE, MEMUNLOCK}) {
    errno = 0;
    EXPECT_EQ(request(f.fd, req, 0, kMtdEraseSize), -1);
    EXPECT_EQ(errno, EPERM);
  }
  errno = 0;
  EXPECT_EQ(write(f.fd, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(devsim_mtd_driver, faults) {
  SimDevice dev;
  // The first 64 bytes are 0x55, which differs from both erased 0xff and written 0x00, so either
  // kind of change shows.
  mtd_create(dev, kMtdEraseSize, std::vector<uint8_t>(64, 0x55));
  using devsim::testkit::set_fault;
  Fd fd;
  set_fault(dev, "mtd5", "unlock");
  errno = 0;
  EXPECT_EQ(request(fd.fd, MEMUNLOCK, 0, kMtdEraseSize), -1);
  EXPECT_EQ(errno, EIO);
  set_fault(dev, "mtd5", "erase");
  EXPECT_EQ(request(fd.fd, MEMERASE, 0, kMtdEraseSize), -1);
  EXPECT_EQ(mtd_contents(dev, 0, 1)[0], 0x55);  // the failed erase left the flash alone

  char buf[64];
  // The fault's value is the most bytes one read returns. Such counts are switched off with -1,
  // while faults that stand for an error, like "read", go off with 0.
  set_fault(dev, "mtd5", "short-read", 10);
  EXPECT_EQ(read(fd.fd, buf, sizeof buf), 10);
  set_fault(dev, "mtd5", "short-read", -1);
  set_fault(dev, "mtd5", "read");
  errno = 0;
  EXPECT_EQ(read(fd.fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  // 10 comes from the short read before it.
  EXPECT_EQ(lseek(fd.fd, 0, SEEK_CUR), 10);  // the failed read moved nothing
  set_fault(dev, "mtd5", "read", 0);
  EXPECT_EQ(read(fd.fd, buf, sizeof buf), 64);

  set_fault(dev, "mtd5", "write");
  errno = 0;
  EXPECT_EQ(write(fd.fd, buf, 4), -1);
  EXPECT_EQ(errno, EIO);
  set_fault(dev, "mtd5", "write", 0);
  set_fault(dev, "mtd5", "short-write", 3);
  ASSERT_EQ(lseek(fd.fd, 0, SEEK_SET), 0);
  // Zeros always show on this flash: the three bytes that land turn to 0 and the fourth keeps its
  // 0x55.
  const unsigned char zeros[8] = {};
  EXPECT_EQ(write(fd.fd, zeros, sizeof zeros), 3);
  EXPECT_EQ(mtd_contents(dev, 0, 4), (std::vector<uint8_t>{0, 0, 0, 0x55}));
  devsim::testkit::mtd_clear_faults(dev);
  // The unlock fault set at the top was never switched off by itself, so this success shows that
  // the clear reached it.
  EXPECT_EQ(request(fd.fd, MEMUNLOCK, 0, kMtdEraseSize), 0);
}

TEST(devsim_mtd_driver, records_what_it_saw) {
  SimDevice dev;
  mtd_create(dev);
  {
    Fd f;
    char buf[16];
    ASSERT_EQ(request(f.fd, MEMUNLOCK, 0, kMtdEraseSize), 0);
    ASSERT_EQ(request(f.fd, MEMERASE, 0, kMtdEraseSize), 0);
    ASSERT_EQ(write(f.fd, "abc", 3), 3);
    ASSERT_EQ(read(f.fd, buf, sizeof buf), 16);
  }
  std::vector<std::tuple<EventKind, int64_t, int64_t>> seen;
  for (auto& e : dev.events())
    if (e.kind != EventKind::open && e.kind != EventKind::close) seen.emplace_back(e.kind, e.a, e.b);
  // a is the start or file offset and b the length or byte count. The read begins at 3 because the
  // write before it moved the position.
  const std::vector<std::tuple<EventKind, int64_t, int64_t>> want = {
      {EventKind::mtd_unlock, 0, kMtdEraseSize},
      {EventKind::mtd_erase, 0, kMtdEraseSize},
      {EventKind::mtd_write, 0, 3},
      {EventKind::mtd_read, 3, 16},
  };
  EXPECT_EQ(seen, want);
}

// Each erase block size: reported by MEMGETINFO, and the unit that MEMERASE
// takes (the kernel's EINVAL for a range off its boundaries).
TEST(devsim_mtd_driver, erase_block_sizes) {
  for (uint32_t erase : devsim::kMtdEraseSizes) {
    SCOPED_TRACE(erase);
    SimDevice dev;
    // Four blocks of zeros, so the bytes that an erase sets to 0xff can be counted.
    mtd_create(dev, 4 * erase, std::vector<uint8_t>(4 * erase, 0), erase);
    Fd f;
    mtd_info_user info{};
    ASSERT_EQ(ioctl(f.fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.erasesize, erase);
    EXPECT_EQ(info.size, 4 * erase);
    errno = 0;
    // First a start in the middle of a block, then a length of one and a half blocks; each alone
    // is enough for EINVAL.
    EXPECT_EQ(request(f.fd, MEMERASE, erase / 2, erase), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(request(f.fd, MEMERASE, 0, erase + erase / 2), -1);
    EXPECT_EQ(errno, EINVAL);
    // Erases the second and third blocks. With 65536-byte blocks that is bytes 65536 to 196607,
    // and the four checks below look at both sides of each edge.
    ASSERT_EQ(request(f.fd, MEMERASE, erase, 2 * erase), 0);
    const auto img = mtd_contents(dev);
    EXPECT_EQ(std::count(img.begin(), img.end(), 0xff), static_cast<long>(2 * erase));
    EXPECT_EQ(img[erase - 1], 0);
    EXPECT_EQ(img[erase], 0xff);
    EXPECT_EQ(img[3 * erase - 1], 0xff);
    EXPECT_EQ(img[3 * erase], 0);
  }
  // The 8192-byte configuration's usual erase of 128 KiB is refused on a
  // 256 KiB block and takes two blocks of 64 KiB.
  SimDevice big;
  mtd_create(big, 0x40000, {}, 0x40000);
  Fd f;
  errno = 0;
  EXPECT_EQ(request(f.fd, MEMERASE, 0, 0x20000), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Flash without lock support (mtdram, many NOR drivers): the kernel answers
// every lock request with EOPNOTSUPP, and nothing else changes.
TEST(devsim_mtd_driver, unlock_unsupported) {
  SimDevice dev;
  mtd_create(dev);
  Fd f;
  // Before the fault, 0 is the answer for a range that is not locked.
  EXPECT_EQ(request(f.fd, MEMISLOCKED, 0, kMtdEraseSize), 0);
  devsim::testkit::set_fault(dev, "mtd5", "unlock-unsupported");
  for (unsigned long req : {MEMUNLOCK, MEMLOCK, MEMISLOCKED}) {
    errno = 0;
    EXPECT_EQ(request(f.fd, req, 0, kMtdEraseSize), -1) << req;
    EXPECT_EQ(errno, EOPNOTSUPP) << req;
  }
  // Erase and write work without any unlock, so a program that goes on after EOPNOTSUPP can still
  // store its data.
  EXPECT_EQ(request(f.fd, MEMERASE, 0, kMtdEraseSize), 0);
  EXPECT_EQ(write(f.fd, "ab", 2), 2);
  EXPECT_EQ(mtd_contents(dev, 0, 2), (std::vector<uint8_t>{'a', 'b'}));
  // A read-only descriptor still may not ask for an unlock.
  Fd ro(O_RDONLY);
  errno = 0;
  EXPECT_EQ(request(ro.fd, MEMUNLOCK, 0, kMtdEraseSize), -1);
  EXPECT_EQ(errno, EPERM);
}

// Writes that report success but land damaged: zeros or nothing from an
// offset of the partition on, on every write or on the next N.
TEST(devsim_mtd_driver, writes_that_land_damaged) {
  struct Case {
    const char* fault;
    int32_t from;
    int32_t times;  // damage-times; -1 off
    std::vector<uint8_t> first, second;  // the 8 bytes at 0 after each of two writes of 0x11..
  };
  const std::vector<uint8_t> all(8, 0x11);
  // With offset 5, bytes 0-4 land and 5-7 become 0 with write-damage or stay 0xff with write-lost.
  // When times is 1, only the first of the two writes suffers and the second lands whole.
  const Case cases[] = {
      {"write-damage", 5, -1, {0x11, 0x11, 0x11, 0x11, 0x11, 0, 0, 0}, {0x11, 0x11, 0x11, 0x11, 0x11, 0, 0, 0}},
      {"write-lost", 5, -1, {0x11, 0x11, 0x11, 0x11, 0x11, 0xff, 0xff, 0xff}, {0x11, 0x11, 0x11, 0x11, 0x11, 0xff, 0xff, 0xff}},
      {"write-damage", 0, 1, std::vector<uint8_t>(8, 0), all},
      {"write-lost", 6, 1, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xff, 0xff}, all},
      {"write-lost", 8, 1, all, all},  // the write ends before the offset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.from) + " times " + std::to_string(c.times));
    SimDevice dev;
    mtd_create(dev);
    devsim::testkit::set_fault(dev, "mtd5", c.fault, c.from);
    // With -1 there is no limit and every write is damaged.
    devsim::testkit::set_fault(dev, "mtd5", "damage-times", c.times);
    Fd f;
    for (const auto* want : {&c.first, &c.second}) {
      // Each write needs a fresh erase: zeros left by a damaged first write could not be turned
      // back into 0x11 by the second.
      ASSERT_EQ(request(f.fd, MEMERASE, 0, kMtdEraseSize), 0);
      ASSERT_EQ(lseek(f.fd, 0, SEEK_SET), 0);
      EXPECT_EQ(write(f.fd, all.data(), all.size()), 8);
      // The result and the file position are those of a full write, so only reading the data back
      // reveals the damage.
      EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 8);
      EXPECT_EQ(mtd_contents(dev, 0, 8), *want);
    }
  }
}
