// devsim script, record and replay: a scenario as the far end of the ports
// and the field wiring of the DIs, beside a program under test; a real
// program's serial traffic recorded as such a scenario.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../script/recording.h"
#include "../script/script.h"
#include "../script/script_run.h"
#include "command.h"

namespace devsim::tool {
namespace {

// How long a program may take to end by itself once the scenario is over,
// and then after SIGTERM, before it is killed.
constexpr int kGraceMs = 500;
constexpr int kTermMs = 2000;
// A scenario file larger than this is not one.
constexpr size_t kMaxScript = 16u << 20;

// The handler sets this and the Runner gets its address through set_stop, so a signal can end a
// scenario midway; volatile sig_atomic_t is the type C and C++ let a handler write.
volatile sig_atomic_t g_stop = 0;
// The process a stop signal is passed on to, 0 when there is none. The test for a positive value
// matters, because kill with pid 0 signals the caller's whole process group.
volatile pid_t g_child = 0;

// Does no more than set a flag and call kill, since a signal handler may use only
// async-signal-safe functions. The child gets the same signal that came here.
void on_stop(int sig) {
  g_stop = 1;
  if (g_child > 0) kill(g_child, sig);
}

// The zeroed sa_flags leave SA_RESTART off, so a signal interrupts a blocking call with EINTR; the
// waitpid loops in this file retry for that reason.
void catch_stops() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

std::string read_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) usage_error("cannot read the scenario %s: %s", path, strerror(errno));
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    // An interrupted read returns -1, not 0, so the loop condition holds and the read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usage_error("cannot read the scenario %s: %s", path, strerror(errno));
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so an endless input such as a device is given up at most 64 KiB
    // past the limit; a file of exactly 16 MiB still passes.
    if (text.size() > kMaxScript) usage_error("%s is larger than a scenario can be (%zu bytes)", path, kMaxScript);
  }
  close(fd);
  return text;
}

// Takes a status as waitpid fills it in: a program that called exit(3) gives "exit status 3", one
// ended by a signal gives that signal's name.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// The program under test, started through "devsim run" on the device in dir.
class Child {
 public:
  Child(const Context& ctx, const std::string& dir, char** argv, int argc) {
    std::vector<std::string> args = {ctx.self, "--dir", dir, "run", "--"};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    // These pointers lead into the strings of args, so args must not change between here and
    // execv, which also needs the closing null.
    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // Empties the stdio buffers before the fork, so output printed so far comes out ahead of the
    // program's and the child holds no copy of it.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) fail("cannot start %s: %s", argv[0], strerror(errno));
    if (pid_ == 0) {
      // Until execv the child still has on_stop installed, which would only set the child's own
      // copy of g_stop; with the defaults back, a stop in that gap ends it.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      execv(cargs[0], cargs.data());
      fprintf(stderr, "devsim: cannot run %s: %s\n", cargs[0], strerror(errno));
      // _exit skips the exit handlers and buffers inherited from the parent; 127 is what shells
      // return for a command that cannot be run.
      _exit(127);
    }
    g_child = pid_;
  }

  // True once it has ended (reaped here).
  bool ended() {
    // A reaped pid cannot be waited for twice, so the status is kept. Wait statuses are not
    // negative, which lets -1 stand for still running.
    if (status_ >= 0) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      // The system may give a reaped pid to another process, so on_stop must no longer signal it.
      g_child = 0;
      return true;
    }
    return false;
  }

  // Empty while the program runs, and report_failure then leaves the note out. Calling it may reap
  // the program, as it goes through ended().
  std::string note() {
    return ended() ? "the program had ended: " + describe_status(status_) : std::string();
  }

  // Lets it end by itself for a moment, then asks it to, then makes it.
  void end() {
    // Each wait returns as soon as the program is reaped, so the full 500 ms and 2000 ms pass only
    // for one that does not react.
    if (wait_ms(kGraceMs)) return;
    kill(pid_, SIGTERM);
    if (wait_ms(kTermMs)) return;
    kill(pid_, SIGKILL);
    wait_ms(-1);
  }

 private:
  // Polls every 5 ms and counts the sleeps, not a clock: 500 gives 101 checks, at 0, 5 and so on
  // to 500. A negative ms waits without limit, which end() uses only after SIGKILL.
  bool wait_ms(int ms) {
    for (int waited = 0; ms < 0 || waited <= ms; waited += 5) {
      if (ended()) return true;
      usleep(5000);
    }
    return false;
  }

  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs "devsim --dir DIR ARGS..." quietly; its exit status.
int run_self(const Context& ctx, const std::string& dir, std::vector<std::string> args) {
  // args came in by value, so putting the common words in front leaves the caller's list alone.
  args.insert(args.begin(), {ctx.self, "--dir", dir});
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    // Only standard output is silenced; error messages of the inner command still reach the user.
    if (null >= 0) dup2(null, 1);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal gives -1, as a failed fork does, so callers can take anything but
  // 0 as failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A device of the run's own, in a fresh directory, taken down at the end.
class OwnDevice {
 public:
  OwnDevice(const Context& ctx, int ports) : ctx_(ctx) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/devsim-script.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and dir_ is set only afterwards.
    if (!mkdtemp(templ.data())) fail("cannot make a directory for the device: %s", strerror(errno));
    dir_ = templ;
    if (run_self(ctx_, device(), {"up", "--ports", std::to_string(ports)}) != 0) {
      // The destructor does not run for an object whose constructor did not finish, so a half-made
      // device is cleared away here before fail.
      run_self(ctx_, device(), {"down"});
      rmdir(dir_.c_str());
      fail("cannot bring a device up in %s", dir_.c_str());
    }
  }
  // The order matters: rmdir removes only an empty directory, so the device has to be taken down
  // first.
  ~OwnDevice() {
    run_self(ctx_, device(), {"down"});
    rmdir(dir_.c_str());
  }
  // A copy would take the same device down a second time.
  OwnDevice(const OwnDevice&) = delete;
  OwnDevice& operator=(const OwnDevice&) = delete;
  std::string device() const { return dir_ + "/device"; }

 private:
  // Held by reference and used again in the destructor, so the Context must outlive this object.
  const Context& ctx_;
  std::string dir_;
};

// What --help shows of each command: its usage and line from kCommands,
// and its options.
constexpr fieldkit::cli::Option kScriptOptions[] = {
    {"run", 1, nullptr, "start PROGRAM (after --) on the device and end it with the scenario"},
    {nullptr, 0, nullptr, nullptr},
};
// This table feeds the help text; parse_script_args matches the names itself, so a new option has
// to be added in both places.
constexpr fieldkit::cli::Option kReplayOptions[] = {
    {"tolerance", 1, "MS", "how much later than its within each expect may come (1000)"},
    {"scale", 2, "F", "stretch the recorded waits and limits by F (0.01 to 100; 1)"},
    {nullptr, 0, nullptr, nullptr},
};
constexpr fieldkit::cli::Option kRecordOptions[] = {
    {"out", 1, "FILE", "where the recording goes"},
    {nullptr, 0, nullptr, nullptr},
};

// Declared ahead because it reads kCommands, which can only be defined after the command functions
// that call this.
[[noreturn]] void show_help(const char* cmd, const fieldkit::cli::Option* options);

// The value of "--name VALUE" or "--name=VALUE" at argv[*i] (moving *i past
// it), or null when argv[*i] is not that option.
const char* option_value(const char* name, int argc, char** argv, int* i) {
  const char* arg = argv[*i];
  if (strncmp(arg, "--", 2) != 0) return nullptr;
  const size_t len = strlen(name);
  if (strncmp(arg + 2, name, len) != 0) return nullptr;
  // For name "scale", "--scale=2" has '=' at index 7 and the value starts at index 8; "--scaled"
  // has 'd' there and is not this option.
  if (arg[2 + len] == '=') return arg + 3 + len;
  if (arg[2 + len] != '\0') return nullptr;
  if (*i + 1 >= argc) usage_error("--%s needs a value", name);
  // Moving *i onto the value makes the caller's loop step over it, so it is not taken for the
  // scenario file.
  return argv[++*i];
}

// --help shows the command's help, --version the tool's: both exit.
void answer_builtin(const char* cmd, const fieldkit::cli::Option* options, const char* arg) {
  if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) show_help(cmd, options);
  if (!strcmp(arg, "--version")) fieldkit::cli::print_version();
}

struct ScriptArgs {
  const char* file = nullptr;
  bool run = false;
  script::Timing timing;
  int program = 0;  // index of the program in argv; 0 for none
};

// One parser for both commands: replay is script with --run implied and a tolerance of 1000 ms,
// set before the loop so that --tolerance can override it.
ScriptArgs parse_script_args(const char* cmd, int argc, char** argv, bool replay) {
  ScriptArgs a;
  if (replay) {
    a.run = true;
    a.timing.tolerance_ms = 1000;
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!strcmp(arg, "--")) {
      // Parsing stops here, so the program's own options are never read as devsim's. A trailing
      // "--" makes the index equal argc, which the check after the loop rejects.
      a.program = i + 1;
      break;
    }
    const char* value = nullptr;
    answer_builtin(cmd, replay ? kReplayOptions : kScriptOptions, arg);
    if (!strcmp(arg, "--run") && !replay) {
      a.run = true;
    } else if ((value = option_value("tolerance", argc, argv, &i))) {
      a.timing.tolerance_ms = static_cast<int>(parse_long(value, 0, script::kMaxStepMs, "--tolerance"));
    } else if ((value = option_value("scale", argc, argv, &i))) {
      char* end = nullptr;
      a.timing.scale = strtod(value, &end);
      // The range is written as a negated "inside" test so that NaN, which strtod accepts, is
      // refused too. Trailing text, as in "2x", leaves end short of the terminator.
      if (!*value || *end || !(a.timing.scale >= 0.01 && a.timing.scale <= 100))
        usage_error("--scale must be a factor from 0.01 to 100, not '%s'", value);
    } else if (arg[0] == '-' && arg[1]) {
      usage_error("%s: unknown option '%s'", cmd, arg);
    } else if (!a.file) {
      a.file = arg;
    } else {
      usage_error("%s takes one scenario file; put the program after --", cmd);
    }
  }
  if (!a.file) usage_error("%s needs a scenario file", cmd);
  // Index 0 can mean "none" because the loop starts at 1, so a real program index is at least 2.
  if (a.run && (!a.program || a.program >= argc)) usage_error("%s needs a program after --", cmd);
  if (!a.run && a.program) usage_error("%s runs a program only with --run", cmd);
  return a;
}

void report_failure(const char* file, const script::Failure& f) {
  // A step's line as written; a long one (a recorded burst) cut short.
  constexpr size_t kShownLine = 200;
  // A failure from before the first step, such as a far end that did not open, has no scenario
  // line to show.
  if (f.step) {
    const std::string& text = f.step->text;
    const bool cut = text.size() > kShownLine;
    fprintf(stderr, "devsim: %s:%d: failed: %.*s%s\n", file, f.step->line,
            static_cast<int>(cut ? kShownLine : text.size()), text.c_str(), cut ? "..." : "");
  }
  fprintf(stderr, "  expected: %s\n  came:     %s\n", f.expected.c_str(), f.came.c_str());
  if (!f.note.empty()) fprintf(stderr, "  (%s)\n", f.note.c_str());
}

// Parses the scenario first, so a bad file starts nothing; then finds or makes a device, opens the
// far ends, and plays the steps with or without a program. Returns 0 when all steps passed and 1
// when not.
int run_scenario(Context& ctx, const char* cmd, int argc, char** argv, bool replay) {
  const ScriptArgs a = parse_script_args(cmd, argc, argv, replay);
  script::Script s;
  std::string why;
  if (!script::parse_script(read_file(a.file), &s, &why)) usage_error("%s:%s", a.file, why.c_str());

  // A run brings a device of its own up, unless it is told of one that is.
  std::unique_ptr<OwnDevice> own;
  std::string dir = ctx.dir;
  State* st = nullptr;
  // With DEVSIM_DIR set the run uses that device if it can be mapped; otherwise st stays null and
  // a private one is made below.
  if (a.run && getenv("DEVSIM_DIR")) st = map_state(dir.c_str(), false);
  if (!st && a.run) {
    int ports = 2;
    // Ports count from 0, so a scenario whose highest port is 4 needs 5 of them; there are never
    // fewer than 2.
    for (int p : s.ports) ports = std::max(ports, p + 1);
    // Owned outside the block below, so the device is taken down only after the Runner is gone and
    // the program has ended.
    own = std::make_unique<OwnDevice>(ctx, ports);
    dir = own->device();
    st = map_state(dir.c_str(), false);
    if (!st) fail("the device in %s did not come up", dir.c_str());
  }
  // Without --run nothing is brought up here: the device has to exist already.
  if (!st) st = &ctx.need_state();

  catch_stops();
  script::Failure failure;
  bool passed = false;
  {
    script::Runner runner(*st, dir, s, a.timing);
    runner.set_stop(&g_stop);
    // Comes before the program is started, so that it finds the far ends open from its first
    // access.
    if (!runner.open_far_ends(&failure.came)) {
      failure.expected = "a far end for every port the scenario names";
    } else if (!a.run) {
      passed = runner.run(&failure);
    } else {
      Child child(ctx, dir, argv + a.program, argc - a.program);
      // The callback lets a failure mention that the program had already ended, often the real
      // reason an expected byte did not come.
      passed = runner.run(&failure, [&] { return child.note(); });
      // Reached whether the scenario passed or failed, so the program is reaped either way.
      child.end();
    }
  }
  if (passed) {
    fprintf(stderr, "devsim: %s: %zu steps passed\n", a.file, s.steps.size());
    return 0;
  }
  report_failure(a.file, failure);
  return 1;
}

int script_command(Context& ctx, int argc, char** argv) { return run_scenario(ctx, "script", argc, argv, false); }
int replay_command(Context& ctx, int argc, char** argv) { return run_scenario(ctx, "replay", argc, argv, true); }

std::string record_preload_path(const Context& ctx) {
  // A non-empty variable wins. Otherwise the library is looked for relative to the executable:
  // /opt/bin/devsim leads to /opt/bin/../lib/libdevsim-record.so.
  if (const char* p = getenv("DEVSIM_RECORD_PRELOAD"); p && *p) return p;
  return ctx.self.substr(0, ctx.self.rfind('/')) + "/../lib/libdevsim-record.so";
}

// Writes text to path through a temporary file beside it.
bool write_file(const std::string& path, const std::string& text) {
  // In the same directory, so rename stays within one file system and replaces the target in one
  // step: a reader finds the old file or the whole new one.
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // write may take fewer bytes than asked, so the next round goes on from where it stopped.
    off += static_cast<size_t>(n);
  }
  // The result of close counts as well, because some file systems report a failed write only then.
  const bool ok = off == text.size() && close(fd) == 0;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Runs the program with a preloaded library that logs to a temporary file, then turns the log into
// a scenario. The program's own exit status is passed on; 3 means a file could not be written.
int record_command(Context& ctx, int argc, char** argv) {
  const char* out = nullptr;
  int program = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--")) {
      program = i + 1;
      break;
    }
    answer_builtin("record", kRecordOptions, argv[i]);
    if (const char* value = option_value("out", argc, argv, &i))
      out = value;
    else
      usage_error("record: unknown option '%s'", argv[i]);
  }
  if (!out || !*out) usage_error("record needs --out FILE");
  if (!program || program >= argc) usage_error("record needs a program after --");
  const std::string preload = record_preload_path(ctx);
  // Checked up front because the dynamic loader only warns about a preload it cannot find and runs
  // the program anyway, with nothing recorded.
  if (access(preload.c_str(), R_OK) != 0) fail("the recording library %s is not there", preload.c_str());

  std::string log = std::string(out) + ".log.XXXXXX";
  // Also shows that the output directory can be written to before the program is run.
  const int log_fd = mkstemp(log.data());
  if (log_fd < 0) {
    fprintf(stderr, "devsim: cannot write beside %s: %s\n", out, strerror(errno));
    return 3;
  }
  // Only the name is needed from here on: the child gets it in DEVSIM_RECORD_LOG and the log is
  // opened afresh for reading.
  close(log_fd);

  std::string command;
  for (int i = program; i < argc; ++i) command += std::string(command.empty() ? "" : " ") + argv[i];
  catch_stops();
  fflush(nullptr);
  // Taken before the fork, and its counterpart after the reaping, so the two times enclose
  // everything the program did.
  const uint64_t start = monotonic_ns();
  const pid_t pid = fork();
  if (pid < 0) fail("cannot start %s: %s", argv[program], strerror(errno));
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    std::string preloads = preload;
    // A preload the user already had is kept, after the recorder's. The environment is changed in
    // the child only.
    if (const char* old = getenv("LD_PRELOAD"); old && *old) preloads += std::string(":") + old;
    setenv("LD_PRELOAD", preloads.c_str(), 1);
    setenv("DEVSIM_RECORD_LOG", log.c_str(), 1);
    execvp(argv[program], argv + program);
    fprintf(stderr, "devsim: cannot run %s: %s\n", argv[program], strerror(errno));
    _exit(127);
  }
  g_child = pid;
  int status = 0;
  // A stop signal is passed to the program by on_stop and only interrupts this wait; the loop goes
  // on until the program ends, so a recording stopped with Ctrl-C is still written.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  const uint64_t end = monotonic_ns();

  script::RecordingInfo info{command, start, end, describe_status(status)};
  int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
  std::string raw;
  char buf[65536];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  unlink(log.c_str());
  int skipped = 0;
  const std::string text = script::recording_to_script(raw, info, &skipped);
  if (skipped) fprintf(stderr, "devsim: record: %d lines of the log could not be read\n", skipped);
  if (!write_file(out, text)) {
    fprintf(stderr, "devsim: cannot write %s: %s\n", out, strerror(errno));
    return 3;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shells' convention for death by a signal: SIGTERM, 15, gives 143.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// The entry with the null name ends the table; show_help walks it up to there.
const Command kCommands[] = {
    {"script", "[--run] FILE [-- PROGRAM [ARGS...]]",
     "play a scenario as the ports' far ends and the DIs; --run starts PROGRAM beside it",
     script_command},
    {"record", "--out FILE -- PROGRAM [ARGS...]",
     "run PROGRAM and write what it did on /dev/ttyM* and /dev/lcm as a scenario", record_command},
    {"replay", "FILE [--tolerance MS] [--scale F] -- PROGRAM [ARGS...]",
     "script --run on a recording; each expect may come MS later (1000), times scaled by F", replay_command},
    {nullptr, nullptr, nullptr, nullptr},
};

void show_help(const char* cmd, const fieldkit::cli::Option* options) {
  for (const Command* c = kCommands; c->name; ++c) {
    if (strcmp(c->name, cmd) != 0) continue;
    const std::string synopsis = std::string(cmd) + " " + c->usage;
    const std::string about = std::string("\n") + c->help + "\n";
    // Tool receives bare pointers into synopsis and about, so both strings must live until
    // print_help returns.
    fieldkit::cli::print_help(fieldkit::cli::Tool{synopsis.c_str(), about.c_str(), options, nullptr, nullptr, true}, stdout);
  }
  exit(0);
}

}  // namespace

// The null hooks mean that scenarios add nothing to bringing a device up or down, its status or
// its faults.
const Module script_module = {
    .name = "script",
    .commands = kCommands,
    .up = nullptr,
    .down = nullptr,
    .status = nullptr,
    .fault = nullptr,
};

}  // namespace devsim::tool
