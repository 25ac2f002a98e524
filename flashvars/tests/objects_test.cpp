// The objects inside the image: walk, read, change, add, remove and dump, on
// images laid out as the bootloader lays them out, their edge cases, and
// damaged images.
#include <gtest/gtest.h>

#include <climits>

#include "helpers.h"
#include "image_internal.h"

using devsim::testkit::SimDevice;
using namespace fvtest;

namespace {

// Returns a copy, so a snapshot taken before a call stays as it was and can be compared with the
// image after it.
Bytes memory() { return Bytes(flashvars::config, flashvars::config + CONFIG_SIZE); }

std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// The value line of a 4-byte value of a big-endian image, on any host.
std::string word_line(uint32_t value) { return "CONFIG_OBJECT_VALUE(dp):" + hex(value) + "\n"; }

// Builds the lines expected for one record. The key length counts the NUL. enkey_at is the offset
// in the image where the enable key starts or would start, that is record offset + 4 header bytes
// + key length, and it is printed even if there is no enable key. value_line is empty for a type
// without a slot.
std::string dump_entry(int type, const std::string& key, int sense, int enkeylen, size_t enkey_at,
                       const std::string& value_line) {
  return "----CONFIG_OBJECT_TYPE(dp):" + std::to_string(type) + "\nCONFIG_OBJECT_KEYLEN(dp):" +
         std::to_string(key.size() + 1) + "\nCONFIG_OBJECT_ENABLE_SENSE(dp):" + std::to_string(sense) +
         "\nCONFIG_OBJECT_ENABLE_KEYLEN(dp):" + std::to_string(enkeylen) + "\nCONFIG_OBJECT_KEY(dp):" + key +
         "\nCONFIG_OBJECT_ENABLE_KEY(dp):" + std::to_string(enkey_at) + "\n" + value_line;
}

std::string dump() { return capture([] { config_dumpall(); }); }

// The 0xEE fill makes a missing terminator show, since the string would then run on into those
// bytes. 512 bytes hold the largest slot, that of type 4.
std::string get_string(const char* name) {
  Bytes buf(512, 0xEE);
  if (config_get(name, buf.data()) != 0) return "<missing>";
  return reinterpret_cast<const char*>(buf.data());
}

// n must be at least what config_get() copies for the type: 4 for a word, 6 for type 6 although
// its slot is 8. A failed call gives an empty vector, which cannot equal a value that has bytes.
Bytes get_raw(const char* name, size_t n) {
  Bytes buf(n);
  if (config_get(name, buf.data()) != 0) return {};
  return buf;
}

// Fills [from, to) with records of type 9 (no slot) and empty keys.
void pad(Bytes& b, size_t from, size_t to) {
  // The range must be at least 5 bytes long, enough for 4 header bytes and a key of just its NUL.
  while (from < to) {
    // 514 is the longest record without a slot: 4 header bytes and two key fields of at most 255
    // bytes, as their lengths are single bytes.
    size_t chunk = std::min<size_t>(514, to - from);
    // A rest of 1 to 4 bytes could not hold a record, so 5 more are left for it. With 516 to fill,
    // 514 would leave 2; the chunk becomes 509 and the last one 7.
    if (to - from - chunk > 0 && to - from - chunk < 5) chunk -= 5;
    const size_t fields = chunk - 4;
    b[from] = 9;
    // The key field takes up to 255 bytes and the enable key field the rest: a chunk of 509 has
    // 505 to share, so 255 and 250.
    b[from + 1] = static_cast<uint8_t>(std::min<size_t>(255, fields));
    b[from + 3] = static_cast<uint8_t>(fields - b[from + 1]);
    std::fill(b.begin() + static_cast<long>(from) + 4, b.begin() + static_cast<long>(from + chunk), 0);
    from += chunk;
  }
}

// Loads an image whose object area is empty (headers only).
void load_empty(SimDevice& dev) { ASSERT_EQ(load(dev, Image().sealed()), 0); }

}  // namespace

// The walk needs the slot size to find the next record, so types outside 1 to 7, negative ones
// included, must give 0 and not a stray size.
TEST(flashvars_objects, slot_sizes) {
  const std::pair<int, int> cases[] = {{1, 4},  {2, 4}, {3, 128}, {4, 512}, {5, 4},      {6, 8},
                                       {7, 128}, {0, 0}, {8, 0},   {-1, 0}, {255, 0}, {INT_MIN, 0}};
  for (auto [type, size] : cases) EXPECT_EQ(config_length(type), size) << type;
}

// The image a unit ships with, as the bootloader laid it out: every object
// read back, printed, changed, added to, removed from and written back.
TEST(flashvars_objects, typical_image_round_trip) {
  SimDevice dev;
  const Image img = typical_image();
  ASSERT_EQ(load(dev, img.sealed()), 0);

  EXPECT_EQ(config_type("boot_script"), CONFIG_WORD_1);
  EXPECT_EQ(config_type("boot_script_data"), CONFIG_LONG_TEXT_4);
  EXPECT_EQ(config_type("bootp_my_ip"), CONFIG_WORD_5);
  EXPECT_EQ(config_type("enet0_esa"), CONFIG_SIX_BYTES_6);
  EXPECT_EQ(config_type("net_device"), CONFIG_TEXT_7);
  // Values come back in the image's own byte order, most significant byte first, with no
  // conversion to the host's.
  EXPECT_EQ(get_raw("console_baud_rate", 4), be32(115200));
  EXPECT_EQ(get_raw("bootp_my_ip", 4), (Bytes{127, 0, 127, 254}));
  EXPECT_EQ(get_raw("enet0_esa", 6), (Bytes{0x00, 0x90, 0xe8, 0x12, 0x34, 0x56}));
  EXPECT_EQ(get_string("hostname"), "fieldkit-01");
  EXPECT_EQ(get_string("net_device"), "eth0");

  const auto& at = img.offsets;
  const std::string script = "fis load -b 0x1000000 zImage\nexec -c \"console=ttyS0\"\n";
  EXPECT_EQ(dump(),
            dump_entry(1, "boot_script", 0, 0, at[0] + 4 + 12, word_line(1)) +
                dump_entry(4, "boot_script_data", 1, 12, at[1] + 4 + 17, "CONFIG_OBJECT_VALUE(dp):" + script + "\n") +
                dump_entry(2, "boot_script_timeout", 1, 12, at[2] + 4 + 20, word_line(3)) +
                dump_entry(1, "bootp", 0, 0, at[3] + 4 + 6, word_line(0)) +
                dump_entry(5, "bootp_my_ip", 0, 6, at[4] + 4 + 12, word_line(0x7F007FFE)) +
                dump_entry(6, "enet0_esa", 0, 0, at[5] + 4 + 10, "CONFIG_OBJECT_VALUE(dp):00:90:e8:12:34:56\n") +
                dump_entry(2, "console_baud_rate", 0, 0, at[6] + 4 + 18, word_line(115200)) +
                dump_entry(3, "hostname", 0, 0, at[7] + 4 + 9, "CONFIG_OBJECT_VALUE(dp):fieldkit-01\n") +
                dump_entry(7, "net_device", 0, 0, at[8] + 4 + 11, "CONFIG_OBJECT_VALUE(dp):eth0\n"));

  // Change, remove and add, then write: the flash must hold exactly the
  // image the bootloader would have laid out with those settings.
  ASSERT_EQ(config_set("console_baud_rate", be32(38400).data()), 0);
  ASSERT_EQ(config_set("bootp_my_ip", Bytes({10, 1, 2, 3}).data()), 0);
  ASSERT_EQ(config_set("hostname", "unit-7"), 0);
  // Only this record goes: bootp_my_ip keeps "bootp" as its enable key, as the expected image
  // below shows.
  ASSERT_EQ(config_remove("bootp"), 0);
  // Additions go behind the last record in the order of the calls, without an enable key.
  ASSERT_EQ(config_add("dns_domain", CONFIG_TEXT_3, "plant.example"), 0);
  ASSERT_EQ(config_add("gdb_port", CONFIG_WORD_2, be32(9000).data()), 0);
  ASSERT_EQ(config_write(), 0);

  Image want;
  // Nothing of the old string survives behind the new one's NUL.
  const Bytes host = text("unit-7");
  want.add(CONFIG_WORD_1, "boot_script", be32(1))
      .add(CONFIG_LONG_TEXT_4, "boot_script_data", text(script), "boot_script", 1)
      .add(CONFIG_WORD_2, "boot_script_timeout", be32(3), "boot_script", 1)
      .add(CONFIG_WORD_5, "bootp_my_ip", {10, 1, 2, 3}, "bootp", 0)
      .add(CONFIG_SIX_BYTES_6, "enet0_esa", {0x00, 0x90, 0xe8, 0x12, 0x34, 0x56})
      .add(CONFIG_WORD_2, "console_baud_rate", be32(38400))
      .add(CONFIG_TEXT_3, "hostname", host)
      .add(CONFIG_TEXT_7, "net_device", text("eth0"))
      .add(CONFIG_TEXT_3, "dns_domain", text("plant.example"))
      .add(CONFIG_WORD_2, "gdb_port", be32(9000));
  const Bytes out = written(dev);
  EXPECT_EQ(out, want.sealed());
  EXPECT_EQ(get_be32(out, CONFIG_CRC_OFFSET), oracle_crc(out.data(), CONFIG_CRC_OFFSET));
  EXPECT_EQ(get_string("hostname"), "unit-7");
}

TEST(flashvars_objects, empty_list) {
  SimDevice dev;
  load_empty(dev);
  Bytes buf(512);
  // A type byte of 0 ends the list, and here it stands where the first record would be, so the
  // lookups fail and the dump is empty.
  EXPECT_EQ(config_type("a"), -1);
  EXPECT_EQ(config_get("a", buf.data()), -1);
  EXPECT_EQ(config_set("a", buf.data()), -1);
  EXPECT_EQ(config_remove("a"), -1);
  EXPECT_EQ(dump(), "");
  ASSERT_EQ(config_add("ip", CONFIG_WORD_1, be32(7).data()), 0);
  // A 2-character name: key length 3, an 11-byte record from offset 8.
  const Bytes m = memory();
  EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 19), (Bytes{1, 3, 0, 0, 'i', 'p', 0, 0, 0, 0, 7}));
  ASSERT_EQ(config_add("x", CONFIG_WORD_1, be32(8).data()), 0);
  // The next record follows at 8 + 11 = 19 with no padding, so words in the image can stand at odd
  // offsets.
  EXPECT_EQ(memory()[19], CONFIG_WORD_1);
}

// Calls that are refused return -1 and leave the image as it was.
TEST(flashvars_objects, refusals) {
  SimDevice dev;
  ASSERT_EQ(load(dev, typical_image().sealed()), 0);
  const Bytes before = memory();
  Bytes buf(512);
  // These are the longest lengths that fit and one more. A string needs room for its NUL, so 127
  // fits a slot of 128; a name's length with its NUL must fit one byte, so 254 + 1 = 255 is the
  // limit.
  const std::string n254(254, 'n'), n255(255, 'n'), s127(127, 's'), s128(128, 's'), s511(511, 'l'),
      s512(512, 'l');
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"type null", [] { return config_type(nullptr); }},
      {"get null name", [&] { return config_get(nullptr, buf.data()); }},
      {"get null buffer", [] { return config_get("hostname", nullptr); }},
      {"set null name", [&] { return config_set(nullptr, buf.data()); }},
      {"set null value", [] { return config_set("hostname", nullptr); }},
      {"set missing", [&] { return config_set("nosuch", buf.data()); }},
      {"set 128 chars in type 3", [&] { return config_set("hostname", s128.c_str()); }},
      {"set 128 chars in type 7", [&] { return config_set("net_device", s128.c_str()); }},
      {"set 512 chars in type 4", [&] { return config_set("boot_script_data", s512.c_str()); }},
      {"add null name", [&] { return config_add(nullptr, 1, buf.data()); }},
      {"add null value", [] { return config_add("new", 1, nullptr); }},
      {"add type 0", [&] { return config_add("new", 0, buf.data()); }},
      {"add type 8", [&] { return config_add("new", 8, buf.data()); }},
      {"add type -1", [&] { return config_add("new", -1, buf.data()); }},
      {"add existing, same type", [&] { return config_add("hostname", CONFIG_TEXT_3, "x"); }},
      {"add existing, other type", [&] { return config_add("hostname", CONFIG_WORD_1, buf.data()); }},
      {"add 255-char name", [&] { return config_add(n255.c_str(), CONFIG_WORD_1, buf.data()); }},
      {"add 128 chars as type 3", [&] { return config_add("new", CONFIG_TEXT_3, s128.c_str()); }},
      {"add 512 chars as type 4", [&] { return config_add("new", CONFIG_LONG_TEXT_4, s512.c_str()); }},
      {"remove null", [] { return config_remove(nullptr); }},
      {"remove missing", [] { return config_remove("nosuch"); }},
      {"remove by prefix", [] { return config_remove("boot"); }},
      {"remove case differs", [] { return config_remove("HOSTNAME"); }},
  };
  // All cases share one image, so ASSERT stops at the first change to it: later cases would
  // otherwise start from a different state. The capture checks that a refusal prints nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(capture([&] { EXPECT_EQ(c.call(), -1) << c.what; }), "") << c.what;
    ASSERT_EQ(memory(), before) << c.what;
  }
  // The limits themselves fit.
  EXPECT_EQ(config_set("hostname", s127.c_str()), 0);
  EXPECT_EQ(get_string("hostname"), s127);
  EXPECT_EQ(config_set("boot_script_data", s511.c_str()), 0);
  EXPECT_EQ(get_string("boot_script_data"), s511);
  EXPECT_EQ(config_add(n254.c_str(), CONFIG_TEXT_7, s127.c_str()), 0);
  EXPECT_EQ(get_string(n254.c_str()), s127);
}

TEST(flashvars_objects, names_match_exactly) {
  SimDevice dev;
  load_empty(dev);
  Bytes buf(4);
  // With "ab" alone in the list, "a" is a prefix of a stored name and "abc" runs past it; neither
  // may match.
  ASSERT_EQ(config_add("ab", CONFIG_WORD_1, be32(1).data()), 0);
  EXPECT_EQ(config_type("a"), -1);
  EXPECT_EQ(config_get("a", buf.data()), -1);
  EXPECT_EQ(config_set("a", buf.data()), -1);
  EXPECT_EQ(config_remove("a"), -1);
  EXPECT_EQ(config_type("abc"), -1);
  ASSERT_EQ(config_add("a", CONFIG_WORD_2, be32(2).data()), 0);
  ASSERT_EQ(config_remove("a"), 0);
  EXPECT_EQ(config_type("ab"), CONFIG_WORD_1);
  EXPECT_EQ(get_raw("ab", 4), be32(1));
}

TEST(flashvars_objects, remove_from_the_middle) {
  SimDevice dev;
  ASSERT_EQ(load(dev, typical_image().sealed()), 0);
  const Image img = typical_image();
  ASSERT_EQ(config_remove("bootp_my_ip"), 0);
  EXPECT_EQ(config_type("bootp_my_ip"), -1);
  EXPECT_EQ(get_raw("enet0_esa", 6), (Bytes{0x00, 0x90, 0xe8, 0x12, 0x34, 0x56}));
  EXPECT_EQ(get_raw("console_baud_rate", 4), be32(115200));
  EXPECT_EQ(get_string("net_device"), "eth0");
  // The record's 4 header bytes, "bootp_my_ip" and "bootp" with their NULs, and its 4-byte value:
  // 26 bytes.
  const size_t removed = 4 + 12 + 6 + 4;
  const size_t end = img.at - removed;
  const Bytes m = memory();
  // The bytes freed at the end must be cleared, or what is left there of the moved records could
  // be taken for further ones.
  EXPECT_TRUE(std::all_of(m.begin() + static_cast<long>(end), m.begin() + CONFIG_TRAILER_OFFSET,
                          [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(config_add("z", CONFIG_WORD_1, be32(5).data()), 0);
  EXPECT_EQ(memory()[end], CONFIG_WORD_1);
  EXPECT_EQ(memory()[end + 4], 'z');
}

// A record may end exactly at 8184; then the area is full.
TEST(flashvars_objects, fills_the_area_exactly) {
  SimDevice dev;
  load_empty(dev);
  // 15 type-4 records of 4 + 4 + 512 = 520 bytes take 7800 bytes, up to 7808;
  // a type-3 record with a name of n characters then needs 4 + n + 1 + 128.
  // append, not "s" + ...: GCC 12 at -O3 takes that for an overlapping copy.
  for (int i = 0; i < 15; ++i)
    ASSERT_EQ(config_add(std::string("s").append(std::to_string(i + 10)).c_str(), 4, "x"), 0);
  // 133 is what the record needs besides its name: 4 header bytes, the NUL and the 128-byte slot.
  // That leaves 8184 - 7808 - 133 = 243 characters.
  const std::string last(CONFIG_TRAILER_OFFSET - 7808 - 133, 'k');
  const std::string too_long(last.size() + 1, 'm');
  EXPECT_EQ(config_add(too_long.c_str(), CONFIG_TEXT_3, "end"), -1);  // one byte past 8184
  ASSERT_EQ(config_add(last.c_str(), CONFIG_TEXT_3, "end"), 0);
  EXPECT_EQ(get_string(last.c_str()), "end");
  EXPECT_EQ(config_add("a", CONFIG_WORD_1, be32(0).data()), -1);
  EXPECT_EQ(config_type("s24"), CONFIG_LONG_TEXT_4);
  EXPECT_EQ(get_be32(memory(), CONFIG_TRAILER_OFFSET), kKey2);
  // Removing the first moves the last forward and frees 520 bytes.
  ASSERT_EQ(config_remove("s10"), 0);
  EXPECT_EQ(get_string(last.c_str()), "end");
  EXPECT_EQ(config_add("a", CONFIG_WORD_1, be32(0).data()), 0);
}

TEST(flashvars_objects, six_byte_values) {
  SimDevice dev;
  Image img;
  img.add(CONFIG_SIX_BYTES_6, "esa", {1, 2, 3, 4, 5, 6, 0xA7, 0xA8});
  ASSERT_EQ(load(dev, img.sealed()), 0);
  Bytes buf(8, 0xEE);
  ASSERT_EQ(config_get("esa", buf.data()), 0);
  // Only the 6 value bytes of the 8-byte slot are copied out, so the rest of the caller's buffer
  // keeps its fill.
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));
  const Bytes v = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(config_set("esa", v.data()), 0);
  const size_t slot = 8 + 4 + 4;
  const Bytes m = memory();
  // config_set() leaves the two spare bytes of the slot as they were loaded, while config_add()
  // below clears them. The slot is at 16: the objects start at 8, then come 4 header bytes and
  // "esa" with its NUL.
  EXPECT_EQ(Bytes(m.begin() + slot, m.begin() + slot + 8), (Bytes{9, 8, 7, 6, 5, 4, 0xA7, 0xA8}));
  ASSERT_EQ(config_add("esa2", CONFIG_SIX_BYTES_6, v.data()), 0);
  const Bytes m2 = memory();
  const size_t slot2 = slot + 8 + 4 + 5;
  EXPECT_EQ(Bytes(m2.begin() + slot2, m2.begin() + slot2 + 8), (Bytes{9, 8, 7, 6, 5, 4, 0, 0}));
}

TEST(flashvars_objects, unknown_type_is_carried_without_value) {
  SimDevice dev;
  Image img;
  img.add(CONFIG_WORD_1, "before", be32(1));
  img.bytes[img.at] = 9;  // type 9: no slot
  img.bytes[img.at + 1] = 5;
  img.bytes[img.at + 2] = 2;
  memcpy(&img.bytes[img.at + 4], "nine", 5);
  const size_t nine_at = img.at;
  img.at += 4 + 5;
  img.add(CONFIG_WORD_1, "after", be32(2));
  ASSERT_EQ(load(dev, img.sealed()), 0);
  Bytes buf(8, 0xEE);
  EXPECT_EQ(config_type("nine"), 9);
  // With no slot there is nothing to copy: config_get() and config_set() both report success, the
  // first without touching the buffer and the second without changing the image. A result of 0
  // alone therefore does not mean that a value was delivered.
  EXPECT_EQ(config_get("nine", buf.data()), 0);
  EXPECT_EQ(buf, Bytes(8, 0xEE));
  const Bytes before = memory();
  EXPECT_EQ(config_set("nine", buf.data()), 0);
  EXPECT_EQ(memory(), before);
  // The walk can reach this record only by stepping over the unknown one by its fields alone, 4 +
  // 5 bytes with a slot of 0.
  EXPECT_EQ(get_raw("after", 4), be32(2));
  EXPECT_EQ(dump(), dump_entry(1, "before", 0, 0, 8 + 4 + 7, word_line(1)) +
                        dump_entry(9, "nine", 2, 0, nine_at + 4 + 5, "") +
                        dump_entry(1, "after", 0, 0, nine_at + 9 + 4 + 6, word_line(2)));
}

// Damaged images: no call reads or writes outside the image (the asan build
// checks that), and each call does what flashvars.h says.
TEST(flashvars_damaged, images) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"last record reaches past the object area",
       [](Image& img) {
         img.add(CONFIG_WORD_1, "ok", be32(1));
         pad(img.bytes, img.at, CONFIG_TRAILER_OFFSET - 20);
         Bytes& b = img.bytes;
         const size_t at = CONFIG_TRAILER_OFFSET - 20;
         // The header and key fit before 8184, but the slot does not: 8164 + 4 + 4 + 512 = 8684.
         b[at] = CONFIG_LONG_TEXT_4;
         b[at + 1] = 4;
         memcpy(&b[at + 4], "big", 4);
       },
       [] {
         EXPECT_EQ(config_type("ok"), CONFIG_WORD_1);
         EXPECT_EQ(config_type("big"), -1);
         // This record would need 4 + 5 + 4 = 13 bytes and 20 lie before the trailer, but the
         // damaged record stands there and is not overwritten.
         EXPECT_EQ(config_add("more", CONFIG_WORD_1, be32(0).data()), -1);
         const std::string d = dump();
         EXPECT_EQ(d.find("big"), std::string::npos);
         EXPECT_EQ(config_remove("ok"), 0);
         EXPECT_EQ(config_type("big"), -1);
       }},
      {"key without its NUL",
       [](Image& img) {
         img.add(CONFIG_WORD_1, "abc", be32(1));
         img.bytes[8 + 4 + 3] = 'd';  // "abcd" fills the 4-byte key field
       },
       [] {
         EXPECT_EQ(config_type("abc"), -1);
         // A name matches only with its NUL inside the key field, so this record is found under
         // neither name, and adding "abcd" below is not refused as a duplicate.
         EXPECT_EQ(config_type("abcd"), -1);
         EXPECT_NE(dump().find("CONFIG_OBJECT_KEY(dp):abcd\nCONFIG_OBJECT_ENABLE_KEY"), std::string::npos);
         EXPECT_EQ(config_add("abcd", CONFIG_WORD_1, be32(2).data()), 0);
         EXPECT_EQ(get_raw("abcd", 4), be32(2));
       }},
      {"key length 0",
       [](Image& img) {
         img.add(CONFIG_WORD_1, "x", be32(1));
         img.bytes[9] = 0;  // the value now starts where the key was
         // With no key the record is 4 + 0 + 4 = 8 bytes long and ends at 16, two bytes earlier
         // than it was written.
         img.at = 8 + 4 + 4;
         img.add(CONFIG_WORD_1, "y", be32(2));
       },
       [] {
         // The empty name does not match a key field of length 0; it does match one that holds
         // just a NUL, as the pad records in the last case show.
         EXPECT_EQ(config_type(""), -1);
         EXPECT_EQ(config_type("x"), -1);
         EXPECT_EQ(get_raw("y", 4), be32(2));
       }},
      {"string without its NUL",
       [](Image& img) { img.add(CONFIG_TEXT_3, "s", Bytes(128, 'q')); },
       [] {
         // config_get() keeps within the 128 bytes of the slot and gives up the last character for
         // a NUL, while the dump prints all 128.
         EXPECT_EQ(get_string("s"), std::string(127, 'q'));
         EXPECT_NE(dump().find("CONFIG_OBJECT_VALUE(dp):" + std::string(128, 'q') + "\n"), std::string::npos);
       }},
      {"free part not zero",
       [](Image& img) {
         img.add(CONFIG_WORD_1, "a", be32(1));
         // Byte 18, right behind record "a", stays 0 and ends the list; the junk starts at 19,
         // inside the header of the record added next.
         std::fill(img.bytes.begin() + static_cast<long>(img.at) + 1, img.bytes.begin() + 4000, 0x77);
       },
       [] {
         ASSERT_EQ(config_add("b", CONFIG_TEXT_3, "hi"), 0);
         EXPECT_EQ(config_type("b"), CONFIG_TEXT_3);
         EXPECT_EQ(get_string("b"), "hi");
         const std::string d = dump();
         EXPECT_NE(d.find("CONFIG_OBJECT_KEY(dp):b\nCONFIG_OBJECT_ENABLE_KEY(dp):24\nCONFIG_OBJECT_VALUE(dp):hi\n"),
                   std::string::npos);
         // Sense and enable key length must be written afresh: 0x77 left in the length would give
         // the record an enable key of 119 bytes.
         EXPECT_NE(d.find("CONFIG_OBJECT_ENABLE_SENSE(dp):0\nCONFIG_OBJECT_ENABLE_KEYLEN(dp):0\nCONFIG_OBJECT_KEY(dp):b"),
                   std::string::npos);
         EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 14);  // two records, nothing behind them
         const Bytes m = memory();
         // Record "b" at 18: its slot from 24 holds "hi" and zeros, the byte behind it ends the list.
         EXPECT_EQ(Bytes(m.begin() + 24, m.begin() + 24 + 128), [] { Bytes v(128, 0); v[0] = 'h'; v[1] = 'i'; return v; }());
         // config_add() has to clear this byte, or the junk in it would be read as the type of
         // another record.
         EXPECT_EQ(m[24 + 128], 0);
         EXPECT_EQ(m[24 + 129], 0x77);
       }},
      {"record whose fields run past the image",
       [](Image& img) {
         pad(img.bytes, CONFIG_OBJECTS_OFFSET, CONFIG_TRAILER_OFFSET - 1);
         Bytes& b = img.bytes;
         // The other header bytes fall on key 2, 0xDEADDEAD, so both key lengths read as 0xDE =
         // 222 and the record would end at 8183 + 4 + 222 + 222 + 512 = 9143.
         b[CONFIG_TRAILER_OFFSET - 1] = CONFIG_LONG_TEXT_4;  // its header alone reaches 8187
       },
       [] {
         EXPECT_EQ(config_type("nothing"), -1);
         Bytes buf(512);
         EXPECT_EQ(config_get("", buf.data()), 0);  // the pad records have empty keys
         EXPECT_EQ(config_add("n", CONFIG_WORD_1, be32(1).data()), -1);
         // Takes out the first pad record of 514 bytes, so the 10 bytes that "n" needs are there
         // afterwards.
         EXPECT_EQ(config_remove(""), 0);
         EXPECT_EQ(config_add("n", CONFIG_WORD_1, be32(1).data()), 0);
         dump();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimDevice dev;
    Image img;
    c.damage(img);
    ASSERT_EQ(load(dev, img.sealed()), 0);
    c.check();
    // Whatever a case does, the words around the object area must stay as loaded; an edit that
    // shifts or clears too much would run into key 2.
    EXPECT_EQ(get_be32(memory(), 0), uint32_t{CONFIG_SIZE});
    EXPECT_EQ(get_be32(memory(), 4), kKey1);
    EXPECT_EQ(get_be32(memory(), CONFIG_TRAILER_OFFSET), kKey2);
  }
}
