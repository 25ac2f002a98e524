// list and show: what the driver holds, read through a read-only open of
// the node. Nothing goes through sio_open, whose defaults would replace the
// settings to be shown.
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "port_view.h"

namespace siotool {

using fieldkit::cli::fail;
using fieldkit::cli::kExitFailed;
using fieldkit::cli::kExitOk;
using fieldkit::cli::message;
using fieldkit::cli::usage_error;

namespace {

constexpr long kDefaultMax = 31;
constexpr long kLargestMax = 1023;

long g_max = kDefaultMax;

void on_list_option(int, const char* arg) { g_max = parse_number("--max", arg, 0, kLargestMax); }

[[noreturn]] void open_failed(int port, int err) {
  char path[32];
  node_path(port, path, sizeof path);
  fail(kExitFailed, "port %d: %s: %s", port, path, strerror(err));
}

}  // namespace

int list_command(int argc, char** argv) {
  static constexpr fieldkit::cli::Option kOptions[] = {
      {"max", 'm', "N", "look at ports 0 to N (at most 1023; default 31)"}, {}};
  if (read_command_line("list [--max N]", kOptions, argc, argv, on_list_option) != 0)
    usage_error("list takes no operands (ports are numbered 0 to --max)");
  const long max = g_max;
  int found = 0, failed = 0;
  for (int port = 0; port <= max; ++port) {
    PortView view;
    // An open that finds no node says the port is absent; looking the node
    // up by its path would miss the simulator's nodes.
    if (int err = view_port(port, &view)) {
      if (port_absent(err)) continue;
      char path[32];
      node_path(port, path, sizeof path);
      message("port %d: %s: %s", port, path, strerror(err));
      ++failed;
      continue;
    }
    char line[256];
    summary_line(view, line, sizeof line);
    printf("%d %s\n", port, line);
    ++found;
  }
  if (found + failed == 0) fail(kExitFailed, "no ports: none of /dev/ttyM0 to /dev/ttyM%ld exists", max);
  return failed ? kExitFailed : kExitOk;
}

int show_command(int argc, char** argv) {
  if (read_command_line("show N", nullptr, argc, argv, nullptr) != 1) usage_error("show takes one port number");
  const int port = parse_port(argv[0]);
  PortView view;
  if (int err = view_port(port, &view)) open_failed(port, err);
  print_labelled(port, view);
  return kExitOk;
}

}  // namespace siotool
