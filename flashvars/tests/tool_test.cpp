// The flashvars tool as a process: on image files and on the simulated
// partition, every command, every type, bad values and failures.
// 64-bit file offsets and inode numbers on 32-bit targets too (readdir, stat).
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "helpers.h"
#include "program.h"
#include "tool_run.h"

using devsim::EventKind;
using devsim::kMtdEraseSize;
using devsim::testkit::mtd_contents;
using devsim::testkit::mtd_create;
using ProcessOptions = devsim::testkit::ProgramOptions;
using ProcessRun = devsim::testkit::Program::Result;
using devsim::testkit::run_program;
using devsim::testkit::clear_faults;
using devsim::testkit::set_fault;
using devsim::testkit::SimDevice;
using namespace fvtest;

namespace {

// Runs the tool once as a child process and returns its exit status, stdout and stderr. The
// arguments are taken by value because the program's path is put in front of them. Without --image
// in the arguments the tool works on the simulated partition.
ProcessRun fv(std::vector<std::string> args, const ProcessOptions& options = {}) {
  const char* tool = getenv("FLASHVARS_TOOL");
  EXPECT_NE(tool, nullptr) << "run through ctest";
  // EXPECT_NE records a failure but does not stop the call, so a null pointer has to be replaced
  // here: building a std::string from it would be undefined.
  args.insert(args.begin(), tool ? tool : "flashvars");
  return run_program(args, options);
}


// True when the first newline is also the last character. "ab\n" passes, since find gives 2 and
// the size less one is 2; "a\nb\n" fails with 1 against 3, and empty text fails before back() is
// called.
bool one_line(const std::string& s) { return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1; }

// The size is tested first, so a short file never reaches the reads behind it. The stored checksum
// is read as big-endian, so this does not suit little-endian images. Bytes after the image are
// ignored, which lets it check a whole partition dump too.
bool sealed_ok(const Bytes& img) {
  return img.size() >= CONFIG_SIZE && get_be32(img, CONFIG_CRC_OFFSET) == oracle_crc(img.data(), CONFIG_CRC_OFFSET);
}

// A device and an image file in its directory.
struct Files {
  // Must stay the first member: members are initialised in the order they are declared, and the
  // paths below are built from dev.dir().
  SimDevice dev;
  std::string image = dev.dir() + "/config.img";
  std::string backups = dev.dir() + "/backups";
  explicit Files(const Bytes& content = typical_image().sealed()) { put_file(image, content); }
};

// What list prints for typical_image(), in the order of the records. Newlines inside a script
// appear as a backslash and an n, so each object keeps to one line. A condition follows the type,
// with ! where the object counts when the flag is false.
const char kTypicalList[] =
    "boot_script (bool) = true\n"
    "boot_script_data (script, if boot_script) = fis load -b 0x1000000 zImage\\nexec -c \"console=ttyS0\"\\n\n"
    "boot_script_timeout (int, if boot_script) = 3\n"
    "bootp (bool) = false\n"
    "bootp_my_ip (ip, if !bootp) = 127.0.127.254\n"
    "enet0_esa (esa) = 00:90:e8:12:34:56\n"
    "console_baud_rate (int) = 115200\n"
    "hostname (string) = fieldkit-01\n"
    "net_device (netport) = eth0\n";

}  // namespace

// Compares the whole output rather than single lines, so order, spacing and conditions are covered
// as well as the values.
TEST(flashvars_tool, list_decodes_every_type) {
  Files f;
  const ProcessRun r = fv({"--image", f.image, "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kTypicalList);
  EXPECT_EQ(r.err, "");
}

// Unlike list, get prints a script with its real newlines and then adds one of its own. That is
// why the expected boot_script_data ends in two.
TEST(flashvars_tool, get_prints_the_bare_value) {
  Files f;
  const std::pair<const char*, const char*> cases[] = {
      {"boot_script", "true\n"},
      {"boot_script_data", "fis load -b 0x1000000 zImage\nexec -c \"console=ttyS0\"\n\n"},
      {"boot_script_timeout", "3\n"},
      {"bootp", "false\n"},
      {"bootp_my_ip", "127.0.127.254\n"},
      {"enet0_esa", "00:90:e8:12:34:56\n"},
      {"console_baud_rate", "115200\n"},
      {"hostname", "fieldkit-01\n"},
      {"net_device", "eth0\n"},
  };
  for (auto& [name, want] : cases) {
    // Here --image follows the command and its operand, while most calls in these tests put it
    // first; the tool has to accept both.
    const ProcessRun r = fv({"get", name, "--image", f.image});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, want) << name;
  }
}

// Each type's value parsed, stored in the image's order and read back; the
// file is rewritten whole with a valid checksum and nothing else changed.
TEST(flashvars_tool, set_parses_by_type_and_rewrites_the_file) {
  // The value as typed and the value as shown are kept apart because get prints a normal form:
  // 0x2580 comes back as 9600 and 02:AB as 02:ab.
  struct Case {
    const char* name;
    const char* value;
    const char* shown;
    Bytes raw;  // the slot's first bytes afterwards
  };
  // Edge cases of the parser: -7 is stored as two's complement, 0xFFFFFFF9; 010 means ten, not
  // octal eight; -2147483648 is the lowest 32-bit value. An empty string is a valid hostname, and
  // net_device takes an address with a port as well as an interface name.
  const Case cases[] = {
      {"boot_script", "false", "false", be32(0)},
      {"bootp", "1", "true", be32(1)},
      {"boot_script_timeout", "-7", "-7", be32(0xFFFFFFF9u)},
      {"console_baud_rate", "0x2580", "9600", be32(9600)},
      {"console_baud_rate", "010", "10", be32(10)},
      {"console_baud_rate", "-2147483648", "-2147483648", be32(0x80000000u)},
      {"bootp_my_ip", "127.0.0.7", "127.0.0.7", {127, 0, 0, 7}},
      {"enet0_esa", "02:AB:cd:00:ff:10", "02:ab:cd:00:ff:10", {0x02, 0xab, 0xcd, 0x00, 0xff, 0x10}},
      {"hostname", "unit-7", "unit-7", text("unit-7")},
      {"net_device", "127.0.0.1:9000", "127.0.0.1:9000", text("127.0.0.1:9000")},
      {"boot_script_data", "fis load linux\nexec\n", "fis load linux\nexec\n", text("fis load linux\nexec\n")},
      {"hostname", "", "", text("")},
  };
  // Stays unchanged through the loop as the reference for offsets and old bytes. Each case gets a
  // new Files, so no case sees the result of another.
  Image base = typical_image();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Files f;
    ProcessRun r = fv({"--image", f.image, "set", c.name, c.value});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const Bytes after = file_bytes(f.image);
    ASSERT_EQ(after.size(), CONFIG_SIZE);
    EXPECT_TRUE(sealed_ok(after));
    // Where the value lies: find it through the library on the old image.
    ASSERT_EQ(config_load_image(base.sealed().data(), CONFIG_SIZE), 0);
    // Zero stands for not found. No value can start there, as the image begins with its length and
    // magic words.
    size_t at = 0;
    for (size_t k = 0; k < base.offsets.size(); ++k) {
      const size_t off = base.offsets[k];
      // A record is a four-byte header, the name with its NUL, the name of the enable key if there
      // is one, then the value. Header bytes 1 and 3 hold the two name lengths. For enet0_esa,
      // with a ten-byte name and no enable key, the value starts at off + 14.
      if (strcmp(reinterpret_cast<const char*>(&base.bytes[off + 4]), c.name) == 0)
        at = off + 4 + base.bytes[off + 1] + base.bytes[off + 3];
    }
    ASSERT_NE(at, 0u);
    EXPECT_EQ(Bytes(after.begin() + static_cast<long>(at), after.begin() + static_cast<long>(at + c.raw.size())), c.raw);
    // Builds the wanted file from the old image by replacing just the value's bytes. For types
    // other than the two strings the whole file is compared with it, so a stray change anywhere
    // else shows up.
    Bytes expect = base.sealed();
    std::copy(c.raw.begin(), c.raw.end(), expect.begin() + static_cast<long>(at));
    if (config_type(c.name) == CONFIG_TEXT_3 || config_type(c.name) == CONFIG_LONG_TEXT_4) {
      // the rest of the old string stays behind the new NUL, as config_set leaves it
    } else {
      // Has to follow the copy above, because the checksum covers the bytes just replaced.
      put_be32(expect, CONFIG_CRC_OFFSET, oracle_crc(expect.data(), CONFIG_CRC_OFFSET));
      EXPECT_EQ(after, expect);
    }
    r = fv({"--image", f.image, "get", c.name});
    EXPECT_EQ(r.out, std::string(c.shown) + "\n");
    EXPECT_EQ(names_in(f.dev.dir()).size(), 2u) << "a temporary file left behind";  // state + image
  }
}

// A value of - makes set read it from stdin. One trailing newline is dropped before storing and
// get adds one when printing, so text that ends in a newline comes back just as it was sent.
TEST(flashvars_tool, set_from_stdin) {
  Files f;
  ProcessRun r = fv({"--image", f.image, "set", "boot_script_data", "-"}, {.input = "fis load x\nexec\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = fv({"--image", f.image, "get", "boot_script_data"});
  EXPECT_EQ(r.out, "fis load x\nexec\n");  // one trailing newline taken off
  // The newline must be gone before the number is parsed, since trailing characters make an int
  // invalid, as 12x shows in the next test.
  r = fv({"--image", f.image, "set", "console_baud_rate", "-"}, {.input = "57600\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fv({"--image", f.image, "get", "console_baud_rate"}).out, "57600\n");
  // The length limit holds for stdin as well: 600 characters are more than the 127 a string can
  // take.
  r = fv({"--image", f.image, "set", "hostname", "-"}, {.input = std::string(600, 'x')});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(one_line(r.err)) << r.err;
}

// A value that does not fit its type exits with 2 and a single line on stderr. The integer cases
// sit just outside the range: 4294967296 is 2 to the power 32, and -2147483649 is one below the
// lowest int. A nullptr stands for a string that is too long, made in the loop.
TEST(flashvars_tool, bad_values_are_refused_and_change_nothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"boot_script", "yes"},        {"boot_script", "2"},           {"boot_script", ""},
      {"console_baud_rate", "12x"}, {"console_baud_rate", " 5"}, {"console_baud_rate", "+-5"}, {"console_baud_rate", "0x"},  {"console_baud_rate", "4294967296"}, {"console_baud_rate", "-2147483649"},
      {"bootp_my_ip", "127.0.0"},    {"bootp_my_ip", "127.0.0.256"},  {"bootp_my_ip", "host"},
      {"enet0_esa", "00:90:e8:12:34"}, {"enet0_esa", "00:90:e8:12:34:5g"}, {"enet0_esa", "0:90:e8:12:34:56:"},
      {"hostname", nullptr},         {"boot_script_data", nullptr},
  };
  Files f;
  const Bytes before = file_bytes(f.image);
  for (auto& [name, value] : cases) {
    // One character too many for each slot: 128 for a string and 512 for a script. With the
    // closing NUL, 127 and 511 are the most that fit, as the end of the test confirms.
    const std::string v = value ? value : std::string(strcmp(name, "hostname") == 0 ? 128 : 512, 'a');
    const ProcessRun r = fv({"--image", f.image, "set", name, v});
    EXPECT_EQ(r.status, 2) << name << " " << v;
    // rfind with position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind("flashvars: bad value for ", 0), 0u) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // One comparison after the loop is enough: all cases share the file, so a change made by any of
  // them would still be there.
  EXPECT_EQ(file_bytes(f.image), before);
  // The longest strings that fit.
  EXPECT_EQ(fv({"--image", f.image, "set", "hostname", std::string(127, 'h')}).status, 0);
  EXPECT_EQ(fv({"--image", f.image, "set", "boot_script_data", std::string(511, 's')}).status, 0);
}

// A name the image does not hold exits with 1, not with the 2 used for bad values. "host" is in
// the list because it is the beginning of hostname: names must match whole.
TEST(flashvars_tool, a_missing_object) {
  Files f;
  const Bytes before = file_bytes(f.image);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"get", "nosuch"}, {"set", "nosuch", "1"}, {"remove", "nosuch"}, {"get", "host"}}) {
    std::vector<std::string> a = {"--image", f.image};
    a.insert(a.end(), args.begin(), args.end());
    const ProcessRun r = fv(a);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "flashvars: no such object: " + args[1] + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(file_bytes(f.image), before);
}

TEST(flashvars_tool, add_every_type_and_remove) {
  Files f;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The order matters: flag has to exist before count and addr can name it as their enable key.
  // The script case gives its type as the number 4, which the tool takes in place of the word.
  const Case cases[] = {
      {{"flag", "bool", "true"}, "flag (bool) = true"},
      {{"count", "int", "-12", "--enable", "flag"}, "count (int, if flag) = -12"},
      {{"name", "string", "hello world"}, "name (string) = hello world"},
      {{"script", "4", "a\nb"}, "script (script) = a\\nb"},
      {{"addr", "ip", "127.16.0.1", "--enable", "!flag"}, "addr (ip, if !flag) = 127.16.0.1"},
      {{"mac", "esa", "00:11:22:33:44:55"}, "mac (esa) = 00:11:22:33:44:55"},
      {{"port", "netport", "127.1.1.1:9000"}, "port (netport) = 127.1.1.1:9000"},
  };
  // New objects are listed after the existing ones in the order they were added, so the expected
  // text simply grows by a line per case.
  std::string want = kTypicalList;
  for (const Case& c : cases) {
    std::vector<std::string> a = {"--image", f.image, "add"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    const ProcessRun r = fv(a);
    ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    want += c.line + "\n";
  }
  EXPECT_EQ(fv({"--image", f.image, "list"}).out, want);
  EXPECT_TRUE(sealed_ok(file_bytes(f.image)));

  // Refusals: an existing name, an unknown type, a bad value, an enable key that is no bool.
  const Bytes before = file_bytes(f.image);
  // The statuses tell two kinds of refusal apart: 1 when the request clashes with what the image
  // holds, 2 when an argument is wrong in itself.
  EXPECT_EQ(fv({"--image", f.image, "add", "flag", "int", "1"}).status, 1);
  EXPECT_EQ(fv({"--image", f.image, "add", "x", "float", "1"}).status, 2);
  EXPECT_EQ(fv({"--image", f.image, "add", "x", "8", "1"}).status, 2);
  EXPECT_EQ(fv({"--image", f.image, "add", "x", "ip", "127.1.2"}).status, 2);
  EXPECT_EQ(fv({"--image", f.image, "add", "x", "int", "1", "--enable", "count"}).status, 1);
  // A record keeps its name length in one byte. 255 characters and the NUL make 256, which that
  // byte cannot hold.
  EXPECT_EQ(fv({"--image", f.image, "add", std::string(255, 'n'), "int", "1"}).status, 2);
  EXPECT_EQ(file_bytes(f.image), before);

  // flag goes first, while count and addr still name it as their enable key. Removal does not look
  // for such uses and must succeed all the same.
  for (const Case& c : cases) ASSERT_EQ(fv({"--image", f.image, "remove", c.args[0]}).status, 0) << c.args[0];
  EXPECT_EQ(fv({"--image", f.image, "list"}).out, kTypicalList);
  // Equal to the byte, so remove has to close the gap and leave no trace of the old records in the
  // space it frees.
  EXPECT_EQ(file_bytes(f.image), typical_image().sealed());
}

TEST(flashvars_tool, an_image_without_room_refuses_an_add) {
  // Fills the image with script records, whose 512-byte slots use the space up fastest. The later
  // ones are named after their own offset, which keeps the names distinct.
  Image img;
  img.add(CONFIG_LONG_TEXT_4, std::string(200, 'k'), text("x"));
  while (img.at + 4 + 201 + 512 <= CONFIG_TRAILER_OFFSET) img.add(CONFIG_LONG_TEXT_4, std::to_string(img.at), text("y"));
  Files f(img.sealed());
  // The filling stops when fewer than 4 + 201 + 512 = 717 bytes are left. This record needs 4 +
  // 251 + 512 = 767, so it cannot fit wherever the filling ended.
  const ProcessRun r = fv({"--image", f.image, "add", std::string(250, 'z'), "script", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "flashvars: no room for " + std::string(250, 'z') + " in the image\n");
  EXPECT_EQ(file_bytes(f.image), img.sealed());
}

TEST(flashvars_tool, dump_prints_the_library_dump) {
  Files f;
  // Loads the same image into the library inside the test process, so that config_dumpall() below
  // prints what the tool is expected to print in its own process.
  ASSERT_EQ(config_load_image(typical_image().sealed().data(), CONFIG_SIZE), 0);
  const std::string want = capture([] { config_dumpall(); });
  const ProcessRun r = fv({"--image", f.image, "dump"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_NE(want.find("CONFIG_OBJECT_VALUE(dp):1c200\n"), std::string::npos);  // 115200, read big-endian
}

TEST(flashvars_tool, check_and_invalid_images) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* verdict;
  };
  // Each case breaks one thing. Byte 5 lies in the magic word at offsets 4 to 7, and the length
  // word at offset 0 gets 4096 in place of 8192.
  const Case cases[] = {
      {"valid", [](Bytes&) {}, "valid (big-endian)\n"},
      {"erased", [](Bytes& b) { b.assign(CONFIG_SIZE, 0xFF); }, "invalid: erased flash (all 0xFF)\n"},
      {"no magic", [](Bytes& b) { b[5] ^= 1; }, "invalid: no magic\n"},
      {"length", [](Bytes& b) { put_be32(b, 0, 4096); }, "invalid: bad length\n"},
      {"trailer", [](Bytes& b) { b[CONFIG_TRAILER_OFFSET] = 0; }, "invalid: bad trailer\n"},
      {"checksum", [](Bytes& b) { b[100] ^= 0x40; }, "invalid: bad checksum\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = typical_image().sealed();
    c.damage(img);
    // The checksum is renewed after the damage so that the damaged field is the one fault left to
    // report. The checksum case needs it stale, and writing one into the erased image would end
    // its being all 0xFF.
    if (std::string(c.name) != "checksum" && std::string(c.name) != "erased")
      put_be32(img, CONFIG_CRC_OFFSET, oracle_crc(img.data(), CONFIG_CRC_OFFSET));
    Files f(img);
    ProcessRun r = fv({"--image", f.image, "check"});
    EXPECT_EQ(r.out, c.verdict);
    const bool valid = std::string(c.name) == "valid";
    EXPECT_EQ(r.status, valid ? 0 : 1);
    if (valid) continue;
    // Reads say it is invalid (1); a change of an image that is not erased
    // has no safe copy (3, naming --force); erased flash holds nothing to change.
    const bool erased = std::string(c.name) == "erased";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"get", "hostname"}, {"set", "hostname", "x"}, {"remove", "bootp"}, {"add", "n", "int", "1"}}) {
      std::vector<std::string> a = {"--image", f.image};
      a.insert(a.end(), args.begin(), args.end());
      r = fv(a);
      const bool change = args[0] == "set" || args[0] == "remove" || args[0] == "add";
      // Read commands exit with 1 on any of these images. Changes exit with 3, except on erased
      // flash, where they exit with 1 and the message does not offer --force.
      EXPECT_EQ(r.status, change && !erased ? 3 : 1) << args[0];
      EXPECT_TRUE(one_line(r.err)) << r.err;
      EXPECT_NE(r.err.find("invalid image"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("--force") != std::string::npos, change && !erased) << r.err;
    }
    // Checked after all five commands, so neither a read nor a refused change may have altered the
    // damaged image.
    EXPECT_EQ(file_bytes(f.image), img);
  }
  // Too short for an image.
  Files f(Bytes(100, 0));
  // A file that opens but is too short counts as an invalid image, status 1. The missing file
  // below cannot be read at all and gives 3.
  const ProcessRun r = fv({"--image", f.image, "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "flashvars: " + f.image + ": not an image: 100 bytes, an image has 8192\n");
  // Missing.
  const ProcessRun m = fv({"--image", f.dev.dir() + "/none.img", "list"});
  EXPECT_EQ(m.status, 3);
  EXPECT_TRUE(one_line(m.err)) << m.err;
}

// A failed write leaves the file as it was, and no temporary file behind.
TEST(flashvars_tool, a_failed_write_leaves_the_file_untouched) {
  Files f;
  const Bytes before = file_bytes(f.image);
  const auto entries = names_in(f.dev.dir());
  // The limit of 4096 bytes is half an image, so writing the 8192 bytes fails partway. An update
  // made directly in the old file would leave it damaged.
  const ProcessRun r = fv({"--image", f.image, "set", "hostname", "new-name"}, {.input = "", .file_size_limit = 4096});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("cannot write " + f.image), std::string::npos) << r.err;
  EXPECT_EQ(file_bytes(f.image), before);
  // Compared with the listing taken before the run, so a temporary file under any name would show.
  EXPECT_EQ(names_in(f.dev.dir()), entries);
}

// New images in both orders; words read right whatever the host's order.
TEST(flashvars_tool, new_in_both_orders) {
  for (const char* order : {"be", "le"}) {
    SCOPED_TRACE(order);
    SimDevice dev;
    const std::string img = dev.dir() + "/fresh.img";
    ProcessRun r = fv({"--image", img, "new", "--order", order});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes b = file_bytes(img);
    ASSERT_EQ(b.size(), CONFIG_SIZE);
    const bool be = std::string(order) == "be";
    // Puts the word together from single bytes in the order under test, so the host's own order
    // plays no part. The bytes are widened to uint32_t first, as shifting a promoted int by 24
    // could run into the sign bit.
    auto word = [&](size_t at) {
      return be ? get_be32(b, at) : uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
    };
    EXPECT_EQ(word(0), CONFIG_SIZE);
    EXPECT_EQ(word(4), CONFIG_MAGIC);
    EXPECT_EQ(word(CONFIG_TRAILER_OFFSET), CONFIG_TRAILER_MAGIC);
    EXPECT_EQ(word(CONFIG_CRC_OFFSET), oracle_crc(b.data(), CONFIG_CRC_OFFSET));
    EXPECT_EQ(fv({"--image", img, "check"}).out, be ? "valid (big-endian)\n" : "valid (little-endian)\n");
    EXPECT_EQ(fv({"--image", img, "list"}).out, "");
    ASSERT_EQ(fv({"--image", img, "add", "baud", "int", "115200"}).status, 0);
    const Bytes a = file_bytes(img);
    // The value of the first record: 8 bytes of length and magic, a 4-byte record header and
    // "baud" with its NUL, so it fills offsets 17 to 20. 115200 is 0x0001C200, which gives the two
    // byte orders expected below.
    const Bytes slot(a.begin() + 8 + 4 + 5, a.begin() + 8 + 4 + 5 + 4);
    EXPECT_EQ(slot, be ? (Bytes{0x00, 0x01, 0xC2, 0x00}) : (Bytes{0x00, 0xC2, 0x01, 0x00}));
    EXPECT_EQ(fv({"--image", img, "get", "baud"}).out, "115200\n");
    EXPECT_EQ(fv({"--image", img, "check"}).status, 0);
  }
  SimDevice dev;
  EXPECT_EQ(fv({"--image", dev.dir() + "/x.img", "new", "--order", "middle"}).status, 2);
}

// A whole partition dump: the image at its start changes, the rest stays.
TEST(flashvars_tool, a_partition_dump_keeps_its_tail) {
  // The filler 0xA5 differs from erased flash and from zeros, so a tail that was cleared or erased
  // would not pass for an untouched one.
  Bytes dump = typical_image().sealed();
  dump.resize(kMtdEraseSize, 0xA5);
  Files f(dump);
  ASSERT_EQ(fv({"--image", f.image, "set", "hostname", "dumped"}).status, 0);
  const Bytes after = file_bytes(f.image);
  ASSERT_EQ(after.size(), dump.size());
  EXPECT_TRUE(std::equal(after.begin() + CONFIG_SIZE, after.end(), dump.begin() + CONFIG_SIZE));
  EXPECT_TRUE(sealed_ok(after));
  EXPECT_EQ(fv({"--image", f.image, "get", "hostname"}).out, "dumped\n");
}

// A backup is a plain copy of the image, and restoring it must undo a later change to the byte.
TEST(flashvars_tool, backup_and_restore_files) {
  Files f;
  const std::string saved = f.dev.dir() + "/saved.img";
  ASSERT_EQ(fv({"--image", f.image, "backup", saved}).status, 0);
  EXPECT_EQ(file_bytes(saved), typical_image().sealed());
  ASSERT_EQ(fv({"--image", f.image, "set", "hostname", "other"}).status, 0);
  ASSERT_EQ(fv({"--image", f.image, "restore", saved}).status, 0);
  EXPECT_EQ(file_bytes(f.image), typical_image().sealed());
  // An invalid file is refused before anything changes.
  Bytes bad = typical_image().sealed();
  // Flips one bit without renewing the checksum, which is what makes the saved file invalid.
  bad[200] ^= 1;
  put_file(saved, bad);
  // Makes the target differ from the saved file, so a restore that went ahead in spite of the bad
  // checksum would be noticed.
  ASSERT_EQ(fv({"--image", f.image, "set", "hostname", "other"}).status, 0);
  const Bytes before = file_bytes(f.image);
  const ProcessRun r = fv({"--image", f.image, "restore", saved});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "flashvars: " + saved + ": invalid image: bad checksum; nothing restored\n");
  EXPECT_EQ(file_bytes(f.image), before);
  // Nor is an invalid image backed up.
  put_file(f.image, bad);
  const std::string other = f.dev.dir() + "/other.img";
  EXPECT_EQ(fv({"--image", f.image, "backup", other}).status, 1);
  EXPECT_EQ(file_bytes(other), Bytes{});
}

// Mistakes in the command line exit with 2 and point to --help. Among them are an option without
// its value and options given to a command that does not take them, such as --order with list.
TEST(flashvars_tool, usage_errors) {
  Files f;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"list", "extra"},
      {"get"},
      {"set", "hostname"},
      {"add", "a", "int"},
      {"--bogus", "list"},
      {"--image"},
      {"list", "--order", "be"},
      {"set", "hostname", "x", "--enable", "flag"},
  };
  // A valid image is named in front of each case, so the refusal must come from the arguments and
  // not from a missing partition.
  for (const auto& args : cases) {
    std::vector<std::string> a = {"--image", f.image};
    a.insert(a.end(), args.begin(), args.end());
    const ProcessRun r = fv(a);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE(r.err.find("Try 'flashvars --help'."), std::string::npos) << r.err;
  }
  const ProcessRun h = fv({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Usage: flashvars", 0), 0u);
  EXPECT_EQ(h.err, "");
}

// ---- on the simulated partition ------------------------------------------

TEST(flashvars_tool, device_set_backs_up_then_writes_through_the_library) {
  SimDevice dev;
  const Bytes old = typical_image().sealed();
  mtd_create(dev, kMtdEraseSize, old);
  const std::string backups = dev.dir() + "/backups/deep";
  ProcessRun r = fv({"--backup-dir", backups, "set", "hostname", "on-device"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // One change costs one unlock, one erase and one write. More events would mean extra wear or a
  // retry that was not called for.
  EXPECT_EQ(dev.events(EventKind::mtd_unlock).size(), 1u);
  EXPECT_EQ(dev.events(EventKind::mtd_erase).size(), 1u);
  EXPECT_EQ(dev.events(EventKind::mtd_write).size(), 1u);
  // Kept for later: this is the state the second backup has to hold.
  const Bytes flash = mtd_contents(dev, 0, CONFIG_SIZE);
  EXPECT_TRUE(sealed_ok(flash));
  EXPECT_EQ(fv({"get", "hostname"}).out, "on-device\n");

  // The backup holds the image as it was before the change.
  auto names = names_in(backups);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("flashvars-", 0), 0u);
  EXPECT_EQ(file_bytes(backups + "/" + names[0]), old);

  // A second change, a second backup; restore without a file takes the latest.
  ASSERT_EQ(fv({"--backup-dir", backups, "set", "hostname", "second"}).status, 0);
  names = names_in(backups);
  ASSERT_EQ(names.size(), 2u);
  // Relies on the newer backup coming second in the listing.
  EXPECT_EQ(file_bytes(backups + "/" + names[1]), flash);
  // The restore also saves the image it replaces, the one with "second". It must choose its source
  // among the older backups: taking that new one would leave the hostname as it was.
  ASSERT_EQ(fv({"--backup-dir", backups, "restore"}).status, 0) << r.err;
  EXPECT_EQ(fv({"get", "hostname"}).out, "on-device\n");
  EXPECT_EQ(names_in(backups).size(), 3u);  // the restore saved what it replaced

  // --no-backup saves nothing.
  ASSERT_EQ(fv({"--backup-dir", backups, "--no-backup", "set", "hostname", "third"}).status, 0);
  EXPECT_EQ(names_in(backups).size(), 3u);
}

TEST(flashvars_tool, device_every_command) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  // The option and its value joined by = in one argument, where the test above passes them as two.
  const std::string bdir = "--backup-dir=" + dev.dir() + "/b";
  EXPECT_EQ(fv({"list"}).out, kTypicalList);
  EXPECT_EQ(fv({"check"}).out, "valid (big-endian)\n");
  EXPECT_EQ(fv({"dump"}).out.rfind("----CONFIG_OBJECT_TYPE(dp):1\n", 0), 0u);
  ASSERT_EQ(fv({bdir, "add", "extra", "ip", "127.1.2.4"}).status, 0);
  EXPECT_EQ(fv({"get", "extra"}).out, "127.1.2.4\n");
  ASSERT_EQ(fv({bdir, "remove", "extra"}).status, 0);
  // Adding and then removing an object brings the partition back to its first content, as it does
  // for an image file.
  EXPECT_EQ(mtd_contents(dev, 0, CONFIG_SIZE), typical_image().sealed());
  const std::string saved = dev.dir() + "/saved.img";
  // Has to be taken before new replaces the configuration, as the restores below depend on it.
  ASSERT_EQ(fv({"backup", saved}).status, 0);
  EXPECT_EQ(file_bytes(saved), typical_image().sealed());
  ASSERT_EQ(fv({bdir, "new", "--order", "le"}).status, 0);
  EXPECT_EQ(fv({"check"}).out, "valid (little-endian)\n");
  EXPECT_EQ(fv({"list"}).out, "");
  // A big-endian image onto the little-endian one only when forced.
  EXPECT_EQ(fv({bdir, "restore", saved}).status, 1);
  EXPECT_EQ(fv({"check"}).out, "valid (little-endian)\n");
  // --force overrides the difference in byte order, and the big-endian image then replaces the
  // other one whole.
  ASSERT_EQ(fv({bdir, "--force", "restore", saved}).status, 0);
  EXPECT_EQ(fv({"list"}).out, kTypicalList);
}

// Erased flash: nothing to list, a clear verdict, and new makes it usable.
TEST(flashvars_tool, device_erased_flash) {
  SimDevice dev;
  // Created without content, the partition reads as erased flash, all 0xFF.
  mtd_create(dev);
  ProcessRun r = fv({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "flashvars: /dev/mtd5: invalid image: erased flash (all 0xFF); see 'flashvars restore FILE' for a saved "
            "image, 'flashvars new' for an empty one\n");
  EXPECT_EQ(fv({"check"}).out, "invalid: erased flash (all 0xFF)\n");
  const std::string bdir = dev.dir() + "/b";
  // new needs no --force here, because erased flash holds no values that could be lost.
  ASSERT_EQ(fv({"--backup-dir", bdir, "new"}).status, 0);
  EXPECT_TRUE(names_in(bdir).empty()) << "erased flash is nothing to back up";
  ASSERT_EQ(fv({"--backup-dir", bdir, "add", "ip", "ip", "127.0.2.1"}).status, 0);
  EXPECT_EQ(fv({"list"}).out, "ip (ip) = 127.0.2.1\n");
  // By now the partition holds a valid, empty image, so this add does have something to save.
  EXPECT_EQ(names_in(bdir).size(), 1u);
}

TEST(flashvars_tool, device_failures_exit_3_with_the_library_message) {
  SimDevice dev;
  ProcessRun r = fv({"list"});  // no partition at all
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flashvars: cannot open /dev/mtd5: No such file or directory\n");

  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  set_fault(dev, "mtd5", "erase");
  // --no-backup keeps the backup step out of this run, so the failure reported is that of the
  // erase.
  r = fv({"--no-backup", "set", "hostname", "x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flashvars: cannot erase /dev/mtd5: Input/output error; the partition is unchanged\n");

  // A backup that cannot be made stops the change before the flash is touched.
  set_fault(dev, "mtd5", "erase", 0);
  // A regular file where the backup path needs a directory, so "plain/sub" cannot be created
  // beneath it.
  const std::string file = dev.dir() + "/plain";
  put_file(file, {1});
  // Counted just before the run, so that the earlier attempt with the erase fault does not affect
  // the comparison.
  const uint64_t erases = dev.events(EventKind::mtd_erase).size();
  r = fv({"--backup-dir", file + "/sub", "set", "hostname", "x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_EQ(dev.events(EventKind::mtd_erase).size(), erases);
  EXPECT_EQ(mtd_contents(dev, 0, CONFIG_SIZE), typical_image().sealed());
}

// Flash without lock support: the tool's change goes through.
TEST(flashvars_tool, device_without_lock_support) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  set_fault(dev, "mtd5", "unlock-unsupported");
  // An unlock the flash does not support must not count as a failure, or no change could be made
  // on such a device.
  const ProcessRun r = fv({"--no-backup", "set", "bootp", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fv({"get", "bootp"}).out, "true\n");
}

// A fresh configuration from devsim, erase blocks of every size the
// simulator offers: the tool's changes land and read back.
TEST(flashvars_tool, device_fresh_configuration_and_erase_sizes) {
  for (const char* size : {"65536", "131072", "262144"}) {
    SCOPED_TRACE(size);
    // A new device for each size, so the event count below starts from nothing.
    SimDevice dev;
    const auto made = devsim::testkit::run_tool(std::string("mtd create --config --erase-size ") + size);
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(fv({"check"}).out, "valid (big-endian)\n");
    EXPECT_EQ(fv({"list"}).out, "");
    const std::string bdir = "--backup-dir=" + dev.dir() + "/b";
    ASSERT_EQ(fv({bdir, "add", "console_baud_rate", "int", "115200"}).status, 0);
    ASSERT_EQ(fv({bdir, "add", "hostname", "string", "fresh"}).status, 0);
    EXPECT_EQ(fv({"list"}).out, "console_baud_rate (int) = 115200\nhostname (string) = fresh\n");
    const auto erases = dev.events(EventKind::mtd_erase);
    // Two changes, two erases: each add rewrites the configuration once, whatever the block size.
    ASSERT_EQ(erases.size(), 2u);
    EXPECT_EQ(erases[0].b, std::stol(size));
  }
}

// A write the flash damages every time: the library's verdict on stderr,
// exit 3; the backup made before it puts the configuration back.
TEST(flashvars_tool, device_damaged_write_then_restore) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  const std::string bdir = dev.dir() + "/b";
  set_fault(dev, "mtd5", "write-damage", 100);
  ProcessRun r = fv({"--backup-dir", bdir, "set", "hostname", "x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> backups = names_in(bdir);
  // The backup is made before the flash is touched, so it exists even though the write failed, and
  // the error message can give its path.
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = bdir + "/" + backups[0];
  EXPECT_EQ(r.err, "flashvars: cannot write /dev/mtd5: what was written read back different, twice; the partition "
                   "may now be erased or half written: flashvars --force restore " + backup + " brings it back\n");
  r = fv({"--backup-dir", bdir, "check"});
  // The damage starts after the length and magic words in the first eight bytes, so those still
  // pass and the trailer is the first check to fail.
  EXPECT_EQ(r.out, "invalid: bad trailer\n");  // zeros from offset 100 on
  EXPECT_EQ(r.err, "flashvars: the latest backup brings it back: flashvars --force restore " + backup + "\n");
  // With the fault still set, the restore below would have its own write damaged too.
  clear_faults(dev, "mtd5");
  // Not without --force: what is there now may still hold values.
  EXPECT_EQ(fv({"--backup-dir", bdir, "restore"}).status, 3);
  r = fv({"--backup-dir", bdir, "--force", "restore"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mtd_contents(dev, 0, CONFIG_SIZE), typical_image().sealed());
  EXPECT_EQ(names_in(bdir).size(), 1u) << "the damaged image is no backup";
}

// A record of a type the store does not know is listed without a value and
// cannot be read or set; the others around it can.
TEST(flashvars_tool, an_unknown_type) {
  // Builds the odd record by hand between two ordinary ones, to show that the tool finds its way
  // past it.
  Image img;
  img.add(CONFIG_WORD_1, "before", be32(1));
  img.bytes[img.at] = 9;
  // The name length counts the NUL, so "nine" takes 5.
  img.bytes[img.at + 1] = 5;
  memcpy(&img.bytes[img.at + 4], "nine", 5);
  // The length of the record, not its type: 4 header bytes and 5 of name, with no value behind
  // them. The next record therefore starts right after the name.
  img.at += 9;
  img.add(CONFIG_TEXT_3, "after", text("x"));
  Files f(img.sealed());
  EXPECT_EQ(fv({"--image", f.image, "list"}).out, "before (bool) = true\nnine (type 9)\nafter (string) = x\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"get", "nine"}, {"set", "nine", "1"}}) {
    std::vector<std::string> a = {"--image", f.image};
    a.insert(a.end(), args.begin(), args.end());
    const ProcessRun r = fv(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "flashvars: nine has type 9, which holds no value\n");
  }
  // Removing needs no knowledge of the value, so it works on the unknown type and closes the gap
  // between the neighbours.
  ASSERT_EQ(fv({"--image", f.image, "remove", "nine"}).status, 0);
  EXPECT_EQ(fv({"--image", f.image, "list"}).out, "before (bool) = true\nafter (string) = x\n");
}
