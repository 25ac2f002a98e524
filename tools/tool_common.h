// What the command-line tools share: exit statuses, messages on stderr (one
// line each, led by the tool's name) and strict number parsing. The tools use
// only the libraries' public headers.
#pragma once

#include <stdint.h>

namespace fieldkit::tools {

enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,  // the device or the data said no (each tool says what that means)
  kExitUsage = 2,   // the command line was wrong
  kExitIo = 3,      // reading or writing failed
};

// The tool's name for messages; set once at the start of main.
void set_program_name(const char* name);
const char* program_name();

// Prints "NAME: message" on stderr.
void message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the message and "Try 'NAME --help'." on stderr, then exits with kExitUsage.
[[noreturn]] void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the message, then exits with status.
[[noreturn]] void fail(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Parses a whole decimal (or 0x hex) number within [min, max]; false for
// anything else (empty, trailing text, out of range).
bool parse_long(const char* text, long min, long max, long* out);
bool parse_u32(const char* text, uint32_t* out);
// Same as parse_long, in plain decimal only (an optional '-', then digits),
// for numbers people count in: "010" is ten, "0x3" is refused.
bool parse_decimal(const char* text, long min, long max, long* out);

// True when the two strings are equal.
bool same(const char* a, const char* b);

// Makes stdout line-buffered, so that a pipe or a log sees each line at once.
void line_buffer_stdout();

}  // namespace fieldkit::tools
