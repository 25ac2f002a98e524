// sio: the device's serial ports from the shell. Ports are numbers, as in
// the library: port N is /dev/ttyM<N>. list and show read what the driver
// holds without changing it; every other command opens the port through
// libsio, as programs do.
//
// Exit status: 0 done, 1 a device or line failure, 2 a usage error.
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "tool_common.h"

#ifndef FIELDKIT_VERSION
#error "FIELDKIT_VERSION is set by the build"
#endif

namespace {

using namespace fieldkit::tools;

struct Command {
  const char* name;
  const char* args;
  const char* help;  // lines after the first start with spaces
  int (*run)(int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"list", "[--max N]",
     "the ports whose nodes exist (0 to 31, or to N), one a line: port, speed,\n"
     "    format, flow, the modem lines and the queues (in, out)",
     siotool::list_command},
    {"show", "N", "one port in full, one field a line", siotool::show_command},
    {"set", "N [SPEED] [FORMAT] [--flow none|hw|sw] [--interface 0-3]",
     "set speed, format (8N1, 7E2: data bits, N/O/E/M/S parity, stop bits),\n"
     "    flow control and the interface; prints what the port then holds",
     siotool::set_command},
    {"lines", "N [dtr=0|1] [rts=0|1] [--wait-change [--timeout MS]]",
     "set DTR and RTS, then print CTS, DSR, RI and DCD; --wait-change prints\n"
     "    them again once one of them changes",
     siotool::lines_command},
    {"break", "N [MS]", "send a break of MS milliseconds (default 250, at most 2147)", siotool::break_command},
    {"send", "N TEXT|- [--escapes] [--timeout MS]",
     "send TEXT (C escapes such as \\r \\n \\x1b with --escapes), or standard\n"
     "    input for -; waits until it has left the port",
     siotool::send_command},
    {"recv", "N [--timeout MS] [--until CHAR] [--count N] [--send TEXT]",
     "print what the port receives, until CHAR (\\n, \\r, \\x03 ...), N bytes,\n"
     "    the time limit or a hang-up; --send TEXT (with C escapes) goes out first",
     siotool::recv_command},
    {"term", "N [SPEED]",
     "an interactive terminal on the port; Ctrl-] then q quits, b sends a\n"
     "    break, d and r toggle DTR and RTS, s shows the port",
     siotool::term_command},
};

void print_usage(FILE* out) {
  const char* lead = "usage:";
  for (const Command& c : kCommands) {
    fprintf(out, "%s sio %s %s\n", lead, c.name, c.args);
    lead = "      ";
  }
  fprintf(out, "%s sio --help | --version\n", lead);
}

void print_help() {
  print_usage(stdout);
  fputs(
      "\nThe device's serial ports, by number: port N is /dev/ttyM<N>. list and show\n"
      "read what the driver holds and change nothing; the other commands open the\n"
      "port through libsio, keeping the speed, format and flow it had.\n\n",
      stdout);
  for (const Command& c : kCommands) printf("  %-6s %s\n", c.name, c.help);
  fputs("\nExit status: 0 done, 1 a device or line failure, 2 a usage error.\n", stdout);
}

const Command* find(const char* name) {
  for (const Command& c : kCommands)
    if (same(c.name, name)) return &c;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  set_program_name("sio");
  line_buffer_stdout();
  if (argc < 2) {
    print_usage(stderr);
    return kExitUsage;
  }
  const char* first = argv[1];
  if (same(first, "--help") || same(first, "-h") || same(first, "help")) {
    print_help();
    return kExitOk;
  }
  if (same(first, "--version")) {
    printf("sio %s\n", FIELDKIT_VERSION);
    return kExitOk;
  }
  const Command* c = find(first);
  if (!c) usage_error("unknown command '%s'", first);
  // "sio CMD --help" prints the command's own lines.
  for (int i = 2; i < argc && !same(argv[i], "--"); ++i)
    if (same(argv[i], "--help") || same(argv[i], "-h")) {
      printf("usage: sio %s %s\n  %s\n", c->name, c->args, c->help);
      return kExitOk;
    }
  return c->run(argc - 1, argv + 1);
}
