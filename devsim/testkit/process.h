// Test-side helper: runs a program as a process of its own, with its input
// given and its standard output and error kept apart, for tests of the
// command-line tools. The child inherits the environment, so it runs under
// the preload on the test's simulated device.
#pragma once

#include <string>
#include <vector>

namespace devsim::testkit {

struct ProcessRun {
  int status;  // exit status, or -1 if it did not exit (a signal)
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;             // its standard input
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1 none
};

// Runs argv (the program first). Cross builds run it, a device program,
// under $FIELDKIT_EMULATOR.
ProcessRun run_program(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace devsim::testkit
