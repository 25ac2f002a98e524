// lines and break: the modem lines and breaks through the library's calls.
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "port_access.h"
#include "sio.h"
#include "status_wait.h"

namespace siotool {

using fieldkit::cli::fail;
using fieldkit::cli::kExitFailed;
using fieldkit::cli::kExitOk;
using fieldkit::cli::usage_error;

namespace {

constexpr long kDefaultBreakMs = 250;
// sio_break_ex takes nanoseconds in an int.
constexpr long kLongestBreakMs = 2147;

// "dtr=1" and the like: true when text names the line; the level in *level.
bool line_setting(const char* text, const char* line, int* level) {
  const size_t n = strlen(line);
  // False means the text is not a setting of this line, so the caller can try the next name. Once
  // the name and '=' match, a bad value such as "dtr=10" is a usage error at once.
  if (strncmp(text, line, n) != 0 || text[n] != '=') return false;
  const char* v = text + n + 1;
  if ((v[0] != '0' && v[0] != '1') || v[1]) usage_error("lines: '%s': %s takes 0 or 1", text, line);
  *level = v[0] - '0';
  return true;
}

// The option callback gets no context pointer, so its results land in these globals. A timeout of
// -1 means the option was not given; 0 is a valid typed value.
bool g_wait = false;
long g_timeout_ms = -1;

void on_lines_option(int id, const char* arg) {
  if (id == 'w') g_wait = true;
  if (id == 't') g_timeout_ms = parse_number("--timeout", arg, 0, 0x7fffffff);
}

void print_status(int s) {
  printf("cts=%d dsr=%d ri=%d dcd=%d\n", (s & SIO_LS_CTS) ? 1 : 0, (s & SIO_LS_DSR) ? 1 : 0, (s & SIO_LS_RI) ? 1 : 0,
         (s & SIO_LS_DCD) ? 1 : 0);
}

}  // namespace

int lines_command(int argc, char** argv) {
  static constexpr fieldkit::cli::Option kOptions[] = {
      {"wait-change", 'w', nullptr, "wait until a status line changes, then print\nthem again"},
      {"timeout", 't', "MS", "with --wait-change: give up after MS ms\n(exit status 1)"},
      {}};
  const int n = read_command_line("lines N [dtr=0|1] [rts=0|1] [--wait-change [--timeout MS]]", kOptions, argc,
                                  argv, on_lines_option);
  const bool wait = g_wait;
  const long timeout_ms = g_timeout_ms;
  // Wrong usage is reported before open_port, so a mistyped command line leaves the port
  // untouched.
  if (timeout_ms >= 0 && !wait) usage_error("lines: --timeout goes with --wait-change");
  char** ops = argv;
  if (n < 1 || n > 3) usage_error("lines takes a port number, then dtr=0|1 and rts=0|1");
  const int port = parse_port(ops[0]);
  // -1 marks a line that was not mentioned. It keeps that line's level from being set below and
  // lets the loop spot a setting given twice.
  int dtr = -1, rts = -1;
  for (int i = 1; i < n; ++i) {
    int level = 0;
    int* slot = line_setting(ops[i], "dtr", &level) ? &dtr : line_setting(ops[i], "rts", &level) ? &rts : nullptr;
    if (!slot) usage_error("lines: '%s' is neither dtr=0|1 nor rts=0|1", ops[i]);
    if (*slot >= 0) usage_error("lines: '%s' given twice", ops[i]);
    *slot = level;
  }
  open_port(port);
  // Refused before DTR changes, so that a refusal changes nothing.
  if (rts >= 0 && (sio_getflow(port) & SIO_FLOW_HARDWARE))
    fail(kExitFailed, "port %d: RTS is driven by hardware flow control (SIO_ERR_HWFLOW); "
                      "'sio set %d --flow none' frees it",
         port, port);
  // DTR is set before RTS in whichever order they were typed, and the status is read after both,
  // so it is taken with the new levels requested.
  if (dtr >= 0)
    if (int rc = sio_DTR(port, dtr); rc != SIO_OK) library_failure(port, "sio_DTR", rc);
  if (rts >= 0)
    if (int rc = sio_RTS(port, rts); rc != SIO_OK) library_failure(port, "sio_RTS", rc);
  const int status = sio_lstatus(port);
  // A negative result is an error code; otherwise the value is a set of SIO_LS_* bits.
  if (status < 0) library_failure(port, "sio_lstatus", status);
  print_status(status);
  if (!wait) return kExitOk;
  // The status just printed is handed over with the limit, which is still -1 when no --timeout was
  // given.
  const int changed = wait_status_change(port, status, timeout_ms);
  if (changed < 0) fail(kExitFailed, "port %d: no status line changed in %ld ms", port, timeout_ms);
  print_status(changed);
  return kExitOk;
}

int break_command(int argc, char** argv) {
  const int n = read_command_line("break N [MS]", nullptr, argc, argv, nullptr);
  char** ops = argv;
  if (n < 1 || n > 2) usage_error("break takes a port number and a length in milliseconds");
  const int port = parse_port(ops[0]);
  // With no length typed, 250 ms is used. The lower bound of 1 refuses a break of no length.
  const long ms = n == 2 ? parse_number("break", ops[1], 1, kLongestBreakMs) : kDefaultBreakMs;
  open_port(port);
  // The limit on ms keeps the product within an int: 2147 ms is 2147000000 ns, below 2147483647,
  // while 2148 ms would not fit.
  if (int rc = sio_break_ex(port, static_cast<int>(ms * 1000000)); rc != SIO_OK) library_failure(port, "sio_break_ex", rc);
  return kExitOk;
}

}  // namespace siotool
