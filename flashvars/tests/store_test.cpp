// Writing on real flash: drivers without lock support, read-only nodes,
// writes that end short or damaged, images of either byte order, and the
// calls that check, make, load and hand back an image.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>

#include "helpers.h"
#include "image_internal.h"

using devsim::EventKind;
using devsim::kMtdEraseSize;
using devsim::testkit::mtd_contents;
using devsim::testkit::mtd_create;
using devsim::testkit::clear_faults;
using devsim::testkit::set_fault;
using devsim::testkit::SimDevice;
using namespace fvtest;

namespace {

Bytes memory() { return Bytes(flashvars::config, flashvars::config + CONFIG_SIZE); }

uint32_t get_le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes le32(uint32_t v) {
  Bytes b(4);
  put_le32(b, 0, v);
  return b;
}

// The typical image with its header words and values least significant byte first.
Bytes little_endian_image() {
  Image img(false);
  put_le32(img.bytes, 0, CONFIG_SIZE);
  put_le32(img.bytes, 4, kKey1);
  put_le32(img.bytes, CONFIG_TRAILER_OFFSET, kKey2);
  img.add(CONFIG_WORD_1, "boot_script", le32(1))
      .add(CONFIG_WORD_2, "console_baud_rate", le32(115200))
      .add(CONFIG_WORD_5, "bootp_my_ip", {127, 0, 127, 254})
      .add(CONFIG_TEXT_3, "hostname", text("le-unit"));
  Bytes b = img.bytes;
  put_le32(b, CONFIG_CRC_OFFSET, oracle_crc(b.data(), CONFIG_CRC_OFFSET));
  return b;
}

std::string write_out(int* rc) {
  return capture([&] { *rc = config_write(); });
}

}  // namespace

// mtdram and flash drivers without lock support answer MEMUNLOCK with
// EOPNOTSUPP; the write goes on, and is read back.
TEST(flashvars_store, unlock_unsupported_writes_and_verifies) {
  SimDevice dev;
  ASSERT_EQ(load(dev, typical_image().sealed()), 0);
  set_fault(dev, "mtd5", "unlock-unsupported");
  ASSERT_EQ(config_set("hostname", "mtdram"), 0);
  int rc = -1;
  EXPECT_EQ(write_out(&rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dev.events(EventKind::mtd_unlock).size(), 1u);
  EXPECT_EQ(dev.events(EventKind::mtd_erase).size(), 1u);
  EXPECT_EQ(dev.events(EventKind::mtd_write).size(), 1u);
  EXPECT_GE(dev.events(EventKind::mtd_read).size(), 2u);  // the load and the read-back
  const Bytes flash = written(dev);
  EXPECT_EQ(flash, memory());
  EXPECT_EQ(get_be32(flash, CONFIG_CRC_OFFSET), oracle_crc(flash.data(), CONFIG_CRC_OFFSET));

  // Any other unlock failure still stops the write.
  clear_faults(dev, "mtd5");
  set_fault(dev, "mtd5", "unlock");
  EXPECT_EQ(write_out(&rc), "Unlock block fail !\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(dev.events(EventKind::mtd_erase).size(), 1u);
}

// The partition may be read-only to the program (kernels mark the RedBoot
// config partition so): loading needs only read access.
TEST(flashvars_store, a_read_only_node_loads) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  set_fault(dev, "mtd5", "readonly");
  EXPECT_EQ(capture([] { EXPECT_EQ(config_init(), 0); }), "");
  EXPECT_EQ(memory(), typical_image().sealed());
  const auto opens = dev.events(EventKind::open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].a, O_RDONLY);
  int rc = 0;
  EXPECT_EQ(write_out(&rc), "Open node [/dev/mtd5] fail [13] !\n");
  EXPECT_EQ(rc, -1);
}

// A write that ends short, or lands damaged while the driver reports it
// whole, is caught by the read-back and tried once more. When that lands it
// is success; when it too differs the call says so, and the image in memory
// is whole, so that a later write, once the flash behaves, stores it.
TEST(flashvars_store, a_damaged_write_is_caught_retried_and_reported) {
  struct Case {
    const char* fault;
    int32_t arg;
  };
  const Case cases[] = {{"write-lost", 4096}, {"write-damage", 4096}, {"write-lost", 8188}, {"write-damage", 0}};
  for (const Case& c : cases) {
    for (bool once : {true, false}) {
      SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.arg) + (once ? " once" : " always"));
      SimDevice dev;
      ASSERT_EQ(load(dev, typical_image().sealed()), 0);
      ASSERT_EQ(config_set("hostname", "retry"), 0);
      set_fault(dev, "mtd5", c.fault, c.arg);
      // The damage faults can be limited to one write.
      if (once) set_fault(dev, "mtd5", "damage-times", 1);
      const bool heals = once;
      int rc = 0;
      EXPECT_EQ(write_out(&rc), heals ? "" : "Verify configuration fail !\n");
      EXPECT_EQ(rc, heals ? 0 : -1);
      EXPECT_EQ(dev.events(EventKind::mtd_erase).size(), 2u);
      EXPECT_EQ(dev.events(EventKind::mtd_write).size(), 2u);
      const Bytes whole = memory();
      EXPECT_EQ(get_be32(whole, CONFIG_CRC_OFFSET), oracle_crc(whole.data(), CONFIG_CRC_OFFSET));
      Bytes name(128);
      ASSERT_EQ(config_get("hostname", name.data()), 0);
      EXPECT_STREQ(reinterpret_cast<char*>(name.data()), "retry");
      if (heals) {
        EXPECT_EQ(written(dev), whole);
        continue;
      }
      EXPECT_NE(written(dev), whole);
      clear_faults(dev, "mtd5");
      EXPECT_EQ(write_out(&rc), "");
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(written(dev), whole);
    }
  }
}

// The erase covers the smallest whole number of erase blocks, as the driver
// reports them, that holds the image; the blocks behind it stay as they were.
// A driver that does not answer MEMGETINFO gets the device's own erase
// block, 128 KiB.
TEST(flashvars_store, erase_length_follows_the_reported_block) {
  struct Case {
    uint32_t block;
    bool getinfo_refused;
  };
  for (const Case c : {Case{0x10000u, false}, Case{0x20000u, false}, Case{0x40000u, false}, Case{0x20000u, true}}) {
    SCOPED_TRACE(testing::Message() << c.block << (c.getinfo_refused ? ", MEMGETINFO refused" : ""));
    const uint32_t block = c.block;
    SimDevice dev;
    Bytes flash = typical_image().sealed();
    flash.resize(2 * block, 0x5A);
    mtd_create(dev, 2 * block, flash, block);
    if (c.getinfo_refused) set_fault(dev, "mtd5", "getinfo");
    ASSERT_EQ(capture([] { EXPECT_EQ(config_init(), 0); }), "");
    ASSERT_EQ(config_set("hostname", "blocks"), 0);
    int rc = -1;
    EXPECT_EQ(write_out(&rc), "");
    EXPECT_EQ(rc, 0);
    for (EventKind k : {EventKind::mtd_unlock, EventKind::mtd_erase}) {
      const auto ev = dev.events(k);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].a, 0);
      EXPECT_EQ(ev[0].b, block);
    }
    const Bytes after = mtd_contents(dev);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + CONFIG_SIZE), memory());
    EXPECT_TRUE(std::all_of(after.begin() + CONFIG_SIZE, after.begin() + static_cast<long>(block), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(after.begin() + static_cast<long>(block), after.end(), [](uint8_t b) { return b == 0x5A; }));
  }
}

// The byte order is the one in which the magic reads 0x0BADFACE; the
// checksum is stored, and words read, in that order on any host.
TEST(flashvars_store, byte_order_from_the_magic) {
  struct Case {
    const char* name;
    Bytes image;
    bool big;
  };
  Bytes no_magic = typical_image().sealed();
  put_be32(no_magic, 4, 0x12345678);
  const Case cases[] = {
      {"big-endian", typical_image().sealed(), true},
      {"little-endian", little_endian_image(), false},
      {"neither: most significant first", no_magic, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice dev;
    Bytes img = c.image;
    put_be32(img, CONFIG_CRC_OFFSET, 0);  // recomputed on write
    ASSERT_EQ(load(dev, img), 0);
    EXPECT_EQ(config_big_endian(), c.big ? 1 : 0);
    uint32_t baud = 0;
    ASSERT_EQ(config_get_u32("console_baud_rate", &baud), 0);
    EXPECT_EQ(baud, 115200u);
    uint32_t flag = 0;
    ASSERT_EQ(config_get_u32("boot_script", &flag), 0);
    EXPECT_EQ(flag, 1u);
    EXPECT_NE(capture([] { config_dumpall(); }).find("CONFIG_OBJECT_VALUE(dp):1c200\n"), std::string::npos);

    ASSERT_EQ(config_set_u32("console_baud_rate", 9600), 0);
    int rc = -1;
    EXPECT_EQ(write_out(&rc), "");
    ASSERT_EQ(rc, 0);
    const Bytes out = written(dev);
    const uint32_t crc = oracle_crc(out.data(), CONFIG_CRC_OFFSET);
    EXPECT_EQ(c.big ? get_be32(out, CONFIG_CRC_OFFSET) : get_le32(out, CONFIG_CRC_OFFSET), crc);
    EXPECT_EQ(config_check(), c.name[0] == 'n' ? CONFIG_CHECK_NO_MAGIC : CONFIG_CHECK_OK);
    ASSERT_EQ(config_init(), 0);
    ASSERT_EQ(config_get_u32("console_baud_rate", &baud), 0);
    EXPECT_EQ(baud, 9600u);
    Bytes raw(4);
    ASSERT_EQ(config_get("console_baud_rate", raw.data()), 0);
    EXPECT_EQ(raw, c.big ? be32(9600) : le32(9600));
  }
}

// config_write stores only an image that was loaded or made.
TEST(flashvars_store, write_refuses_an_image_never_loaded) {
  // None ran: in a process of its own, where nothing was loaded yet.
  EXPECT_EXIT(
      {
        bool refused = false;
        {  // the device goes away before the exit
          SimDevice dev;
          mtd_create(dev, kMtdEraseSize, typical_image().sealed());
          int rc = 0;
          const std::string out = write_out(&rc);
          refused = rc == -1 && out == "No configuration loaded !\n" && dev.events(EventKind::open).empty() &&
                    written(dev) == typical_image().sealed();
        }
        exit(refused ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");

  SimDevice dev;
  const Bytes img = typical_image().sealed();
  ASSERT_EQ(load(dev, img), 0);
  // A read that ends early: half an image in memory, which must not get a valid checksum on flash.
  set_fault(dev, "mtd5", "read-end", 4096);
  mtd_create(dev, kMtdEraseSize, little_endian_image());
  ASSERT_EQ(capture([] { EXPECT_EQ(config_init(), -1); }), "Read configuration fail [0], len=4096\n");
  set_fault(dev, "mtd5", "read-end", -1);
  const uint64_t events = dev.events().size();
  int rc = 0;
  EXPECT_EQ(write_out(&rc), "No configuration loaded !\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(dev.events().size(), events) << "the flash was touched";
  EXPECT_EQ(written(dev), little_endian_image());
  Bytes buf(CONFIG_SIZE);
  EXPECT_EQ(capture([&] { EXPECT_EQ(config_save_image(buf.data(), buf.size()), -1); }), "No configuration loaded !\n");

  // A failed read refuses too, as does a failed open.
  set_fault(dev, "mtd5", "read");
  EXPECT_EQ(capture([] { EXPECT_EQ(config_init(), -1); }), "Read configuration fail [5], len=-1\n");
  set_fault(dev, "mtd5", "read", 0);
  EXPECT_EQ(write_out(&rc), "No configuration loaded !\n");
  // config_format and config_load_image make an image to write.
  set_fault(dev, "mtd5", "missing");
  capture([] { EXPECT_EQ(config_init(), -1); });
  set_fault(dev, "mtd5", "missing", 0);
  EXPECT_EQ(write_out(&rc), "No configuration loaded !\n");
  ASSERT_EQ(config_format(1), 0);
  EXPECT_EQ(write_out(&rc), "");
  EXPECT_EQ(rc, 0);
  capture([] { EXPECT_EQ(config_init(), 0); });
  EXPECT_EQ(config_check(), CONFIG_CHECK_OK);
  set_fault(dev, "mtd5", "missing");
  capture([] { config_init(); });
  set_fault(dev, "mtd5", "missing", 0);
  ASSERT_EQ(config_load_image(img.data(), img.size()), 0);
  EXPECT_EQ(write_out(&rc), "");
  EXPECT_EQ(written(dev), img);
}

TEST(flashvars_store, check_names_what_is_wrong) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool reseal;
    int want;
  };
  const Case cases[] = {
      {"valid", [](Bytes&) {}, false, CONFIG_CHECK_OK},
      {"little-endian valid", [](Bytes& b) { b = little_endian_image(); }, false, CONFIG_CHECK_OK},
      {"erased", [](Bytes& b) { b.assign(CONFIG_SIZE, 0xFF); }, false, CONFIG_CHECK_ERASED},
      {"all zero", [](Bytes& b) { b.assign(CONFIG_SIZE, 0); }, false, CONFIG_CHECK_NO_MAGIC},
      {"no magic", [](Bytes& b) { b[4] = 0x0C; }, true, CONFIG_CHECK_NO_MAGIC},
      {"length", [](Bytes& b) { put_be32(b, 0, 8191); }, true, CONFIG_CHECK_BAD_LENGTH},
      {"length in the other order", [](Bytes& b) { put_le32(b, 0, CONFIG_SIZE); }, true, CONFIG_CHECK_BAD_LENGTH},
      {"trailer", [](Bytes& b) { put_be32(b, CONFIG_TRAILER_OFFSET, 0xDEADBEEF); }, true, CONFIG_CHECK_BAD_TRAILER},
      {"checksum", [](Bytes& b) { b[CONFIG_CRC_OFFSET + 3] ^= 1; }, false, CONFIG_CHECK_BAD_CHECKSUM},
      {"an object byte", [](Bytes& b) { b[20] ^= 1; }, false, CONFIG_CHECK_BAD_CHECKSUM},
      {"checksum in the other order", [](Bytes& b) { put_le32(b, CONFIG_CRC_OFFSET, get_be32(b, CONFIG_CRC_OFFSET)); },
       false, CONFIG_CHECK_BAD_CHECKSUM},
  };
  const std::set<int> codes = {CONFIG_CHECK_ERASED, CONFIG_CHECK_NO_MAGIC, CONFIG_CHECK_BAD_LENGTH,
                               CONFIG_CHECK_BAD_TRAILER, CONFIG_CHECK_BAD_CHECKSUM};
  EXPECT_EQ(codes.size(), 5u);
  for (int c : codes) EXPECT_LT(c, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = typical_image().sealed();
    c.damage(img);
    if (c.reseal) put_be32(img, CONFIG_CRC_OFFSET, oracle_crc(img.data(), CONFIG_CRC_OFFSET));
    ASSERT_EQ(config_load_image(img.data(), img.size()), 0);
    EXPECT_EQ(config_check(), c.want);
    EXPECT_EQ(memory(), img) << "checking changes nothing";
  }
}

TEST(flashvars_store, format_makes_an_empty_valid_image) {
  for (int big : {1, 0, 7}) {
    SCOPED_TRACE(big);
    memset(flashvars::config, 0x5A, CONFIG_SIZE);
    ASSERT_EQ(config_format(big), 0);
    const Bytes m = memory();
    auto word = [&](size_t at) { return big ? get_be32(m, at) : get_le32(m, at); };
    EXPECT_EQ(word(0), CONFIG_SIZE);
    EXPECT_EQ(word(4), 0x0BADFACEu);
    EXPECT_EQ(word(CONFIG_TRAILER_OFFSET), 0xDEADDEADu);
    EXPECT_EQ(word(CONFIG_CRC_OFFSET), oracle_crc(m.data(), CONFIG_CRC_OFFSET));
    EXPECT_TRUE(std::all_of(m.begin() + 8, m.begin() + CONFIG_TRAILER_OFFSET, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(config_check(), CONFIG_CHECK_OK);
    EXPECT_EQ(config_big_endian(), big ? 1 : 0);
    EXPECT_EQ(capture([] { config_dumpall(); }), "");
    // Usable at once: an add lands at offset 8.
    ASSERT_EQ(config_add("ip", CONFIG_WORD_5, "\x0a\x00\x00\x01"), 0);
    EXPECT_EQ(flashvars::config[8], CONFIG_WORD_5);
  }
}

TEST(flashvars_store, image_buffers_load_and_hand_back) {
  const Bytes img = typical_image().sealed();
  Bytes dump = img;
  dump.resize(3 * CONFIG_SIZE, 0x77);  // a partition dump: the image is its start
  ASSERT_EQ(config_load_image(dump.data(), dump.size()), 0);
  EXPECT_EQ(memory(), img);

  // Refusals change nothing.
  ASSERT_EQ(config_format(0), 0);
  const Bytes before = memory();
  EXPECT_EQ(config_load_image(nullptr, CONFIG_SIZE), -1);
  EXPECT_EQ(config_load_image(img.data(), CONFIG_SIZE - 1), -1);
  EXPECT_EQ(memory(), before);
  Bytes out(CONFIG_SIZE + 4, 0xEE);
  EXPECT_EQ(config_save_image(nullptr, CONFIG_SIZE), -1);
  EXPECT_EQ(config_save_image(out.data(), CONFIG_SIZE - 1), -1);
  EXPECT_EQ(out, Bytes(CONFIG_SIZE + 4, 0xEE));

  // Handed back with a fresh checksum in the image's order, nothing past the image written.
  ASSERT_EQ(config_load_image(img.data(), img.size()), 0);
  ASSERT_EQ(config_set("hostname", "buffered"), 0);
  ASSERT_EQ(config_save_image(out.data(), out.size()), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + CONFIG_SIZE), memory());
  EXPECT_EQ(get_be32(out, CONFIG_CRC_OFFSET), oracle_crc(out.data(), CONFIG_CRC_OFFSET));
  EXPECT_EQ(Bytes(out.begin() + CONFIG_SIZE, out.end()), Bytes(4, 0xEE));
  ASSERT_EQ(config_load_image(little_endian_image().data(), CONFIG_SIZE), 0);
  ASSERT_EQ(config_save_image(out.data(), out.size()), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + CONFIG_SIZE), little_endian_image());
}

TEST(flashvars_store, u32_calls_convert_words_only) {
  ASSERT_EQ(config_load_image(typical_image().sealed().data(), CONFIG_SIZE), 0);
  uint32_t v = 0xAAAAAAAAu;
  ASSERT_EQ(config_get_u32("boot_script_timeout", &v), 0);
  EXPECT_EQ(v, 3u);
  ASSERT_EQ(config_get_u32("bootp_my_ip", &v), 0);
  EXPECT_EQ(v, 0x7F007FFEu);
  ASSERT_EQ(config_set_u32("bootp_my_ip", 0x7F000001u), 0);
  Bytes raw(4);
  ASSERT_EQ(config_get("bootp_my_ip", raw.data()), 0);
  EXPECT_EQ(raw, (Bytes{127, 0, 0, 1}));

  const Bytes before = memory();
  v = 0xAAAAAAAAu;
  for (const char* name : {"hostname", "boot_script_data", "enet0_esa", "net_device", "nosuch", "boot"}) {
    EXPECT_EQ(config_get_u32(name, &v), -1) << name;
    EXPECT_EQ(config_set_u32(name, 1), -1) << name;
  }
  EXPECT_EQ(v, 0xAAAAAAAAu) << "written on failure";
  EXPECT_EQ(config_get_u32(nullptr, &v), -1);
  EXPECT_EQ(config_get_u32("bootp", nullptr), -1);
  EXPECT_EQ(config_set_u32(nullptr, 1), -1);
  EXPECT_EQ(memory(), before);
}

TEST(flashvars_store, names_and_enable_keys) {
  const Image typical = typical_image();
  ASSERT_EQ(config_load_image(typical.sealed().data(), CONFIG_SIZE), 0);
  const char* names[] = {"boot_script", "boot_script_data", "boot_script_timeout", "bootp",   "bootp_my_ip",
                         "enet0_esa",   "console_baud_rate", "hostname",           "net_device"};
  char buf[CONFIG_NAME_MAX + 2];
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(config_name(i, buf, sizeof buf), 0) << i;
    EXPECT_STREQ(buf, names[i]);
  }
  EXPECT_EQ(config_name(9, buf, sizeof buf), -1);
  EXPECT_EQ(config_name(-1, buf, sizeof buf), -1);
  EXPECT_EQ(config_name(0, nullptr, 10), -1);
  EXPECT_EQ(config_name(0, buf, 11), -1);  // "boot_script" and its NUL need 12
  EXPECT_EQ(config_name(0, buf, 12), 0);

  int sense = 9;
  ASSERT_EQ(config_enable("boot_script_data", buf, sizeof buf, &sense), 0);
  EXPECT_STREQ(buf, "boot_script");
  EXPECT_EQ(sense, 1);
  ASSERT_EQ(config_enable("bootp_my_ip", buf, sizeof buf, &sense), 0);
  EXPECT_STREQ(buf, "bootp");
  EXPECT_EQ(sense, 0);
  ASSERT_EQ(config_enable("hostname", buf, sizeof buf, &sense), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(config_enable("nosuch", buf, sizeof buf, &sense), -1);
  EXPECT_EQ(config_enable("hostname", nullptr, 1, &sense), -1);
  EXPECT_EQ(config_enable("hostname", buf, sizeof buf, nullptr), -1);

  // An object added with an enable key is laid out as the bootloader lays it out.
  Image want = typical;
  want.add(CONFIG_WORD_2, "retries", be32(5), "boot_script", 1);
  ASSERT_EQ(config_add_enabled("retries", CONFIG_WORD_2, be32(5).data(), "boot_script", 1), 0);
  const Bytes m = memory();
  EXPECT_EQ(Bytes(m.begin(), m.begin() + CONFIG_TRAILER_OFFSET),
            Bytes(want.bytes.begin(), want.bytes.begin() + CONFIG_TRAILER_OFFSET));
  uint32_t v = 0;
  ASSERT_EQ(config_get_u32("retries", &v), 0);
  EXPECT_EQ(v, 5u);
  ASSERT_EQ(config_add_enabled("plain", CONFIG_TEXT_3, "x", "", 1), 0);  // an empty key: none
  ASSERT_EQ(config_enable("plain", buf, sizeof buf, &sense), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(sense, 0);
  const Bytes before = memory();
  EXPECT_EQ(config_add_enabled("long", CONFIG_WORD_1, be32(0).data(), std::string(255, 'k').c_str(), 1), -1);
  EXPECT_EQ(config_add_enabled("retries", CONFIG_WORD_1, be32(0).data(), "bootp", 1), -1);
  EXPECT_EQ(memory(), before);
}

// Reads and writes that the driver ends short are carried on to the whole
// image: one load and one write, each in several pieces.
TEST(flashvars_store, short_reads_and_writes_are_carried_on) {
  struct Case {
    const char* fault;
    int32_t bytes;
    size_t pieces;
  };
  const Case cases[] = {{"short-read", 4096, 2}, {"short-read", 1000, 9}, {"short-write", 4096, 2},
                        {"short-write", 8000, 2}, {"short-write", 512, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.bytes));
    SimDevice dev;
    const Bytes img = typical_image().sealed();
    ASSERT_EQ(load(dev, img), 0);
    ASSERT_EQ(config_set("hostname", "pieces"), 0);
    set_fault(dev, "mtd5", c.fault, c.bytes);
    int rc = -1;
    if (std::string(c.fault) == "short-read") {
      const size_t reads = dev.events(EventKind::mtd_read).size();
      EXPECT_EQ(capture([&] { rc = config_init(); }), "");
      EXPECT_EQ(memory(), img);
      EXPECT_EQ(dev.events(EventKind::mtd_read).size() - reads, c.pieces);
    } else {
      const size_t erases = dev.events(EventKind::mtd_erase).size(), writes = dev.events(EventKind::mtd_write).size();
      EXPECT_EQ(write_out(&rc), "");
      EXPECT_EQ(dev.events(EventKind::mtd_erase).size() - erases, 1u);
      EXPECT_EQ(dev.events(EventKind::mtd_write).size() - writes, c.pieces);
      clear_faults(dev, "mtd5");
      EXPECT_EQ(written(dev), memory());
      EXPECT_EQ(config_type("hostname"), CONFIG_TEXT_3);
    }
    EXPECT_EQ(rc, 0);
  }
}

// A program's handler takes the messages, with errno as the failure left
// it, and standard output stays empty; NULL puts them back on stdout.
TEST(flashvars_store, a_message_handler_takes_the_messages) {
  static std::vector<std::pair<std::string, int>> said;
  said.clear();
  SimDevice dev;
  ASSERT_EQ(load(dev, typical_image().sealed()), 0);
  config_set_message_handler([](const char* m) { said.emplace_back(m, errno); });
  set_fault(dev, "mtd5", "missing");
  EXPECT_EQ(capture([] { EXPECT_EQ(config_init(), -1); }), "");
  set_fault(dev, "mtd5", "missing", 0);
  set_fault(dev, "mtd5", "erase");
  ASSERT_EQ(config_format(1), 0);
  EXPECT_EQ(capture([] { EXPECT_EQ(config_write(), -1); }), "");
  config_set_message_handler(nullptr);
  EXPECT_EQ(capture([] { EXPECT_EQ(config_write(), -1); }), "Erase block fail !\n");
  const std::vector<std::pair<std::string, int>> want = {{"Open node [/dev/mtd5] fail [2] !", ENOENT},
                                                         {"Erase block fail !", EIO}};
  EXPECT_EQ(said, want);
}

// A shorter value leaves nothing of the longer one behind its NUL.
TEST(flashvars_store, a_string_slot_is_zero_behind_the_new_value) {
  SimDevice dev;
  ASSERT_EQ(load(dev, typical_image().sealed()), 0);
  ASSERT_EQ(config_set("boot_script_data", std::string(511, 'p').c_str()), 0);
  ASSERT_EQ(config_set("boot_script_data", "x"), 0);
  ASSERT_EQ(config_set("hostname", ""), 0);
  ASSERT_EQ(config_write(), 0);
  const Bytes flash = written(dev);
  for (const char* secret : {"pp", "fieldkit-01"})
    EXPECT_EQ(std::search(flash.begin(), flash.end(), secret, secret + strlen(secret)), flash.end()) << secret;
}
