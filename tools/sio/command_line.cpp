// What the commands share for reading their command lines.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "commands.h"

namespace siotool {

using fieldkit::cli::fail;
using fieldkit::cli::kExitFailed;
using fieldkit::cli::parse_decimal;
using fieldkit::cli::usage_error;

int read_command_line(const char* usage, const fieldkit::cli::Option* options, int argc, char** argv,
                      void (*on_option)(int id, const char* arg)) {
  // The command table stays null, so this reads one command's options and operands. The final
  // false is the opposite of main's tool, which leaves what follows the command name to that
  // command.
  const fieldkit::cli::Tool tool = {usage, nullptr, options, nullptr, nullptr, false};
  return fieldkit::cli::parse_command_line(tool, argc, argv, on_option);
}

int parse_port(const char* text) {
  long n = 0;
  // INT_MAX as the upper bound keeps the cast below lossless. A null text is shown as an empty
  // string.
  if (!parse_decimal(text, 0, INT_MAX, &n)) usage_error("'%s' is not a port number (0 or more)", text ? text : "");
  return static_cast<int>(n);
}

long parse_number(const char* what, const char* text, long min, long max) {
  long n = 0;
  if (!parse_decimal(text, min, max, &n)) usage_error("%s: '%s' is not a number from %ld to %ld", what, text, min, max);
  return n;
}

void write_stdout(const char* buf, long n) {
  // n must not be negative, since the cast to size_t would turn it into a huge length.
  if (fieldkit::cli::write_full(1, buf, static_cast<size_t>(n)) != 0)
    fail(kExitFailed, "standard output: %s", strerror(errno));
}

}  // namespace siotool
