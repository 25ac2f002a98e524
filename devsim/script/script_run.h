// Runs a parsed scenario on a simulated device that is up: it holds the far
// end (the peer pty) of every port the scenario names, as a far-end program
// does, and sets the DIs and reads the DOs in the device's state.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "../core/state.h"
#include "script.h"

namespace devsim::script {

struct Timing {
  int tolerance_ms = 0;  // added to every expect's limit
  double scale = 1.0;    // stretches waits and the limits that steps give
};

// Why a step failed, for the report.
struct Failure {
  const Step* step = nullptr;  // null: the far ends could not be set up
  std::string expected;        // escaped where it is bytes
  std::string came;
  std::string note;            // what else the runner knows (the program ended ...)
};

class Runner {
 public:
  Runner(State& st, std::string dir, const Script& script, Timing timing);
  ~Runner();  // lets go of the far ends, as a far-end program's last close does
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Opens the far end of every port the scenario names, so that the program
  // finds them there from its start. False with *why when one cannot be.
  bool open_far_ends(std::string* why);

  // Runs the steps in order; true when all passed, else false with *failure
  // for the first that did not. note() is asked for a line of context when a
  // step fails (the program has ended, say).
  bool run(Failure* failure, const std::function<std::string()>& note = nullptr);

  // A flag that a signal handler sets: the step under way fails at once.
  void set_stop(const volatile sig_atomic_t* stop) { stop_ = stop; }

 private:
  struct Far {
    int port;
    int fd = -1;
    std::string received;  // what the program sent and no step took yet
  };

  Far* far(int port);
  bool attach(Far& f, std::string* why);
  void detach(Far& f);
  // Reads what the far ends receive until deadline_ns (monotonic), or
  // only what is there when it has passed.
  void pump(uint64_t deadline_ns);
  uint64_t limit_ns(const Step& s) const;
  bool step(const Step& s, Failure* failure);
  bool expect(const Step& s, Far& f, Failure* failure);
  bool send(const Step& s, Far& f, Failure* failure);
  bool stopped() const { return stop_ && *stop_; }

  State& st_;
  std::string dir_;
  const Script& script_;
  Timing timing_;
  std::vector<Far> fars_;
  const volatile sig_atomic_t* stop_ = nullptr;
};

}  // namespace devsim::script
