// The tool's commands. Each takes its own arguments, argv[0] being the
// command's name, and returns the exit status (or exits with one).
#pragma once

#include <getopt.h>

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

// The next option of the command (getopt_long over argv, the options
// anywhere among the operands); -1 after the last. An unknown option or a
// missing value is a usage error that names the command.
int next_option(int argc, char** argv, const option* options);

// For a command without options: a usage error for any option.
void no_options(int argc, char** argv);

// The operands, once next_option has given -1: argv[optind] on.
int operand_count(int argc);
char** operands(char** argv);

// A port number as typed (decimal, 0 or more); a usage error else.
int parse_port(const char* text);
// A whole decimal number within [min, max] for the option or operand named
// what; a usage error else.
long parse_number(const char* what, const char* text, long min, long max);

// Writes all of buf to standard output; exits 1 when it cannot.
void write_stdout(const char* buf, long n);

}  // namespace siotool
