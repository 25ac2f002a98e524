// The flashvars tool as operators use it, on the simulator and on image
// files: writers at once, signals and kills during a write, paths that are
// no image file, and changes over what cannot be backed up.
// 64-bit file offsets and inode numbers on 32-bit targets too (readdir, stat).
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "tool_run.h"

using devsim::EventKind;
using devsim::kMtdEraseSize;
using devsim::testkit::clear_faults;
using devsim::testkit::mtd_contents;
using devsim::testkit::mtd_create;
using devsim::testkit::Program;
using devsim::testkit::set_fault;
using devsim::testkit::SimDevice;
using namespace fvtest;

namespace {

constexpr int kWriters = 20;

Image counters() {
  Image img;
  for (int i = 0; i < kWriters; ++i) img.add(CONFIG_WORD_2, "n" + std::to_string(i), be32(0));
  return img;
}

bool valid_image(const Bytes& b) {
  return b.size() >= CONFIG_SIZE && get_be32(b, 4) == kKey1 && get_be32(b, CONFIG_TRAILER_OFFSET) == kKey2 &&
         get_be32(b, CONFIG_CRC_OFFSET) == oracle_crc(b.data(), CONFIG_CRC_OFFSET);
}

// The index of the newest event recorded so far (events are a ring, so
// counts of one kind stop growing once it is full; indexes go on).
uint64_t newest_event(SimDevice& dev) {
  const auto all = dev.events();
  return all.empty() ? 0 : all.back().index;
}

// Waits (up to 10 s) for an erase of the partition recorded after the event after.
bool erased_since(SimDevice& dev, uint64_t after) {
  for (int i = 0; i < 10000; ++i) {
    for (const auto& e : dev.events(EventKind::mtd_erase))
      if (e.index > after) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// 20 sets of different names at once, on the partition and on an image
// file: every one exits 0 and every value is there; readers during the
// writes always see a valid image.
TEST(flashvars_tool_lock, twenty_writers_at_once_lose_nothing) {
  for (const bool partition : {true, false}) {
    SCOPED_TRACE(partition ? "partition" : "image file");
    SimDevice dev;
    const std::string image = dev.dir() + "/c.img";
    std::vector<std::string> where;
    if (partition) mtd_create(dev, kMtdEraseSize, counters().sealed());
    else put_file(image, counters().sealed()), where = {"--image", image};
    std::vector<std::unique_ptr<Program>> writers;
    for (int i = 0; i < kWriters; ++i) {
      std::vector<std::string> args = where;
      args.insert(args.end(), {"--wait", "60", "set", "n" + std::to_string(i), std::to_string(i + 1)});
      writers.push_back(std::make_unique<Program>(fv_argv(args)));
    }
    int reads = 0;
    for (bool any = true; any; ++reads) {
      std::vector<std::string> args = where;
      args.insert(args.end(), {"--wait", "60", "get", "n0", "n19"});
      const FvRun r = fv_run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      any = false;
      for (auto& w : writers) any = any || w->running();
    }
    for (int i = 0; i < kWriters; ++i) {
      const auto r = writers[static_cast<size_t>(i)]->finish(std::chrono::seconds(60));
      EXPECT_EQ(r.status, 0) << i << ": " << r.err;
    }
    std::vector<std::string> args = where;
    args.push_back("get");
    std::string want;
    for (int i = 0; i < kWriters; ++i) args.push_back("n" + std::to_string(i)), want += std::to_string(i + 1) + "\n";
    EXPECT_EQ(fv_run(args).out, want);
    EXPECT_GE(reads, 1);
    // The simulated device has a lock folder of its own.
    struct stat st;
    EXPECT_EQ(stat((dev.dir() + "/flashvars.lock").c_str(), &st) == 0, partition);
  }
}

// A lock held elsewhere: --wait ends the wait, and the message names the holder.
TEST(flashvars_tool_lock, a_held_lock_times_out_naming_its_holder) {
  SimDevice dev;
  const std::string image = dev.dir() + "/c.img";
  put_file(image, typical_image().sealed());
  const int fd = open(image.c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  const FvRun r = fv_run({"--image", image, "--wait", "1", "get", "hostname"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("held by process " + std::to_string(getpid())), std::string::npos) << r.err;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_EQ(fv_run({"--image", image, "--wait", "0", "set", "hostname", "x"}).status, 3);
  close(fd);
  EXPECT_EQ(fv_run({"--image", image, "--wait", "0", "set", "hostname", "x"}).status, 0);
  EXPECT_EQ(names_in(dev.dir()).size(), 2u);  // the image and the state file
}

// SIGINT and SIGTERM while the slowed write is on take effect once it is
// done: the partition is never left invalid, and the change is there.
TEST(flashvars_tool_signals, sigint_and_sigterm_wait_for_the_write) {
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  set_fault(dev, "mtd5", "write-delay", 100);  // a margin for the signal to land within it
  for (int i = 0; i < 100; ++i) {
    const int sig = i % 2 ? SIGINT : SIGTERM;
    const std::string value = "unit-" + std::to_string(i);
    const uint64_t last = newest_event(dev);
    Program p(fv_argv({"set", "hostname", value}));
    ASSERT_TRUE(erased_since(dev, last)) << i;
    p.signal(sig);
    const auto r = p.finish(std::chrono::seconds(20));
    const Bytes flash = mtd_contents(dev, 0, CONFIG_SIZE);
    ASSERT_TRUE(valid_image(flash)) << i << " " << strsignal(sig);
    EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == sig) << i << ": " << r.err;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(flash.data()) + typical_image().offsets[7] + 13), value);
  }
}

// SIGKILL cannot wait: killed between the erase and the write, the
// partition is erased; check and the next command name the restore that
// brings the old image back, and it does.
TEST(flashvars_tool_signals, after_sigkill_the_messages_lead_to_a_restore) {
  SimDevice dev;
  const Bytes old = typical_image().sealed();
  mtd_create(dev, kMtdEraseSize, old);
  set_fault(dev, "mtd5", "write-delay", 2000);
  {
    const uint64_t last = newest_event(dev);
    Program p(fv_argv({"set", "hostname", "lost"}));
    ASSERT_TRUE(erased_since(dev, last));
    p.signal(SIGKILL);
    p.finish();
  }
  clear_faults(dev, "mtd5");
  const FvRun c = fv_run({"check"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "invalid: erased flash (all 0xFF)\n");
  const FvRun g = fv_run({"get", "hostname"});
  EXPECT_EQ(g.status, 1);
  const std::string lead = "the latest backup brings it back: flashvars ";
  const size_t at = g.err.find(lead);
  ASSERT_NE(at, std::string::npos) << g.err;
  EXPECT_NE(c.err.find(g.err.substr(at)), std::string::npos) << c.err;
  // Run what the message says, word by word.
  std::string rest = g.err.substr(at + lead.size());
  rest.pop_back();  // the line feed
  const std::vector<std::string> words = devsim::testkit::words(rest);
  ASSERT_EQ(words.size(), 2u) << rest;
  EXPECT_EQ(words[0], "restore");
  const FvRun r = fv_run(words);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restored " + words[1] + "\n");
  EXPECT_EQ(mtd_contents(dev, 0, CONFIG_SIZE), old);
}

// Writes killed at any point leave no temporary file, beside the image or
// in the backup folder, once the next run has been.
TEST(flashvars_tool_signals, killed_writes_leave_no_temporary_files) {
  SimDevice dev;
  const std::string dir = dev.dir() + "/images", image = dir + "/c.img", backups = dev.dir() + "/b";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  put_file(image, typical_image().sealed());
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  for (int i = 0; i < 250; ++i) {
    const bool partition = i >= 200;
    std::vector<std::string> args = {"--backup-dir", backups, "--keep", "1000", "set", "hostname", "h" + std::to_string(i)};
    if (!partition) args.insert(args.begin(), {"--image", image});
    Program p(fv_argv(args));
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 25)));
    p.signal(SIGKILL);
    p.finish();
  }
  ASSERT_EQ(fv_run({"--image", image, "set", "hostname", "last"}).status, 0);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"c.img"});
  EXPECT_TRUE(valid_image(file_bytes(image)));
  if (!valid_image(mtd_contents(dev, 0, CONFIG_SIZE))) {
    ASSERT_EQ(fv_run({"--backup-dir", backups, "--force", "restore"}).status, 0);
  }
  ASSERT_EQ(fv_run({"--backup-dir", backups, "--keep", "1000", "set", "hostname", "last"}).status, 0);
  for (const std::string& name : names_in(backups))
    EXPECT_TRUE(name.rfind("flashvars-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".img") << name;
}

// Paths that are no regular file are refused with exit 2 before anything is
// opened for writing, and nothing appears beside them; a symbolic link is
// followed and kept.
TEST(flashvars_tool_paths, only_regular_files_are_written) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // the path to give
    const char* kind;                                         // null: taken
  };
  const Case cases[] = {
      {"regular file", [](const std::string& d) { put_file(d + "/f", typical_image().sealed()); return d + "/f"; }, nullptr},
      {"missing file", [](const std::string& d) { return d + "/new"; }, nullptr},
      {"symlink", [](const std::string& d) {
         put_file(d + "/target", typical_image().sealed());
         EXPECT_EQ(symlink("target", (d + "/link").c_str()), 0);
         return d + "/link";
       }, nullptr},
      {"device node", [](const std::string& d) {
         if (mknod((d + "/node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return d + "/node";
         return std::string("/dev/null");  // not root: a node of the system's
       }, "a device node"},
      {"/dev/full", [](const std::string&) { return std::string("/dev/full"); }, "a device node"},
      {"FIFO", [](const std::string& d) { EXPECT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0); return d + "/fifo"; }, "a FIFO"},
      {"directory", [](const std::string& d) { EXPECT_EQ(mkdir((d + "/dir").c_str(), 0700), 0); return d + "/dir"; }, "a directory"},
      {"socket", [](const std::string& d) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a = {};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof a.sun_path, "%s/sock", d.c_str());
         EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         close(s);
         return d + "/sock";
       }, "a socket"},
  };
  for (const Case& c : cases) {
    for (const bool backup : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (backup ? ": backup FILE" : ": --image"));
      SimDevice dev;
      mtd_create(dev, kMtdEraseSize, typical_image().sealed());
      const std::string dir = dev.dir() + "/p";
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      const std::string path = c.make(dir);
      struct stat before;
      const bool existed = lstat(path.c_str(), &before) == 0;
      const std::vector<std::string> names = names_in(dir);
      const FvRun r = backup ? fv_run({"backup", path})
                             : fv_run({"--image", path, c.kind || std::string(c.name) != "missing file" ? "set" : "new",
                                       "hostname", "x"});
      if (!backup && std::string(c.name) == "missing file") {
        EXPECT_EQ(r.status, 2) << r.err;  // new takes no NAME VALUE
        EXPECT_EQ(fv_run({"--image", path, "new"}).status, 0);
        EXPECT_TRUE(valid_image(file_bytes(path)));
        continue;
      }
      if (c.kind) {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(std::string(" is ") + c.kind), std::string::npos) << r.err;
        if (!backup) {
          EXPECT_NE(r.err.find("leave out --image"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir), names);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        EXPECT_EQ(after.st_ino, before.st_ino);
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      struct stat after;
      ASSERT_EQ(lstat(path.c_str(), &after), 0);
      if (existed) {
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "a link stays a link";
      }
      const Bytes written = file_bytes(path);  // through the link
      EXPECT_TRUE(valid_image(written));
      if (!backup) {
        EXPECT_EQ(fv_run({"--image", path, "get", "hostname"}).out, "x\n");
      }
      if (backup) {
        EXPECT_EQ(written, typical_image().sealed());
      }
    }
  }
}

// new, restore and an apply that starts with new replace what is there, so
// each refuses (exit 3, naming --force) when that cannot be backed up: a
// read error, a read that ends early, an invalid image that is not erased.
TEST(flashvars_tool_safe_copy, changes_refuse_what_cannot_be_backed_up) {
  struct Case {
    const char* name;
    std::function<void(SimDevice&)> spoil;
  };
  Bytes damaged = typical_image().sealed();
  damaged[100] ^= 1;
  const Case cases[] = {
      {"read error", [](SimDevice& d) { set_fault(d, "mtd5", "read"); }},
      {"read that ends early", [](SimDevice& d) { set_fault(d, "mtd5", "read-end", 4096); }},
      // The library carries on after it; a change does not.
      {"short read", [](SimDevice& d) { set_fault(d, "mtd5", "short-read", 4096); }},
      {"invalid, not erased", [&](SimDevice& d) { mtd_create(d, kMtdEraseSize, damaged); }},
  };
  for (const Case& c : cases) {
    SimDevice dev;
    const std::string saved = dev.dir() + "/saved.img", script = dev.dir() + "/s", edits = dev.dir() + "/e";
    put_file(saved, typical_image().sealed());
    put_text(script, "new\nadd a int 1\n");
    put_text(edits, "set hostname y\n");
    const std::vector<std::vector<std::string>> commands = {
        {"new"}, {"restore", saved}, {"apply", script}, {"apply", edits},
        {"set", "hostname", "x"}, {"set", "hostname=x", "bootp=on"}, {"add", "n", "int", "1"}, {"remove", "bootp"}};
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(c.name) + ": " + command[0]);
      mtd_create(dev, kMtdEraseSize, typical_image().sealed());
      c.spoil(dev);
      const Bytes before = devsim::testkit::mtd_contents(dev, 0, SIZE_MAX);
      const size_t erases = dev.events(EventKind::mtd_erase).size();
      const FvRun r = fv_run(command);
      EXPECT_EQ(r.status, 3);
      EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
      clear_faults(dev, "mtd5");
      EXPECT_EQ(dev.events(EventKind::mtd_erase).size(), erases);
      EXPECT_EQ(mtd_contents(dev, 0, SIZE_MAX), before);
      EXPECT_TRUE(names_in(dev.dir() + "/flashvars-backups").empty());
    }
  }
  // Forced, the invalid image is changed as it is (here its checksum was
  // all that was wrong) or replaced; erased flash needs no force.
  SimDevice dev;
  mtd_create(dev, kMtdEraseSize, damaged);
  EXPECT_EQ(fv_run({"--force", "set", "hostname", "forced"}).status, 0);
  EXPECT_EQ(fv_run({"check"}).out, "valid (big-endian)\n");
  EXPECT_EQ(fv_run({"get", "hostname"}).out, "forced\n");
  mtd_create(dev, kMtdEraseSize, damaged);
  EXPECT_EQ(fv_run({"--force", "new"}).status, 0);
  EXPECT_EQ(fv_run({"check"}).out, "valid (big-endian)\n");
  // Reads go on through short reads; a forced change too.
  mtd_create(dev, kMtdEraseSize, typical_image().sealed());
  set_fault(dev, "mtd5", "short-read", 4096);
  EXPECT_EQ(fv_run({"get", "hostname"}).status, 0);
  EXPECT_EQ(fv_run({"--force", "set", "hostname", "forced"}).status, 0);
  clear_faults(dev, "mtd5");
  EXPECT_EQ(fv_run({"get", "hostname"}).out, "forced\n");
  mtd_create(dev);
  EXPECT_EQ(fv_run({"new", "--order", "le"}).status, 0);
  EXPECT_EQ(fv_run({"check"}).out, "valid (little-endian)\n");
}

}  // namespace
