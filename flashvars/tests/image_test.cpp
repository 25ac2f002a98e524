// The image as a whole: checksum, byte swaps, and loading and writing it
// through the simulated flash partition, failures included.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "image_internal.h"

using devsim::EventKind;
using devsim::kMtdEraseSize;
using devsim::testkit::mtd_contents;
using devsim::testkit::set_fault;
using devsim::testkit::SimDevice;
using namespace fvtest;

// The sum starts from 0 and is not inverted at the end, so "123456789" gives 0x2DFD2D88 and not
// the usual CRC-32 check value 0xCBF43926. It also means that zero bytes leave a sum of 0 at 0,
// however many there are. A negative length counts as empty, so the sum passed in comes back
// unchanged.
TEST(flashvars_crc, known_vectors) {
  const Bytes zeros(8188, 0);
  EXPECT_EQ(cyg_crc32("123456789", 9), 0x2DFD2D88u);
  EXPECT_EQ(cyg_crc32("abc", 3), 0xCA6598D0u);
  EXPECT_EQ(cyg_crc32("", 0), 0u);
  EXPECT_EQ(cyg_crc32(zeros.data(), static_cast<int>(zeros.size())), 0u);
  EXPECT_EQ(cyg_crc32("abc", -1), 0u);
  EXPECT_EQ(cyg_crc32_accumulate(0x12345678u, "abc", 0), 0x12345678u);
  EXPECT_EQ(cyg_crc32_accumulate(0x12345678u, "abc", -5), 0x12345678u);
}

// zlib's CRC-32 starts from all ones and inverts its result; started from
// ~0 (which zlib inverts to 0 on entry) and inverted once more it is ours.
TEST(flashvars_crc, agrees_with_zlib_and_computes_in_pieces) {
  std::mt19937 rng(20240607);
  for (size_t len : {1u, 2u, 7u, 64u, 1000u, 8188u}) {
    Bytes d(len);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    const int n = static_cast<int>(len);
    EXPECT_EQ(cyg_crc32(d.data(), n), oracle_crc(d.data(), len)) << len;
    // The sum of the first piece is the start value for the second; this works because no final
    // inversion gets in between. For 7 bytes the pieces are 2 and 5 long; for 1 and 2 bytes the
    // cut is 0, so the first piece is empty and hands on 0.
    const int cut = n / 3;
    EXPECT_EQ(cyg_crc32_accumulate(cyg_crc32(d.data(), cut), d.data() + cut, n - cut), cyg_crc32(d.data(), n))
        << len;
  }
}

// The bytes go in and out through memcpy, so the first checks compare the order in memory and hold
// on a host of either byte order. The last two compare plain values.
TEST(flashvars_swab, reverses_bytes) {
  const uint8_t b16[] = {0x12, 0x34}, b32[] = {0x12, 0x34, 0x56, 0x78};
  uint16_t v16;
  uint32_t v32;
  memcpy(&v16, b16, 2);
  memcpy(&v32, b32, 4);
  v16 = swab16(v16);
  v32 = swab32(v32);
  uint8_t o16[2], o32[4];
  memcpy(o16, &v16, 2);
  memcpy(o32, &v32, 4);
  EXPECT_EQ(Bytes(o16, o16 + 2), (Bytes{0x34, 0x12}));
  EXPECT_EQ(Bytes(o32, o32 + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(swab16(0x00FF), 0xFF00);
  EXPECT_EQ(swab32(0x000000FFu), 0xFF000000u);
}

// The event log is read after a config_get(), so a single open, read and close in it shows that
// values are served from the copy in memory and not from the device. The outer capture checks that
// a successful load prints nothing.
TEST(flashvars_flash, loads_the_image_in_one_read) {
  SimDevice dev;
  const Bytes img = typical_image().sealed();
  ASSERT_EQ(capture([&] { ASSERT_EQ(load(dev, img), 0); }), "");
  Bytes script(512);
  ASSERT_EQ(config_get("boot_script_data", script.data()), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(script.data()), "fis load -b 0x1000000 zImage\nexec -c \"console=ttyS0\"\n");
  auto opens = dev.events(EventKind::open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].a, O_RDONLY);
  auto reads = dev.events(EventKind::mtd_read);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].a, 0);
  EXPECT_EQ(reads[0].b, CONFIG_SIZE);
  EXPECT_EQ(dev.events(EventKind::close).size(), 1u);
}

// Unlock, then erase of 0x20000 bytes from 0, then one write of the image,
// read back from 0; everything past the image in that block is left erased,
// the next block untouched.
TEST(flashvars_flash, writes_after_unlock_and_erase_with_the_checksum_msb_first) {
  SimDevice dev;
  Bytes flash = typical_image().sealed();
  // A byte that is still 0x5A afterwards was not touched, and one that is 0xFF was erased, so the
  // two blocks can be told apart below.
  flash.resize(2 * kMtdEraseSize, 0x5A);
  ASSERT_EQ(load(dev, flash, 2 * kMtdEraseSize), 0);
  put_be32(flash, CONFIG_CRC_OFFSET, 0);  // the old word must not matter
  // Loading has already logged events; the loop below skips them, so the sequence holds just what
  // config_write() did.
  const uint64_t from = dev.events().size();

  ASSERT_EQ(capture([] { EXPECT_EQ(config_write(), 0); }), "");
  // The number of reads used to check the flash is left open: a run of them becomes one (mtd_read,
  // 0, 0) entry, while read_back follows their offsets. Each must start where the one before
  // ended. The open comes first, so seen has an entry by the time back() is called.
  std::vector<std::tuple<EventKind, int64_t, int64_t>> seen;
  int64_t read_back = 0;
  for (auto& e : dev.events()) {
    if (e.index < from) continue;
    if (e.kind != EventKind::mtd_read) {
      seen.emplace_back(e.kind, e.a, e.b);
      continue;
    }
    EXPECT_EQ(e.a, read_back) << "read back in order from 0";
    read_back += e.b;
    if (std::get<0>(seen.back()) != EventKind::mtd_read) seen.emplace_back(EventKind::mtd_read, 0, 0);
  }
  const std::vector<std::tuple<EventKind, int64_t, int64_t>> want = {
      {EventKind::open, O_RDWR, 0},
      {EventKind::mtd_unlock, 0, 0x20000},
      {EventKind::mtd_erase, 0, 0x20000},
      {EventKind::mtd_write, 0, CONFIG_SIZE},
      {EventKind::mtd_read, 0, 0},
      {EventKind::close, 0, 0},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(read_back, CONFIG_SIZE);

  const Bytes after = mtd_contents(dev);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + CONFIG_SIZE), typical_image().sealed());
  EXPECT_EQ(get_be32(after, CONFIG_CRC_OFFSET), oracle_crc(after.data(), CONFIG_CRC_OFFSET));
  EXPECT_TRUE(std::all_of(after.begin() + CONFIG_SIZE, after.begin() + kMtdEraseSize, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::all_of(after.begin() + kMtdEraseSize, after.end(), [](uint8_t b) { return b == 0x5A; }));
}

// The store carries the bootloader's words and covers them with the checksum.
TEST(flashvars_flash, checksum_covers_every_word_but_its_own) {
  // Each round flips one bit in one word and writes the image back. Loading still returns 0 with a
  // wrong length, key or checksum, so config_init() does not turn such an image away, and
  // config_write() does not restore the words: it computes a new sum over what it holds.
  SimDevice dev;
  const Bytes base = typical_image().sealed();
  std::vector<uint32_t> sums;
  for (size_t changed : {size_t{0}, size_t{4}, size_t{CONFIG_TRAILER_OFFSET}, size_t{CONFIG_CRC_OFFSET}}) {
    Bytes img = base;
    img[changed] ^= 0x01;
    ASSERT_EQ(load(dev, img), 0);
    ASSERT_EQ(config_write(), 0);
    const Bytes out = written(dev);
    if (changed != CONFIG_CRC_OFFSET) {  // carried as loaded
      EXPECT_EQ(get_be32(out, changed & ~size_t{3}), get_be32(img, changed & ~size_t{3})) << changed;
    }
    sums.push_back(get_be32(out, CONFIG_CRC_OFFSET));
  }
  EXPECT_NE(sums[0], get_be32(base, CONFIG_CRC_OFFSET));
  EXPECT_NE(sums[1], sums[0]);
  EXPECT_NE(sums[2], sums[0]);
  EXPECT_NE(sums[2], sums[1]);
  EXPECT_EQ(sums[3], get_be32(base, CONFIG_CRC_OFFSET));  // only its own word differed
}

// A sum that starts at 0 stays 0 over zero bytes, so the checksum word is 0 as well. The image has
// neither length nor keys, which stops neither the load nor the write.
TEST(flashvars_flash, all_zero_image_is_written_with_checksum_zero) {
  SimDevice dev;
  ASSERT_EQ(load(dev, Bytes(CONFIG_SIZE, 0)), 0);
  ASSERT_EQ(config_write(), 0);
  EXPECT_EQ(written(dev), Bytes(CONFIG_SIZE, 0));
}

// Each failure of loading or writing: its message, its result, and what the
// flash and the image hold afterwards.
TEST(flashvars_flash, failures) {
  enum class Op { init, write };
  struct Case {
    const char* name;
    Op op;
    std::function<void(SimDevice&)> fault;
    std::string message;
    // Checks after the call; old is the loaded image, flash the partition now.
    std::function<void(SimDevice&, const Bytes& old, const Bytes& flash)> check;
  };
  auto flash_unchanged = [](SimDevice&, const Bytes& old, const Bytes& flash) {
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + CONFIG_SIZE), old);
  };
  auto memory_unchanged = [](const Bytes& old) {
    EXPECT_EQ(Bytes(flashvars::config, flashvars::config + CONFIG_SIZE), old);
  };
  auto erased = [](const Bytes& flash, size_t from) {
    return std::all_of(flash.begin() + static_cast<long>(from), flash.begin() + kMtdEraseSize,
                       [](uint8_t b) { return b == 0xFF; });
  };
  // The image is loaded with this in its checksum word. Finding it in memory after a failure means
  // config_write() stopped before storing a new sum; finding kFresh, the sum of the same contents,
  // means it got past that step.
  constexpr uint32_t kStale = 0xC0FFEE00u;
  const uint32_t kFresh = get_be32(typical_image().sealed(), CONFIG_CRC_OFFSET);
  // The checksum word of the image in memory.
  auto memory_crc = [] { return get_be32(Bytes(flashvars::config, flashvars::config + CONFIG_SIZE), CONFIG_CRC_OFFSET); };
  // The numbers in brackets match Linux errno values: 2 is ENOENT, 13 is EACCES and 5 is EIO. A
  // read that ends early is no system error, hence its 0 together with the length it reached.
  const Case cases[] = {
      {"init: node missing", Op::init, [](SimDevice& d) { set_fault(d, "mtd5", "missing"); },
       "Open node [/dev/mtd5] fail [2] !\n",
       [&](SimDevice& d, const Bytes& o, const Bytes& f) { flash_unchanged(d, o, f); memory_unchanged(o); }},
      {"init: read ends early", Op::init,
       [](SimDevice& d) {
         // The partition is replaced by one full of 0x11 after the first load, so that the check
         // can tell bytes of this read from bytes of the earlier image.
         devsim::testkit::mtd_create(d, kMtdEraseSize, Bytes(CONFIG_SIZE, 0x11));
         set_fault(d, "mtd5", "read-end", 4096);
       },
       "Read configuration fail [0], len=4096\n",
       [](SimDevice&, const Bytes& o, const Bytes&) {
         // The read went over the loaded image: the first 4096 bytes are the
         // flash's now, the rest are still the earlier image's.
         const Bytes mem(flashvars::config, flashvars::config + CONFIG_SIZE);
         EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 4096), Bytes(4096, 0x11));
         EXPECT_TRUE(std::equal(mem.begin() + 4096, mem.end(), o.begin() + 4096));
       }},
      {"write: node read-only", Op::write, [](SimDevice& d) { set_fault(d, "mtd5", "readonly"); },
       "Open node [/dev/mtd5] fail [13] !\n", flash_unchanged},
      {"write: unlock fails", Op::write, [](SimDevice& d) { set_fault(d, "mtd5", "unlock"); },
       "Unlock block fail !\n",
       [&](SimDevice& d, const Bytes& o, const Bytes& f) {
         flash_unchanged(d, o, f);
         EXPECT_TRUE(d.events(EventKind::mtd_erase).empty());
         EXPECT_TRUE(d.events(EventKind::mtd_write).empty());
         EXPECT_EQ(memory_crc(), kStale);
       }},
      {"write: erase fails", Op::write, [](SimDevice& d) { set_fault(d, "mtd5", "erase"); },
       "Erase block fail !\n",
       [&](SimDevice& d, const Bytes& o, const Bytes& f) {
         flash_unchanged(d, o, f);
         EXPECT_TRUE(d.events(EventKind::mtd_write).empty());
         // The sum is still stale here, while the failed write below leaves a fresh one: it is
         // stored in memory after the erase and before the write.
         EXPECT_EQ(memory_crc(), kStale);
       }},
      {"write: write fails", Op::write, [](SimDevice& d) { set_fault(d, "mtd5", "write"); },
       "Write configuration fail [5] !\n",
       [&](SimDevice&, const Bytes&, const Bytes& f) {
         // The erase had already gone through, so a failed write leaves the block empty and the
         // image survives in memory alone.
         EXPECT_TRUE(erased(f, 0));
         EXPECT_EQ(memory_crc(), kFresh);  // and everything else as before
         EXPECT_EQ(config_type("hostname"), CONFIG_TEXT_3);
       }},
      {"write: half lost, twice", Op::write,
       [](SimDevice& d) { set_fault(d, "mtd5", "write-lost", 4096); },
       "Verify configuration fail !\n",
       [&](SimDevice& d, const Bytes& o, const Bytes& f) {
         // A mismatch on reading back leads to one more erase and write, then config_write() gives
         // up. The message appears once for both attempts.
         EXPECT_EQ(d.events(EventKind::mtd_erase).size(), 2u);
         EXPECT_EQ(d.events(EventKind::mtd_write).size(), 2u);
         EXPECT_TRUE(std::equal(o.begin(), o.begin() + 4096, f.begin()));
         EXPECT_TRUE(erased(f, 4096));
         // Whole in memory, with the checksum of what it holds.
         EXPECT_EQ(memory_crc(), kFresh);
         EXPECT_EQ(config_type("net_device"), CONFIG_TEXT_7);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice dev;
    Bytes old = typical_image().sealed();
    put_be32(old, CONFIG_CRC_OFFSET, kStale);  // shows whether it was recomputed
    ASSERT_EQ(load(dev, old), 0);
    c.fault(dev);
    int rc = 0;
    const std::string out = capture([&] { rc = c.op == Op::init ? config_init() : config_write(); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, c.message);
    // The counts include the load's own open and close, so they agree only if the failing paths
    // close what they opened.
    EXPECT_EQ(dev.events(EventKind::close).size(), dev.events(EventKind::open).size()) << "descriptor left open";
    c.check(dev, old, mtd_contents(dev));
  }
}

TEST(flashvars_flash, edits_survive_a_write_and_a_reload) {
  SimDevice dev;
  ASSERT_EQ(load(dev, typical_image().sealed()), 0);
  const Bytes ip = {127, 0, 0, 7};
  ASSERT_EQ(config_set("bootp_my_ip", ip.data()), 0);
  ASSERT_EQ(config_write(), 0);
  // This changes memory and not the flash. Without it the check of the address would pass even if
  // the reload read nothing.
  ASSERT_EQ(config_set("bootp_my_ip", be32(0).data()), 0);  // discarded by the reload
  ASSERT_EQ(config_init(), 0);
  Bytes got(4);
  ASSERT_EQ(config_get("bootp_my_ip", got.data()), 0);
  EXPECT_EQ(got, ip);
  const Bytes out = written(dev);
  EXPECT_EQ(get_be32(out, CONFIG_CRC_OFFSET), oracle_crc(out.data(), CONFIG_CRC_OFFSET));
}
