// A program under test as a process of its own, for the tests of programs
// and tools: stdin from /dev/null, stdout and stderr on pipes. Its output can
// be read line by line while it runs (a watcher), or whole once it ends. The
// destructor kills and reaps a program that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace devsim::testkit {

class Program {
 public:
  struct Result {
    int status;       // the exit status, or -1 when it did not exit
    int wait_status;  // as waitpid gave it
    std::string out;
    std::string err;
  };

  // Starts argv (argv[0] a path) with env as its whole environment, or with
  // this process's when env is null. started() tells whether it worked.
  explicit Program(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  // The next whole line of its stdout, without the line feed; nullopt when
  // none comes within limit or the output ends first.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // True while it has not ended (reaps it once it has).
  bool running();
  void signal(int sig);

  // Reads both outputs to their end and waits for the exit; kills it when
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

}  // namespace devsim::testkit
