// "devsim up" and "down" as users and tests call them: at the same time on
// one directory, and with requests that cannot be carried out.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mtd.h"
#include "testkit.h"

using devsim::testkit::run_tool;
using devsim::testkit::ToolRun;

namespace {

// The file's bytes, as many as could be read: a process under /proc may end
// while it is read (ESRCH), which must not end the test.
std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  fclose(f);
  return s;
}

// A state directory of the test's own, named in DEVSIM_DIR too, so that the
// daemons the tool starts carry it in their environment.
class devsim_up : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/devsim-up-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    setenv("DEVSIM_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    run("down");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  ToolRun run(const std::string& args) const { return run_tool("--dir '" + dir_ + "' " + args); }

  // Serial daemons still running for this directory.
  int daemons() const {
    const std::string mine = "DEVSIM_DIR=" + dir_ + '\0';
    int n = 0;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const std::string base = std::string("/proc/") + e->d_name;
      if (slurp(base + "/comm") != "devsim-serial\n") continue;
      if (slurp(base + "/environ").find(mine) != std::string::npos) ++n;
    }
    if (proc) closedir(proc);
    return n;
  }

  // Waits up to two seconds for the daemons to come to want.
  int daemons_settled(int want) const {
    int n = daemons();
    for (int i = 0; i < 200 && n != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      n = daemons();
    }
    return n;
  }

  // True when bytes written to ttyM0 come out of ttyM1, through the daemon.
  static bool link_works() {
    int a = open("/dev/ttyM0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    int b = open("/dev/ttyM1", O_RDWR | O_NOCTTY | O_NONBLOCK);
    bool ok = a >= 0 && b >= 0 && write(a, "ping", 4) == 4;
    std::string got;
    for (int i = 0; ok && i < 300 && got.size() < 4; ++i) {
      char buf[8];
      ssize_t n = read(b, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    return got == "ping";
  }

  std::string dir_;
};

}  // namespace

TEST_F(devsim_up, ten_at_once_leave_one_working_device) {
  std::vector<std::thread> calls;
  std::vector<int> status(10, -1);
  for (size_t i = 0; i < status.size(); ++i)
    calls.emplace_back([&, i] { status[i] = run("up --ports 2 --link 0:1").status; });
  for (auto& t : calls) t.join();
  for (size_t i = 0; i < status.size(); ++i) EXPECT_EQ(status[i], 0) << "call " << i;

  EXPECT_EQ(run("status").status, 0);
  EXPECT_EQ(daemons_settled(1), 1);
  EXPECT_TRUE(link_works());
  // And as many downs at once end it all.
  calls.clear();
  for (size_t i = 0; i < 4; ++i) calls.emplace_back([&] { run("down"); });
  for (auto& t : calls) t.join();
  EXPECT_EQ(daemons_settled(0), 0);
  EXPECT_NE(run("status").status, 0);
  EXPECT_EQ(access(dir_.c_str(), F_OK), -1) << "down leaves the directory behind";
}

// A request that cannot be carried out is refused before the running device
// is touched: its state, faults, partition and daemon all stay.
TEST_F(devsim_up, a_failed_up_leaves_the_running_device_alone) {
  ASSERT_EQ(run("up --ports 2 --link 0:1 --mtd-config").status, 0);
  ASSERT_EQ(run("fault lcm readonly on").status, 0);
  devsim::State* st = devsim::map_state(dir_.c_str(), false);
  ASSERT_NE(st, nullptr);
  const auto flash = devsim::testkit::mtd_contents_of(*st);
  const char* bad[] = {
      "up --mtd-image /nonexistent",
      "up --mtd-size 1000",
      "up --mtd-size 131072 --mtd-erase-size 262144",
      "up --mtd-erase-size 3",
      "up --mtd-config xx --mtd-image /etc/hostname",
      "up --ports 2 --link 0:5",
      "up --ports 2 --link 0:1 --loopback 1",
      "up --ports 65",
      "up --bogus",
  };
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    ToolRun r = run(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("devsim: "), std::string::npos) << r.output;
    EXPECT_EQ(st->header.magic.load(), devsim::kStateMagic) << "the state was replaced";
    EXPECT_EQ(devsim::testkit::fault_slot(*st, "lcm", "readonly"), 1);
    EXPECT_EQ(devsim::testkit::mtd_contents_of(*st), flash);
    EXPECT_EQ(daemons(), 1);
  }
  EXPECT_TRUE(link_works());
  devsim::unmap_state(st);
}

// "devsim fault" takes only nodes that this device has, and faults that
// their tables list.
TEST_F(devsim_up, fault_names_a_node_of_the_device) {
  ASSERT_EQ(run("up --ports 2").status, 0);
  for (const char* args : {"fault ttyM2 missing on", "fault ttyM64 missing on", "fault ttyM01 missing on",
                           "fault /dev/ttyM9 readonly on", "fault nowhere missing on", "fault mtd5 bogus on",
                           "fault mtd5 missing", "fault lcm", "fault"}) {
    ToolRun r = run(args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.output.find("devsim: "), std::string::npos) << args << ": " << r.output;
  }
  const std::string before = run("status").output;
  EXPECT_EQ(before.find("ttyM1 faults"), std::string::npos) << before;
  EXPECT_EQ(before.find("mtd5 faults"), std::string::npos) << before;
  ASSERT_EQ(run("fault /dev/ttyM1 missing on").status, 0);
  ASSERT_EQ(run("fault mtd5 write-damage 4096").status, 0);
  const std::string status = run("status").output;
  EXPECT_NE(status.find("\nttyM1 faults: missing\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nmtd5 faults: write-damage 4096\n"), std::string::npos) << status;
}

// The command line as every fieldkit tool reads it: options before the
// command, --help and --version, and what follows the command left to it.
TEST_F(devsim_up, command_line) {
  ASSERT_EQ(run("up --ports 0").status, 0);
  struct Case {
    std::string args;
    int status;
    const char* says;  // a part of the output
  };
  const std::string dir = "--dir '" + dir_ + "'";
  const Case cases[] = {
      {"--help", 0, "Usage: devsim [--dir DIR] COMMAND [ARGS...]\n"},
      {"-h", 0, "\n  di [N [on|off|VALUE]]     show the DIs"},
      {"help", 0, "\n  NODE clear                switch every fault of the node off\n"},
      {"", 2, "Usage: devsim [--dir DIR] COMMAND [ARGS...]\n"},
      {"--bogus status", 2, "devsim: unknown option '--bogus'\nTry 'devsim --help'.\n"},
      {"--dir", 2, "devsim: a value is needed after '--dir'\n"},
      {"--dir= status", 2, "devsim: --dir needs a directory\n"},
      {"frobnicate", 2, "devsim: unknown command 'frobnicate'\n"},
      {"mtd", 2, "devsim: mtd needs a subcommand: create, show, export\n"},
      {"help me", 2, "devsim: help takes no arguments\n"},
      {"--dir=" + dir_ + " status", 0, "device: "},
      {dir + " run /bin/echo --help --dir x -- y", 0, "--help --dir x -- y\n"},
      {dir + " run -- /bin/echo x --version", 0, "x --version\n"},
      {dir + " di 5 on --dir x", 2, "usage: devsim di [N [on|off|VALUE]]"},
      // A command's own options, read the same way.
      {dir + " events --since", 2, "devsim: a value is needed after '--since'\n"},
      {dir + " events --since=x", 2, "devsim: --since must be a number"},
      {dir + " events now", 2, "devsim: events takes no operands: 'now'\n"},
      {dir + " up --mtd-config xx", 2, "devsim: up: unexpected 'xx'\n"},
      {dir + " up --ports", 2, "devsim: a value is needed after '--ports'\n"},
      {dir + " up --help", 0, "Usage: devsim up [--ports N]"},
      {dir + " mtd create --help", 0, "\n      --order be|le"},
      {dir + " up --ports=1 --mtd-config le", 0, "mtd5: 131072 bytes"},
      {dir + " mtd show --length=4 --offset 0x10", 0, "00000010 "},
      {dir + " mtd create --size", 2, "devsim: a value is needed after '--size'\n"},
      {dir + " mtd create --config --order=le", 0, "empty configuration"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << ": " << r.output;
  }
  // One line, the project's version.
  const ToolRun v = run_tool("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.output.rfind("devsim ", 0), 0u) << v.output;
  EXPECT_EQ(v.output.find('\n'), v.output.size() - 1) << v.output;
  EXPECT_GT(v.output.size(), std::string("devsim 0.0.0").size() - 1) << v.output;
  EXPECT_EQ(run_tool("help").output, run_tool("--help").output);
}

// Programs on the device keep the flashvars tool's backups in the device's
// own directory, whether started by run or from a shell that took env.
TEST_F(devsim_up, run_and_env_keep_flashvars_backups_with_the_device) {
  ASSERT_EQ(run("up").status, 0);
  const std::string want = dir_ + "/flashvars-backups";
  const ToolRun r = run("run sh -c 'echo \"$FLASHVARS_BACKUP_DIR\"'");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find(want + "\n"), std::string::npos) << r.output;
  const ToolRun e = run("env");
  EXPECT_NE(e.output.find("export FLASHVARS_BACKUP_DIR='" + want + "'\n"), std::string::npos) << e.output;
}
