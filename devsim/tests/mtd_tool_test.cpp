// "devsim" as a user drives the MTD partition: up with an image, show,
// export, create, faults; bad arguments change nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mtd.h"
#include "testkit.h"

using devsim::kMtdEraseSize;

namespace {

// Runs the devsim tool against a temporary directory and checks its effects in three places: the
// printed text, the files in the directory, and the device state mapped into the test. The fixture
// makes the directory, run() passes it to each tool call, and TearDown takes the device down and
// removes it. A test must run "up" successfully before it uses state() or fault(), which need the
// state that this creates. Later commands change the same mapped state, so one pointer shows the
// effect of each.
struct Result {
  int status;
  std::string out;  // stdout and stderr together
};

// A state directory of the test's own, driven only through the tool.
class devsim_mtd_tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/devsim-mtdtool-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // Runs before the directory is removed, since the tool finds the device through it. The result
    // is ignored, as a test may have left no device up.
    run("down");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // --dir goes before the command, so args may start with any command and its own options follow
  // it.
  Result run(const std::string& args) {
    devsim::testkit::ToolRun r = devsim::testkit::run_tool("--dir '" + dir_ + "' " + args);
    return {r.status, r.output};
  }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // A file that cannot be opened reads as empty, so callers check the size or compare with known
  // contents.
  static std::vector<unsigned char> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void spit(const std::string& path, const std::vector<unsigned char>& data) {
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before the tool is started.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
  }

  // The mapped state of the device the tool brought up, or null.
  devsim::State* state() {
    // Only a successful mapping is kept: a call that got null tries again the next time.
    if (!st_) st_ = devsim::map_state(dir_.c_str(), false);
    return st_;
  }

  // A fault's slot in the state (0 off).
  int32_t fault(const char* name) { return devsim::testkit::fault_slot(*state(), "mtd5", name); }

  std::string dir_;
  devsim::State* st_ = nullptr;
};

}  // namespace

TEST_F(devsim_mtd_tool, up_with_an_image_then_show_and_export) {
  std::vector<unsigned char> seed = {'R', 'e', 'd', 'B', 0x00, 0x01, 0x7f, 0x80};
  spit(file("seed.bin"), seed);
  ASSERT_EQ(run("up --mtd-image " + file("seed.bin")).status, 0);

  // 20 bytes make one full row of 16 and a row of 4, which checks the padding of a short row.
  // Bytes that do not print, 0xff among them, appear as dots.
  Result show = run("mtd show --length 20");
  ASSERT_EQ(show.status, 0) << show.out;
  EXPECT_EQ(show.out,
            "00000000  52 65 64 42 00 01 7f 80  ff ff ff ff ff ff ff ff  |RedB............|\n"
            "00000010  ff ff ff ff                                       |....|\n");

  ASSERT_EQ(run("mtd export " + file("out.bin")).status, 0);
  auto out = slurp(file("out.bin"));
  ASSERT_EQ(out.size(), kMtdEraseSize);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), out.begin()));
  // After the 8 bytes of the image, the rest of the block must be erased.
  EXPECT_EQ(std::count(out.begin() + static_cast<long>(seed.size()), out.end(), 0xff),
            static_cast<long>(kMtdEraseSize - seed.size()));
}

TEST_F(devsim_mtd_tool, create_replaces_the_partition) {
  ASSERT_EQ(run("up").status, 0);
  ASSERT_NE(state(), nullptr);
  EXPECT_EQ(state()->mtd.size.load(), kMtdEraseSize);
  spit(file("a.bin"), {0x12, 0x34});
  Result r = run("mtd create --size 262144 --from " + file("a.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  // 262144 is two blocks of 131072, seen through the mapping made before the create.
  EXPECT_EQ(state()->mtd.size.load(), 2 * kMtdEraseSize);
  // The row starts at the offset asked for, not at a multiple of 16. The 13 characters are the
  // eight-digit offset, two spaces, the byte and one space, and 34 is the second byte of a.bin.
  EXPECT_EQ(run("mtd show --offset 1 --length 1").out.substr(0, 13), "00000001  34 ");
}

// Each bad command fails with a message and leaves the device as it was.
TEST_F(devsim_mtd_tool, bad_arguments_change_nothing) {
  // These run before any device exists. 200000 is no multiple of 131072, 4096 is no erase block
  // size offered, a partition of 131072 cannot hold one block of 262144, and an empty
  // configuration excludes an image.
  const char* up_cases[] = {"up --mtd-size 1000",          "up --mtd-size 200000",
                            "up --mtd-image /nonexistent/x", "up --mtd-erase-size 4096",
                            "up --mtd-size 131072 --mtd-erase-size 262144",
                            "up --mtd-config --mtd-image /etc/hostname"};
  for (const char* args : up_cases) {
    Result r = run(args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.out.find("devsim: "), std::string::npos) << args;
    EXPECT_EQ(access(file("state").c_str(), F_OK), -1) << args << ": a half-made device is left";
    EXPECT_EQ(access(file("mtd5.img").c_str(), F_OK), -1) << args;
  }

  ASSERT_EQ(run("up").status, 0);
  // One byte more than the partition holds.
  spit(file("big.bin"), std::vector<unsigned char>(kMtdEraseSize + 1, 0));
  auto before = slurp(file("mtd5.img"));
  // Offset 131072 is the first one past the end, and --order is refused without --config. A
  // short-read of -1 is refused here, though set_fault in the test kit takes it as off.
  const char* cases[] = {"mtd create --size 12345",   "mtd create --from /nonexistent/x",
                         "mtd create --bogus",        "mtd show --offset 131072",
                         "mtd frobnicate",            "fault mtd5 unlock maybe",
                         "fault mtd5 short-read -1",  "fault mtd5 nonsense on",
                         "mtd export",                "mtd create --erase-size 100",
                         "mtd create --config --order xe", "mtd create --order le",
                         "mtd create --config --from /etc/hostname", "fault mtd5 damage-times 1000001"};
  for (const char* args : cases) {
    Result r = run(args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.out.find("devsim: "), std::string::npos) << args << ": " << r.out;
  }
  EXPECT_NE(run("mtd create --from " + file("big.bin")).status, 0);
  EXPECT_EQ(slurp(file("mtd5.img")), before);
  ASSERT_NE(state(), nullptr);
  // The OR of the slots is 0 only if each of them is 0.
  EXPECT_EQ(fault("unlock") | fault("short-read"), 0);
}

TEST_F(devsim_mtd_tool, faults_are_switched_and_shown) {
  ASSERT_EQ(run("up").status, 0);
  ASSERT_NE(state(), nullptr);
  // The node is accepted by name or by path, and a switch as on or 1.
  for (const char* args : {"fault mtd5 unlock on", "fault /dev/mtd5 erase 1", "fault mtd5 write on",
                           "fault mtd5 short-read 4096", "fault mtd5 short-write 100"})
    ASSERT_EQ(run(args).status, 0) << args;
  // A switched fault stores the errno that the driver will return.
  EXPECT_EQ(fault("unlock"), EIO);
  EXPECT_EQ(fault("erase"), EIO);
  EXPECT_EQ(fault("write"), EIO);
  // Counts are stored plus one, because 0 in a slot means off; a limit of 0 bytes can then still
  // be told from no fault.
  EXPECT_EQ(fault("short-read"), 4096 + 1);
  EXPECT_EQ(fault("short-write"), 100 + 1);
  EXPECT_NE(run("status").out.find("mtd5 faults: unlock, erase, write, short-read 4096, short-write 100\n"),
            std::string::npos);
  ASSERT_EQ(run("fault mtd5 short-read off").status, 0);
  EXPECT_EQ(fault("short-read"), 0);
  // Switched on so that the clear is also tried on a fault not set above.
  ASSERT_EQ(run("fault mtd5 readonly on").status, 0);
  ASSERT_EQ(run("fault mtd5 clear").status, 0);
  EXPECT_EQ(fault("unlock") | fault("erase") | fault("write") | fault("short-write") | fault("readonly"), 0);
  EXPECT_EQ(run("status").out.find("mtd5 faults"), std::string::npos);
}

// The size limits that the messages name are the true ones.
TEST_F(devsim_mtd_tool, size_errors_name_the_limits) {
  // The smallest size named is one erase block, so it follows --mtd-erase-size: 131072 by default,
  // 65536 in the second case. The upper limit is the same for both.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"up --mtd-size 8192",
       "--mtd-size must be a whole number of 131072-byte erase blocks, from 131072 to 67108864 bytes, not '8192'"},
      {"up --mtd-erase-size 65536 --mtd-size 100000",
       "--mtd-size must be a whole number of 65536-byte erase blocks, from 65536 to 67108864 bytes, not '100000'"},
      {"up --mtd-erase-size 1", "--mtd-erase-size must be 65536, 131072 or 262144, not '1'"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
  }
}

// An empty configuration in either byte order, on each erase block size.
TEST_F(devsim_mtd_tool, create_an_empty_configuration) {
  ASSERT_EQ(run("up --ports 0 --mtd-config").status, 0);
  // Without --order the configuration is big-endian.
  EXPECT_EQ(devsim::testkit::mtd_contents_of(*state(), 0, 8192), devsim::testkit::empty_config_image(true));
  // Without --size the partition is 131072 bytes, which gives two blocks of 65536, but it grows to
  // 262144 when one block is that large. Each create replaces the partition left by the case
  // before.
  const struct {
    const char* args;
    bool big_endian;
    uint32_t size, erase;
  } cases[] = {
      {"mtd create --config", true, kMtdEraseSize, kMtdEraseSize},
      {"mtd create --config --order le --erase-size 65536", false, kMtdEraseSize, 65536},
      {"mtd create --config --order be --erase-size 262144", true, 262144, 262144},
      {"mtd create --size 524288 --config --order le", false, 524288, kMtdEraseSize},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.out;
    EXPECT_EQ(state()->mtd.size.load(), c.size) << c.args;
    EXPECT_EQ(state()->mtd.erase_size.load(), c.erase) << c.args;
    auto img = devsim::testkit::mtd_contents_of(*state());
    ASSERT_EQ(img.size(), c.size);
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 8192), devsim::testkit::empty_config_image(c.big_endian))
        << c.args;
    // Past the 8192 bytes of the configuration everything is erased: 122880 bytes of 0xff in a
    // partition of 131072.
    EXPECT_EQ(std::count(img.begin() + 8192, img.end(), 0xff), static_cast<long>(c.size - 8192)) << c.args;
    EXPECT_NE(run("status").out.find("erase block " + std::to_string(c.erase)), std::string::npos);
  }
}

// "devsim events" names what the driver saw in its own terms.
TEST_F(devsim_mtd_tool, events_in_the_drivers_terms) {
  ASSERT_EQ(run("up --ports 0").status, 0);
  // Points the device calls made in this process at the directory that the tool was given with
  // --dir.
  setenv("DEVSIM_DIR", dir_.c_str(), 1);
  int fd = open("/dev/mtd5", O_RDWR);
  ASSERT_GE(fd, 0);
  erase_info_user ei{0, kMtdEraseSize};
  ASSERT_EQ(ioctl(fd, MEMUNLOCK, &ei), 0);
  ASSERT_EQ(ioctl(fd, MEMERASE, &ei), 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  char buf[5];
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 5);  // not the driver's read: not recorded
  // pread does not move the file position, so this read starts at 3, where the write ended, and is
  // listed with offset=0x3.
  ASSERT_EQ(read(fd, buf, sizeof buf), 5);
  // Closed before the events are listed, or the close line would be absent.
  close(fd);
  const Result r = run("events");
  ASSERT_EQ(r.status, 0);
  // 0x20000 is the 131072 bytes of one block. Each line is looked for by itself, so their order is
  // not checked.
  for (const char* want : {" open unit=5 open O_RDWR\n", " mtd-unlock unit=5 MEMUNLOCK start=0x0 length=0x20000\n",
                           " mtd-erase unit=5 MEMERASE start=0x0 length=0x20000\n",
                           " mtd-write unit=5 write offset=0x0 bytes=3\n", " mtd-read unit=5 read offset=0x3 bytes=5\n",
                           " close unit=5 close\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "in:\n" << r.out;
}

// Help lists every fault of the tables, with its argument and its line.
TEST_F(devsim_mtd_tool, help_lists_every_fault) {
  const Result r = run("help");
  ASSERT_EQ(r.status, 0);
  // Faults common to the nodes are listed under the word NODE, those of the flash under mtd5. Both
  // loops run over the driver's own tables, so a new entry is checked without a change here.
  for (const auto& spec : devsim::kNodeFaults)
    EXPECT_NE(r.out.find(std::string("NODE ") + spec.name + " " + spec.usage), std::string::npos) << spec.name;
  for (const auto& spec : devsim::kMtdFaults) {
    EXPECT_NE(r.out.find(std::string("mtd5 ") + spec.name + " " + spec.usage), std::string::npos) << spec.name;
    EXPECT_NE(r.out.find(spec.help), std::string::npos) << spec.name;
  }
}
