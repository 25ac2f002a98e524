// A program under test as a process of its own, for the tests of programs
// and tools: stdin from /dev/null or from the input given, stdout on a pipe,
// stderr on a pipe or the test's own. Its output can be read line by line
// while it runs (a watcher), or whole once it ends. The destructor kills and
// reaps a program that is still running.
//
//   Program p({PORTLOOP_PATH}, {.emulated = true, .stderr_to_log = true});
//   EXPECT_EQ(p.line(), "Initialize the variable.");
//   EXPECT_EQ(p.stop(SIGTERM), 128 + SIGTERM);
//
//   Program::Result r = run_program({tool, "list"}, {.input = "..."});
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace devsim::testkit {

struct ProgramOptions {
  std::string input = {};          // its standard input; empty: /dev/null
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored); -1: none
  // Its whole environment; none: this process's (the preload and the
  // test's device included).
  std::optional<std::vector<std::string>> env = {};
  // A program of this build: cross builds run it under $FIELDKIT_EMULATOR.
  bool emulated = false;
  // Its stderr is the test's own, so that sanitizer reports land in the
  // test's log and a chatty program never blocks on a full pipe; finish()
  // then gives no err.
  bool stderr_to_log = false;
  // Its stdout is the test's own too (a server nobody reads); line() and
  // rest() then give nothing.
  bool stdout_to_log = false;
};

class Program {
 public:
  using Options = ProgramOptions;

  struct Result {
    int status;       // the exit status, or -1 when it did not exit
    int wait_status;  // as waitpid gave it
    std::string out;
    std::string err;
  };

  // Starts argv (argv[0] a path, or a name looked up in PATH).
  // started() tells whether it worked.
  explicit Program(const std::vector<std::string>& argv, const Options& options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  // The next whole line of its stdout, without the line feed; nullopt when
  // none comes within limit or the output ends first.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The rest of its stdout, up to its end or to the limit.
  std::string rest(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // True while it has not ended (reaps it once it has).
  bool running();
  void signal(int sig);

  // Its exit status (0 to 255, or 128 + the signal that ended it); nullopt
  // while it still runs at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Sends sig, and SIGKILL if it has not ended within grace; what wait gives.
  std::optional<int> stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(3));

  // Reads its outputs to their end and waits for the exit; kills it when
  // it does not end within limit.
  Result finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void reap(int wait_status);

  bool started_ = false;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int wait_status_ = -1;
  std::string pending_;  // stdout read but not yet handed out
};

// Runs a program of this build to its end, under $FIELDKIT_EMULATOR in
// cross builds. Aborts the test program when it cannot be started.
Program::Result run_program(const std::vector<std::string>& argv, ProgramOptions options = {});

// The value of an environment variable that ctest sets for the test; aborts
// with a message naming it when it is missing or empty.
std::string env_or_die(const char* name);

// Splits a command line on blanks, for arguments that hold no quoting.
std::vector<std::string> words(const std::string& text);

// The command line of a tool of this build, whose path ctest gives in the
// variable env_name (DIO_TOOL, SIO_TOOL), with its arguments; cross builds
// run it under $FIELDKIT_EMULATOR.
std::vector<std::string> tool_command(const char* env_name, const std::vector<std::string>& args);

// What a program on the simulated device needs in its environment, taken
// from this test's: the preload, the device directory, the sanitizer
// options, PATH and the cross emulator.
std::vector<std::string> sim_environment();

}  // namespace devsim::testkit
