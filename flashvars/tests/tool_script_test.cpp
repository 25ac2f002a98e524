// The flashvars tool's changes in one write (set NAME=VALUE..., apply),
// export and its round trip, the value table, backups and messages.
// 64-bit file offsets and inode numbers on 32-bit targets too (readdir, stat).
#define _FILE_OFFSET_BITS 64
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tool_run.h"

using devsim::EventKind;
using devsim::kMtdEraseSize;
using devsim::testkit::mtd_contents;
using devsim::testkit::mtd_create;
using devsim::testkit::set_fault;
using devsim::testkit::SimDevice;
using namespace fvtest;

namespace {

struct Counts {
  size_t erases, writes;
};
Counts counts(SimDevice& dev) {
  return {dev.events(EventKind::mtd_erase).size(), dev.events(EventKind::mtd_write).size()};
}

std::string backups_of(SimDevice& dev) { return dev.dir() + "/flashvars-backups"; }

// Several changes are one erase, one write and one backup; one bad change
// among them writes nothing and exits 2.
TEST(flashvars_tool_script, set_several_is_one_write) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  Counts before = counts(dev);
  FvRun r = fv_run({"set", "hostname=unit 9", "console_baud_rate=9600", "bootp=TRUE"});
  ASSERT_EQ(r.status, 0) << r.err;
  Counts after = counts(dev);
  EXPECT_EQ(after.erases - before.erases, 1u);
  EXPECT_EQ(after.writes - before.writes, 1u);
  EXPECT_EQ(names_in(backups_of(dev)).size(), 1u);
  EXPECT_EQ(fv_run({"get", "hostname", "console_baud_rate", "bootp"}).out, "unit 9\n9600\ntrue\n");
  const Bytes flash = mtd_contents(dev, 0, CONFIG_SIZE);
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"set", "hostname=x", "console_baud_rate=fast"}, {"set", "hostname=x", "nosuch=1"}, {"set", "hostname=x", "=1"},
           {"set", "hostname=x", "bootp"}}) {
    before = counts(dev);
    r = fv_run(bad);
    EXPECT_EQ(r.status, 2) << bad.back();
    EXPECT_EQ(counts(dev).erases, before.erases);
    EXPECT_EQ(mtd_contents(dev, 0, CONFIG_SIZE), flash);
  }
  // get is all or nothing too.
  r = fv_run({"get", "hostname", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// A script with one bad line, anywhere, writes nothing and names the line.
TEST(flashvars_tool_script, apply_with_a_bad_line_writes_nothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"frobnicate x", "unknown command"},
      {"set console_baud_rate fast", "bad value"},
      {"set nosuch 1", "no such object"},
      {"add hostname string x", "exists already"},
      {"add n int 1 --enable nosuch", "no such bool object"},
      {"add n float 1", "unknown type"},
      {"set hostname bad\\qescape", "bad escape"},
      {"remove nosuch", "no such object"},
      {"new --order middle", "--order takes be or le"},
  };
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  const std::string script = dev.dir() + "/changes";
  for (const auto& [line, says] : cases) {
    SCOPED_TRACE(line);
    put_text(script, "# changes\nset hostname changed\n\nremove bootp_my_ip\n" + std::string(line) + "\nset bootp on\n");
    const Counts before = counts(dev);
    const FvRun r = fv_run({"apply", script});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("flashvars: " + script + ", line 5: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(counts(dev).erases, before.erases);
    EXPECT_EQ(mtd_contents(dev, 0, CONFIG_SIZE), typical_image().sealed());
  }
  EXPECT_TRUE(names_in(backups_of(dev)).empty());
  // The same script without the bad line: one erase, one write, one backup.
  put_text(script, "set hostname changed\nremove bootp_my_ip\nadd n int 4294967295 --enable !bootp\nset bootp on\n");
  const Counts before = counts(dev);
  const FvRun r = fv_shell("$FV apply - < '" + script + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(counts(dev).erases - before.erases, 1u);
  EXPECT_EQ(counts(dev).writes - before.writes, 1u);
  EXPECT_EQ(names_in(backups_of(dev)).size(), 1u);
  EXPECT_EQ(fv_run({"get", "hostname", "n", "bootp"}).out, "changed\n-1\ntrue\n");
}

// export prints a script that new and apply turn into the same bytes, in
// both byte orders, whatever the strings hold.
TEST(flashvars_tool_script, export_then_apply_rebuilds_every_byte) {
  SimDevice dev;
  const std::string a = dev.dir() + "/a.img", b = dev.dir() + "/b.img", script = dev.dir() + "/s";
  for (const char* order : {"be", "le"}) {
    SCOPED_TRACE(order);
    ASSERT_EQ(fv_run({"--image", a, "--force", "new", "--order", order}).status, 0);
    put_text(script,
             "add boot_script bool true\n"
             "add boot_script_data script fis load\\n\\texec \\\\ --enable x --enable boot_script\n"
             "add spaced string \\x20 two  spaces \\x20\n"
             "add a\\x20name int -5 --enable !boot_script\n"
             "add net_device 7 eth0\n"
             "add server netport 127.0.0.1:4000\n"
             "add esa esa 2:0:0:0:0:1\n"
             "add ip ip 127.0.0.9\n"
             "add empty string\n");
    FvRun r = fv_run({"--image", a, "apply", script});
    ASSERT_EQ(r.status, 0) << r.err;
    const FvRun e = fv_run({"--image", a, "export"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out.rfind(std::string("new --order ") + order + "\n", 0), 0u) << e.out;
    put_text(script, e.out);
    ASSERT_EQ(fv_run({"--image", b, "--force", "new", "--order", order == std::string("be") ? "le" : "be"}).status, 0);
    r = fv_run({"--image", b, "apply", script});
    ASSERT_EQ(r.status, 0) << r.err << e.out;
    EXPECT_EQ(file_bytes(b), file_bytes(a)) << e.out;
    EXPECT_EQ(fv_run({"--image", b, "get", "boot_script_data", "spaced", "a name"}).out,
              "fis load\n\texec \\ --enable x\n  two  spaces  \n-5\n");
  }
}

// remove leaves the enable keys that named a removed bool (with a warning);
// export still rebuilds such an image byte for byte, quietly, and apply
// takes the same steps as the command line: a bool removed after the
// objects that follow it.
TEST(flashvars_tool_script, export_keeps_the_enable_keys_of_a_removed_bool) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  ASSERT_EQ(fv_run({"remove", "boot_script"}).status, 0);
  const FvRun e = fv_run({"export"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "");
  const std::string b = dev.dir() + "/b.img", script = dev.dir() + "/s";
  put_text(script, e.out);
  ASSERT_EQ(fv_run({"--image", b, "new", "--order", "le"}).status, 0);
  const FvRun r = fv_run({"--image", b, "apply", script});
  ASSERT_EQ(r.status, 0) << r.err << e.out;
  EXPECT_EQ(file_bytes(b), mtd_contents(dev, 0, CONFIG_SIZE)) << e.out;
  EXPECT_EQ(fv_run({"--image", b, "list"}).out, fv_run({"list"}).out);
  // The key must still be a bool when the script ends, unless the script
  // removed it after adding what follows it.
  put_text(script, "new\nadd k bool true\nremove k\nadd n int 1 --enable k\n");
  EXPECT_EQ(fv_run({"--image", b, "apply", script}).status, 2);
  put_text(script, "new\nadd n int 1 --enable k\nadd k bool true\nremove k\n");
  EXPECT_EQ(fv_run({"--image", b, "apply", script}).status, 0);
  EXPECT_EQ(fv_run({"--image", b, "list"}).out, "n (int, if k) = 1\n");
  // A key that now names an object of another type cannot be exported.
  ASSERT_EQ(fv_run({"--image", b, "add", "k", "int", "5"}).status, 0);
  const FvRun other = fv_run({"--image", b, "export"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "flashvars: cannot export n: its enable key k is no bool\n");
}

// Lines may be indented with spaces and tabs, as comments may.
TEST(flashvars_tool_script, apply_takes_indented_lines) {
  SimDevice dev;
  const std::string a = dev.dir() + "/a.img", script = dev.dir() + "/s";
  put_text(script, "new\n\tadd a int 1\n  \t# a comment\n \tset a 2\n");
  const FvRun r = fv_run({"--image", a, "apply", script});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fv_run({"--image", a, "get", "a"}).out, "2\n");
}

// Values as peers print them, and every 32-bit number in both forms.
TEST(flashvars_tool_script, the_value_table) {
  struct Case {
    const char* name;
    const char* value;
    Bytes raw;  // the slot's first bytes; empty: refused with exit 2
  };
  const Case cases[] = {
      {"boot_script", "TRUE", be32(1)},        {"boot_script", "False", be32(0)},
      {"boot_script", "on", be32(1)},          {"boot_script", "OFF", be32(0)},
      {"boot_script", "1", be32(1)},           {"boot_script", "yes", {}},
      {"console_baud_rate", "4294967295", be32(0xFFFFFFFFu)},
      {"console_baud_rate", "-1", be32(0xFFFFFFFFu)},
      {"console_baud_rate", "2147483648", be32(0x80000000u)},
      {"console_baud_rate", "-2147483648", be32(0x80000000u)},
      {"console_baud_rate", "0xFFFFFFFF", be32(0xFFFFFFFFu)},
      {"console_baud_rate", "4294967296", {}}, {"console_baud_rate", "-2147483649", {}},
      {"enet0_esa", "2:0:0:0:0:1", {2, 0, 0, 0, 0, 1}},
      {"enet0_esa", "a:bc:D:e:f0:1", {0x0a, 0xbc, 0x0d, 0x0e, 0xf0, 0x01}},
      {"enet0_esa", "2:0:0:0:0:", {}},          {"enet0_esa", "123:0:0:0:0:1", {}},
      {"net_device", "127.0.0.1:65535", text("127.0.0.1:65535")},
      {"net_device", "127.0.0.1:abc", {}},      {"net_device", "127.0.0.1:99999", {}},
      {"net_device", "127.0.0.1:0", {}},        {"net_device", "127.0.0.1", {}},
      {"net_device", "localhost:80", {}},       {"net_device", "127.0.0.1:-80", {}},
  };
  SimDevice dev;
  const std::string image = dev.dir() + "/c.img";
  Image img = typical_image();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    put_file(image, img.sealed());
    const FvRun r = fv_run({"--image", image, "set", std::string(c.name) + "=" + c.value});
    const Bytes after = file_bytes(image);
    if (c.raw.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(after, img.sealed());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    size_t i = 0;
    while (i < 9 && std::string(reinterpret_cast<const char*>(&img.bytes[img.offsets[i] + 4])) != c.name) ++i;
    ASSERT_LT(i, 9u);
    const size_t slot = img.offsets[i] + 4 + img.bytes[img.offsets[i] + 1] + img.bytes[img.offsets[i] + 3];
    EXPECT_EQ(Bytes(after.begin() + static_cast<long>(slot), after.begin() + static_cast<long>(slot + c.raw.size())),
              c.raw);
  }
  // add reads its value from stdin for '-', as set does.
  put_file(image, img.sealed());
  EXPECT_EQ(fv_shell("printf 'from stdin\\n' | $FV --image '" + image + "' add note string -").status, 0);
  EXPECT_EQ(fv_run({"--image", image, "get", "note"}).out, "from stdin\n");
}

// Backups: the newest --keep stay, FLASHVARS_BACKUP_DIR is the default,
// restore says which file it used, and a write that changed nothing leaves
// no new backup.
TEST(flashvars_tool_script, backups_are_kept_pruned_and_named) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fv_run({"--keep", "3", "set", "hostname", "h" + std::to_string(i)}).status, 0);
  std::vector<std::string> kept = names_in(backups_of(dev));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].rfind("flashvars-00000003-", 0), 0u) << kept[0];
  EXPECT_EQ(kept[2].rfind("flashvars-00000005-", 0), 0u) << kept[2];
  FvRun r = fv_run({"restore"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restored " + backups_of(dev) + "/" + kept[2] + "\n");
  EXPECT_EQ(fv_run({"get", "hostname"}).out, "h3\n");
  // A failed erase leaves the partition as it was, and no backup of it.
  kept = names_in(backups_of(dev));
  set_fault(dev, "mtd5", "erase");
  r = fv_run({"set", "hostname", "x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("the partition is unchanged"), std::string::npos) << r.err;
  EXPECT_EQ(names_in(backups_of(dev)), kept);
  // A failed write after the erase names the backup that brings it back.
  set_fault(dev, "mtd5", "erase", 0);
  set_fault(dev, "mtd5", "write");
  r = fv_run({"set", "hostname", "x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("may now be erased"), std::string::npos) << r.err;
  const std::vector<std::string> now = names_in(backups_of(dev));
  ASSERT_FALSE(now.empty());
  EXPECT_NE(r.err.find("flashvars restore " + backups_of(dev) + "/" + now.back()), std::string::npos) << r.err;
}

// Every message is one line with names and values escaped; removing a bool
// that others follow warns; the library's failures are in words.
TEST(flashvars_tool_script, messages) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  FvRun r = fv_run({"get", "two\nlines"});
  EXPECT_EQ(r.err, "flashvars: no such object: two\\nlines\n");
  r = fv_run({"set", "console_baud_rate", "1\n2"});
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  r = fv_run({"remove", "boot_script"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "flashvars: warning: boot_script was the enable key of boot_script_data, which now has none to follow\n"
            "flashvars: warning: boot_script was the enable key of boot_script_timeout, which now has none to follow\n");
  EXPECT_EQ(fv_run({"get", "boot_script"}).status, 1);
  set_fault(dev, "mtd5", "read");
  r = fv_run({"list"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "flashvars: cannot read /dev/mtd5: Input/output error\n");
  EXPECT_EQ(fv_run({"--version"}).out, "flashvars " FIELDKIT_VERSION "\n");
}

}  // namespace

namespace {

// The README's block runs as written, in that order, on a fresh
// configuration that devsim made.
TEST(flashvars_tool_script, the_readme_block_runs_as_written) {
  const char* script = getenv("FLASHVARS_README_SCRIPT");
  ASSERT_NE(script, nullptr) << "run through ctest";
  SimDevice dev;
  const auto made = devsim::testkit::run_tool("mtd create --config");
  ASSERT_EQ(made.status, 0) << made.output;
  const FvRun r = fv_shell("cd '" + dev.dir() + "' && bash -e '" + script + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("127.0.0.21\nfalse\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("boot_script_data (script, if boot_script) = fis load linux\\nexec\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("valid (big-endian)\nrestored saved.img\n"), std::string::npos) << r.out;
  EXPECT_EQ(fv_run({"get", "bootp_my_ip", "boot_script"}).out, "127.0.0.21\nfalse\n");
  EXPECT_EQ(fv_run({"--image", dev.dir() + "/dump.img", "check"}).out, "valid (little-endian)\n");
}

}  // namespace
