// The CLI core in the test's own process: the command line, full reads and
// writes, and file replacement with its temporary files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

using namespace fieldkit::cli;

namespace {

// The tests run the command-line parser, link resolution, full transfers and file replacement on
// real files, pipes and child processes. parse() joins the operands and the options that
// remember() recorded in g_seen into one list, so a single comparison checks both. The file tests
// work in a TempDir, whose entries() shows what a replacement left behind.
std::vector<std::string> g_seen;
void remember(int id, const char* arg) { g_seen.push_back(std::to_string(id) + "=" + (arg ? arg : "-")); }

constexpr Option kOptions[] = {
    {"image", 'i', "FILE", "the file"},
    {"force", 300, nullptr, "go on"},
    {nullptr, 0, nullptr, nullptr},
};

std::vector<std::string> parse(std::vector<std::string> words, bool options_first = false) {
  const Tool tool{"[OPTIONS] COMMAND", nullptr, kOptions, nullptr, nullptr, options_first};
  std::vector<char*> argv;
  // argv points into the strings of words, so words must stay unchanged until the operands are
  // copied out.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  g_seen.clear();
  const int n = parse_command_line(tool, static_cast<int>(words.size()), argv.data(), remember);
  // The parser leaves the operands at the front of argv, without the tool's name, and returns
  // their count.
  std::vector<std::string> out(argv.begin(), argv.begin() + n);
  for (const std::string& s : g_seen) out.push_back("[" + s + "]");
  return out;
}

TEST(cli, options_stand_anywhere_and_negative_numbers_are_operands) {
  using V = std::vector<std::string>;
  // The short letter is the option's id: 'i' is 105, so --image f is recorded as "105=f".
  EXPECT_EQ(parse({"t", "set", "n", "-7", "--image", "f", "-"}), (V{"set", "n", "-7", "-", "[105=f]"}));
  EXPECT_EQ(parse({"t", "--image=f", "-i", "g", "get", "--force"}), (V{"get", "[105=f]", "[105=g]", "[300=-]"}));
  EXPECT_EQ(parse({"t", "a", "--", "--force", "-i"}), (V{"a", "--force", "-i"}));
  // With options_first the first operand ends the options, so --image stays a word for prog.
  EXPECT_EQ(parse({"t", "--force", "run", "prog", "--image", "x"}, true), (V{"run", "prog", "--image", "x", "[300=-]"}));
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char t[] = "/tmp/cli-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { EXPECT_EQ(system(("rm -rf " + path).c_str()), 0); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    closedir(d);
    return names;
  }
};

std::string contents(const std::string& path) {
  char buf[256];
  const int fd = open(path.c_str(), O_RDONLY);
  // At most 256 bytes are compared, enough for the short texts used here.
  const ssize_t n = read_full(fd, buf, sizeof buf);
  close(fd);
  return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

int replace(const std::string& path, const std::string& text) {
  FileReplacement r;
  if (r.open(path.c_str()) != 0 || write_full(r.fd(), text.data(), text.size()) != 0) return -1;
  return r.commit();
}

TEST(cli, replacement_keeps_the_mode_and_leaves_nothing_beside) {
  TempDir d;
  const std::string f = d.path + "/img";
  ASSERT_EQ(replace(f, "one"), 0);
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  ASSERT_EQ(replace(f, "two"), 0);
  EXPECT_EQ(contents(f), "two");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(d.entries(), std::vector<std::string>{"img"});
  {
    // Going out of scope without commit() must keep the old text and leave no temporary file.
    FileReplacement abandoned;
    ASSERT_EQ(abandoned.open(f.c_str()), 0);
    ASSERT_EQ(write_full(abandoned.fd(), "three", 5), 0);
  }
  EXPECT_EQ(contents(f), "two");
  EXPECT_EQ(d.entries(), std::vector<std::string>{"img"});
}

// A writer killed with its temporary file named (as on a filesystem without
// O_TMPFILE, or between link and rename) leaves it; the next run removes it,
// and leaves alone one that a live writer holds.
TEST(cli, next_run_removes_temporary_files_of_dead_writers) {
  TempDir d;
  const std::string f = d.path + "/img", dead = d.path + "/.img.tmp-abcdef", held = d.path + "/.img.tmp-ghijkl";
  // This one belongs to a target named imgx, so replacing img must not remove it.
  const std::string other = d.path + "/.imgx.tmp-abcdef";
  for (const std::string& p : {dead, other}) close(open(p.c_str(), O_CREAT | O_WRONLY, 0600));
  const int h = open(held.c_str(), O_CREAT | O_WRONLY, 0600);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {  // a live writer: holds its lock until killed
    flock(h, LOCK_EX);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  // A flock lock belongs to the open file description, which parent and child share after fork.
  // Were this copy left open, the lock would outlast the killed child and the last check would
  // fail.
  close(h);
  char c;
  // The child writes its byte after taking the lock, so the replacement cannot run too early.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(replace(f, "new"), 0);
  auto names = d.entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".img.tmp-ghijkl", ".imgx.tmp-abcdef", "img"}));
  kill(child, SIGKILL);
  // Once the child is reaped its descriptors are closed and the lock is gone.
  waitpid(child, nullptr, 0);
  ASSERT_EQ(replace(f, "newer"), 0);
  names = d.entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".imgx.tmp-abcdef", "img"}));
  close(ready[0]);
  close(ready[1]);
}

TEST(cli, links_are_followed_to_their_target_even_if_missing) {
  TempDir d;
  ASSERT_EQ(mkdir((d.path + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("sub/b", (d.path + "/a").c_str()), 0);
  // Each link is relative to its own directory: a leads to sub/b, and that to sub/c, which does
  // not exist.
  ASSERT_EQ(symlink("c", (d.path + "/sub/b").c_str()), 0);
  ASSERT_EQ(symlink("loop", (d.path + "/loop").c_str()), 0);
  char out[4096];
  ASSERT_EQ(resolve_links((d.path + "/a").c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), d.path + "/sub/c");
  EXPECT_EQ(resolve_links((d.path + "/loop").c_str(), out, sizeof out), -1);
  EXPECT_EQ(errno, ELOOP);
}

TEST(cli, full_reads_go_on_through_short_pieces) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 5; ++i) {
      (void)!write(p[1], "ab", 2);
      usleep(2000);
    }
    _exit(0);
  }
  // With this write end open, the second read would never meet end of file.
  close(p[1]);
  char buf[32];
  EXPECT_EQ(read_full(p[0], buf, 6), 6);
  // The child sends 5 times 2 bytes; 6 are taken above, so 4 remain before the end.
  EXPECT_EQ(read_full(p[0], buf, sizeof buf), 4);
  close(p[0]);
  waitpid(child, nullptr, 0);
  // On Linux each write to /dev/full fails with ENOSPC.
  const int full = open("/dev/full", O_WRONLY);
  EXPECT_EQ(write_full(full, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(full);
}

}  // namespace
