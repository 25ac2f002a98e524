// The tool's commands. Each takes its own arguments, argv[0] being the
// command's name, and returns the exit status (or exits with one).
#pragma once

#include "cli.h"

namespace siotool {

int list_command(int argc, char** argv);
int show_command(int argc, char** argv);
int set_command(int argc, char** argv);
int lines_command(int argc, char** argv);
int break_command(int argc, char** argv);
int send_command(int argc, char** argv);
int recv_command(int argc, char** argv);
int term_command(int argc, char** argv);

// ---- What the commands share for their command lines ----

// Reads a command's options with the CLI core: each option of the table
// goes to on_option, --help prints "Usage: sio USAGE" and the options.
// Leaves the operands in argv[0..] and returns their count.
int read_command_line(const char* usage, const fieldkit::cli::Option* options, int argc, char** argv,
                      void (*on_option)(int id, const char* arg));

// A port number as typed (decimal, 0 or more); a usage error else.
int parse_port(const char* text);
// A whole decimal number within [min, max] for the option or operand named
// what; a usage error else.
long parse_number(const char* what, const char* text, long min, long max);

// Writes all of buf to standard output; exits 1 when it cannot.
void write_stdout(const char* buf, long n);

}  // namespace siotool
