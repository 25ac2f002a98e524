// Test-side helper: a device brought up by the devsim tool (with its serial
// daemon) in a directory of its own, and taken down at the end of the test.
//
//   ToolDevice t;
//   ASSERT_EQ(t.run("up --ports 2").status, 0);
//   int fd = open_port(0);        // the daemon's port, in this process too
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testkit.h"

namespace devsim::testkit {

class ToolDevice {
 public:
  ToolDevice() : dir_(dev_.dir() + "/tool") { setenv("DEVSIM_DIR", dir_.c_str(), 1); }
  ~ToolDevice() { run("down"); }
  ToolDevice(const ToolDevice&) = delete;
  ToolDevice& operator=(const ToolDevice&) = delete;

  // Runs "devsim --dir DIR args".
  ToolRun run(const std::string& args) { return run_tool("--dir '" + dir_ + "' " + args); }
  const std::string& dir() const { return dir_; }

 private:
  SimDevice dev_;  // only for its directory; the tool makes the device
  std::string dir_;
};

// True once pid has ended within timeout_ms; a zombie that nobody has reaped
// yet counts as ended.
inline bool process_ended(int pid, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (kill(pid, 0) != 0) return true;
    char state = '?';
    if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = '?';
      fclose(f);
    }
    if (state == 'Z' || state == 'X') return true;
    usleep(10000);
  }
  return false;
}

// The serial daemon's pid from dir/serial.pid; 0 if none.
inline int daemon_pid(const std::string& dir) {
  int pid = 0;
  if (FILE* f = fopen((dir + "/serial.pid").c_str(), "r")) {
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
  }
  return pid;
}

}  // namespace devsim::testkit
