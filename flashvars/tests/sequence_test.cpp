// Randomized sequences of loads, edits and writes under the simulated
// flash's faults (failed and short reads, failed unlocks and erases, failed
// and short writes). After every write: the flash holds the old image, or
// the new one under a valid checksum; and a call that reported success left
// the new one there, while one that failed left the image in memory whole.
// A write after a failed load is refused and touches nothing.
//
// This is a property test under ctest rather than a libFuzzer harness: the
// store reaches the flash only through the simulator's preload, which the
// fuzzing build does not have. Seeds are fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "image_internal.h"

using devsim::EventKind;
using devsim::kMtdEraseSize;
using devsim::testkit::clear_faults;
using devsim::testkit::mtd_contents;
using devsim::testkit::mtd_create;
using devsim::testkit::set_fault;
using devsim::testkit::SimDevice;
using namespace fvtest;

namespace {

Bytes memory() { return Bytes(flashvars::config, flashvars::config + CONFIG_SIZE); }

// The word at CONFIG_CRC_OFFSET as the image's order reads it, and whether it is the checksum.
bool checksum_valid(const Bytes& b) {
  const bool le = b[4] == 0xCE && b[5] == 0xFA && b[6] == 0xAD && b[7] == 0x0B;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{b[CONFIG_CRC_OFFSET + (le ? i : 3 - i)]} << (8 * i);
  return v == oracle_crc(b.data(), CONFIG_CRC_OFFSET);
}

// Equal but for the checksum word.
bool same_but_checksum(const Bytes& a, const Bytes& b) {
  return std::equal(a.begin(), a.begin() + CONFIG_CRC_OFFSET, b.begin());
}

struct Sequence {
  std::mt19937 rng;
  SimDevice dev;
  bool loaded = false;  // memory holds an image the store will write

  explicit Sequence(uint32_t seed) : rng(seed) {}

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

  void load_fault() {
    clear_faults(dev, "mtd5");
    switch (pick(6)) {
      case 0: set_fault(dev, "mtd5", "short-read", static_cast<int32_t>(pick(CONFIG_SIZE))); break;
      case 1: set_fault(dev, "mtd5", "missing"); break;
      default: break;
    }
  }

  void write_fault() {
    clear_faults(dev, "mtd5");
    switch (pick(14)) {
      case 0: set_fault(dev, "mtd5", "unlock"); break;
      case 1: set_fault(dev, "mtd5", "erase"); break;
      case 2: set_fault(dev, "mtd5", "write"); break;
      case 3: set_fault(dev, "mtd5", "short-write", static_cast<int32_t>(pick(CONFIG_SIZE))); break;
      case 4: set_fault(dev, "mtd5", "short-read", static_cast<int32_t>(1 + pick(CONFIG_SIZE))); break;  // the read-back
      case 5: set_fault(dev, "mtd5", "unlock-unsupported"); break;
      case 6: case 7: case 8: case 9: {
        set_fault(dev, "mtd5", pick(2) ? "write-damage" : "write-lost", static_cast<int32_t>(pick(CONFIG_SIZE)));
        if (pick(2)) set_fault(dev, "mtd5", "damage-times", 1);  // the second attempt then lands
        break;
      }
      default: break;
    }
  }

  void step_init() {
    load_fault();
    const Bytes flash = mtd_contents(dev, 0, CONFIG_SIZE);
    int rc = 0;
    capture([&] { rc = config_init(); });
    if (rc == 0) {
      EXPECT_EQ(memory(), flash);
    }
    loaded = rc == 0;
  }

  void step_edit() {
    const char* names[] = {"hostname", "console_baud_rate", "bootp_my_ip", "extra", "boot_script"};
    const char* name = names[pick(5)];
    switch (pick(4)) {
      case 0: config_set_u32(name, static_cast<uint32_t>(rng())); break;
      case 1: {
        const std::string s(pick(127), static_cast<char>('a' + pick(26)));
        config_set(name, s.c_str());
        break;
      }
      case 2: config_remove(name); break;
      default: config_add(name, 1 + static_cast<int>(pick(7)), "value-bytes"); break;
    }
  }

  void step_make() {
    if (pick(2)) {
      config_format(static_cast<int>(pick(2)));
    } else {
      const Bytes img = pick(2) ? typical_image().sealed() : Bytes(CONFIG_SIZE, 0xFF);
      config_load_image(img.data(), img.size());
    }
    loaded = true;
  }

  void step_write() {
    write_fault();
    const Bytes old = mtd_contents(dev, 0, CONFIG_SIZE);
    const Bytes before = memory();
    const uint64_t events = dev.events().size();
    int rc = 0;
    const std::string out = capture([&] { rc = config_write(); });
    clear_faults(dev, "mtd5");
    const Bytes flash = mtd_contents(dev, 0, CONFIG_SIZE);
    const Bytes after = memory();

    EXPECT_TRUE(same_but_checksum(after, before)) << "the image in memory is whole";
    if (!loaded) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(out, "No configuration loaded !\n");
      EXPECT_EQ(flash, old);
      EXPECT_EQ(dev.events().size(), events) << "the flash was touched";
      return;
    }
    // The call stored (or tried to store) the image with its checksum.
    if (rc == 0 || after != before) {
      EXPECT_TRUE(checksum_valid(after));
    }
    if (rc == 0) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(flash, after);
    } else {
      EXPECT_FALSE(out.empty());
      EXPECT_NE(out.find(" !\n"), std::string::npos) << out;
      // Whatever is on flash is the old image, the new one, or no valid image at all.
      if (flash != old && flash != after) {
        EXPECT_FALSE(checksum_valid(flash)) << "half an image under a valid checksum";
      }
    }
  }

  void run(int steps) {
    capture([] { config_init(); });  // no partition yet: nothing loaded, whatever ran before
    const Bytes start = pick(2) ? typical_image().sealed() : Bytes(CONFIG_SIZE, 0xFF);
    mtd_create(dev, kMtdEraseSize * (1 + pick(2)), start);
    for (int i = 0; i < steps && !testing::Test::HasFailure(); ++i) {
      switch (pick(8)) {
        case 0: case 1: step_init(); break;
        case 2: case 3: step_edit(); break;
        case 4: step_make(); break;
        default: step_write(); break;
      }
    }
  }
};

}  // namespace

TEST(flashvars_sequence, writes_leave_the_old_image_or_the_new_one) {
  for (uint32_t seed = 1; seed <= 150 && !HasFailure(); ++seed) {
    SCOPED_TRACE(seed);
    Sequence s(seed);
    s.run(16);
  }
}
