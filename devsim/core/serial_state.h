// Simulated serial ports "/dev/ttyM<N>": each present port is backed by a
// real pty whose slave the program opens; what a pty cannot do is kept here.
#pragma once

#include <atomic>
#include <cstdint>

#include "node_faults.h"

namespace devsim {

inline constexpr int kMaxPorts = 64;

struct PortState {
  NodeFaults faults;
  std::atomic<int32_t> present;  // 1 once tty_path is valid
  char tty_path[108];            // the pty slave that stands in for the node
};

struct SerialState {
  PortState port[kMaxPorts];
};

}  // namespace devsim
