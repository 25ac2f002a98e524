// The serial line daemon that `devsim up` starts: it holds the pty masters
// of the simulated ports and connects each to its far end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "command.h"

namespace devsim::tool {

// What is at the other end of a port's line.
enum class FarEnd { peer, link, loopback };

struct PortPlan {
  int port;
  FarEnd far;
  int partner;  // the other port of a link
};

// The file names the daemon keeps in the state directory.
std::string peer_link_path(const Context& ctx, int port);  // DIR/ttyM<N>.peer
std::string serial_pid_path(const Context& ctx);            // DIR/serial.pid

// Forks the daemon, which makes a pty for every planned port, publishes it in
// the state and connects its far end. Returns once the ports are usable: 0,
// or 1 after printing why they could not be set up.
int start_serial_daemon(Context& ctx, const std::vector<PortPlan>& plan);

// The pid of this directory's daemon, if one runs; 0 otherwise.
pid_t running_daemon(const Context& ctx);

// Stops the daemon of this state directory, if one runs, and removes its
// files.
void stop_serial_daemon(Context& ctx);

}  // namespace devsim::tool
