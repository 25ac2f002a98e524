// What the commands share for reading their command lines.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "commands.h"
#include "tool_common.h"

namespace siotool {

using fieldkit::tools::fail;
using fieldkit::tools::kExitFailed;
using fieldkit::tools::parse_decimal;
using fieldkit::tools::usage_error;

int next_option(int argc, char** argv, const option* options) {
  opterr = 0;  // the messages are ours
  const int c = getopt_long(argc, argv, ":", options, nullptr);
  if (c == '?') {
    if (optopt) usage_error("%s: unknown option '-%c'", argv[0], optopt);
    usage_error("%s: unknown option '%s'", argv[0], argv[optind - 1]);
  }
  if (c == ':') usage_error("%s: '%s' needs a value", argv[0], argv[optind - 1]);
  return c;
}

void no_options(int argc, char** argv) {
  static const option kNone[] = {{}};
  while (next_option(argc, argv, kNone) != -1) {
  }
}

int operand_count(int argc) { return argc - optind; }
char** operands(char** argv) { return argv + optind; }

int parse_port(const char* text) {
  long n = 0;
  if (!parse_decimal(text, 0, INT_MAX, &n)) usage_error("'%s' is not a port number (0 or more)", text ? text : "");
  return static_cast<int>(n);
}

long parse_number(const char* what, const char* text, long min, long max) {
  long n = 0;
  if (!parse_decimal(text, min, max, &n)) usage_error("%s: '%s' is not a number from %ld to %ld", what, text, min, max);
  return n;
}

void write_stdout(const char* buf, long n) {
  while (n > 0) {
    const ssize_t w = write(1, buf, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail(kExitFailed, "standard output: %s", strerror(errno));
    buf += w;
    n -= w;
  }
}

}  // namespace siotool
