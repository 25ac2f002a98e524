// sio: the device's serial ports from the shell. Ports are numbers, as in
// the library: port N is /dev/ttyM<N>. list and show read what the driver
// holds without changing it; every other command opens the port through
// libsio, as programs do.
//
// Exit status: 0 done, 1 a device or line failure, 2 a usage error.
#include "cli.h"
#include "commands.h"

namespace {

using namespace fieldkit::cli;

constexpr Command kCommands[] = {
    {"list", "[--max N]",
     "the ports whose nodes exist (0 to 31, or to N),\n"
     "one a line: port, speed, format, flow, the modem\n"
     "lines and the queues (in, out)",
     siotool::list_command},
    {"show", "N", "one port in full, one field a line", siotool::show_command},
    {"set", "N [SPEED] [FORMAT] [--flow none|hw|sw] [--interface 0-3]",
     "set speed, format (8N1, 7E2: data bits, N/O/E/M/S\n"
     "parity, stop bits), flow control and interface;\n"
     "prints what the port then holds",
     siotool::set_command},
    {"lines", "N [dtr=0|1] [rts=0|1] [--wait-change [--timeout MS]]",
     "set DTR and RTS, then print CTS, DSR, RI and DCD;\n"
     "--wait-change prints them again once one changes",
     siotool::lines_command},
    {"break", "N [MS]", "send a break of MS milliseconds (default 250)", siotool::break_command},
    {"send", "N TEXT|- [--escapes] [--timeout MS]",
     "send TEXT (C escapes such as \\r \\n \\x1b with\n"
     "--escapes), or standard input for -",
     siotool::send_command},
    {"recv", "N [--timeout MS] [--until CHAR] [--count N] [--send TEXT]",
     "print what the port receives, until CHAR (\\n,\n"
     "\\x03 ...), N bytes, the time limit or a hang-up;\n"
     "--send TEXT goes out first",
     siotool::recv_command},
    {"term", "N [SPEED]",
     "a terminal on the port; Ctrl-] alone quits after\n"
     "a second, Ctrl-] q at once; Ctrl-] b sends a\n"
     "break, d and r toggle DTR and RTS, s shows the port",
     siotool::term_command},
    {},
};

constexpr Tool kTool = {
    "COMMAND [ARGS]",
    "The device's serial ports, by number: port N is /dev/ttyM<N>. list and show\n"
    "read what the driver holds and change nothing; the other commands open the\n"
    "port through libsio, keeping the speed, format and flow it had.\n"
    "'sio COMMAND --help' shows a command's options.\n",
    nullptr,
    kCommands,
    "Exit status: 0 done, 1 a device or line failure, 2 a usage error.\n",
    true,  // what follows the command is the command's
};

void no_option(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  set_program_name("sio");
  line_buffer_stdout();
  const int n = parse_command_line(kTool, argc, argv, no_option);
  return run_command(kTool, n, argv);
}
