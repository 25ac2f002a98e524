// set: speed, character format, flow control and interface through the
// library's setters. A setter the driver did not carry out in full reports
// SIO_ERR_SYSTEM and leaves the library's copy holding what the driver
// kept, which is what gets printed then.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "commands.h"
#include "line_text.h"
#include "port_access.h"
#include "sio.h"

namespace siotool {

using fieldkit::cli::kExitFailed;
using fieldkit::cli::kExitOk;
using fieldkit::cli::message;
using fieldkit::cli::usage_error;

namespace {

// Holds what the command line asks for, filled in full by parse before set_command opens the port,
// so a usage error comes before any setting is touched. set_command then applies speed and format,
// flow, and last the interface. A setting the driver refuses is remembered while the later ones
// are still tried; other library errors go to library_failure. Zero is a real value for mode, flow
// and interface, so -1 marks those as not asked for.
struct Request {
  long speed = 0;  // 0: not asked for
  int mode = -1;
  int flow = -1;
  int interface = -1;
};

// An empty operand counts as no number, so parse hands it to parse_format.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The option callback gets only an id and its argument, so it leaves its results here for parse to
// pick up.
Request g_request;

void on_set_option(int id, const char* arg) {
  if (id == 'f' && !parse_flow(arg, &g_request.flow)) usage_error("--flow: '%s' is not none, hw or sw", arg);
  if (id == 'i') g_request.interface = static_cast<int>(parse_number("--interface", arg, 0, 3));
}

Request parse(int argc, char** argv, int* port) {
  static constexpr fieldkit::cli::Option kOptions[] = {
      {"flow", 'f', "none|hw|sw", "flow control: none, RTS/CTS (hw) or XON/XOFF (sw)"},
      {"interface", 'i', "CODE", "select the interface, 0 to 3 (as the driver\nnames them)"},
      {}};
  const int n = read_command_line("set N [SPEED] [FORMAT] [--flow none|hw|sw] [--interface 0-3]", kOptions, argc,
                                  argv, on_set_option);
  // Copied only after read_command_line, whose callback fills g_request; an earlier copy would
  // lose --flow and --interface.
  Request r = g_request;
  char** ops = argv;
  if (n < 1 || n > 3) usage_error("set takes a port number, then a speed and a format");
  *port = parse_port(ops[0]);
  for (int i = 1; i < n; ++i) {
    const char* op = ops[i];
    // The operand's form decides its meaning, not its place: "9600 8N1" and "8N1 9600" give the
    // same request, since the N keeps 8N1 from being all digits.
    if (all_digits(op)) {
      if (r.speed) usage_error("set: two speeds given");
      long baud = 0;
      // The lower bound of 1 keeps 0 free to mean "no speed given"; the upper one lets set_command
      // narrow the speed to int.
      if (!fieldkit::cli::parse_decimal(op, 1, 0x7fffffff, &baud) || !library_rate(baud))
        usage_error("set: '%s' is not a rate the library sets (%s)", op, library_rates());
      r.speed = baud;
    } else {
      if (r.mode >= 0) usage_error("set: two formats given");
      if (!parse_format(op, &r.mode))
        usage_error("set: '%s' is neither a speed nor a format such as 8N1 or 7E2", op);
    }
  }
  if (!r.speed && r.mode < 0 && r.flow < 0 && r.interface < 0)
    usage_error("set: nothing to set (a speed, a format, --flow or --interface)");
  return r;
}

// What the library's copy holds: "SPEED FORMAT FLOW".
void held_text(int port, char* out, size_t size) {
  const int baud = sio_getbaud(port);
  char format[8];
  format_text(sio_getmode(port), format, sizeof format);
  char speed[24];
  // A negative result is an error code, not a rate, so it prints as "?".
  if (baud >= 0)
    snprintf(speed, sizeof speed, "%d", baud);
  else
    snprintf(speed, sizeof speed, "?");
  snprintf(out, size, "%s %s %s", speed, format, flow_text(sio_getflow(port)));
}

}  // namespace

int set_command(int argc, char** argv) {
  int port = 0;
  const Request r = parse(argc, argv, &port);
  open_port(port);
  char refused[160] = "";
  // Appends to the list of refusals, with a comma after the first: "9600 8N1, flow hw".
  auto note = [&](const char* what) {
    const size_t used = strlen(refused);
    snprintf(refused + used, sizeof refused - used, "%s%s", used ? ", " : "", what);
  };
  char asked[64];
  if (r.speed || r.mode >= 0) {
    int rc;
    if (r.mode >= 0) {
      // sio_ioctl sets speed and format together, so a format alone goes out with the current
      // speed: 7E2 on a port at 9600 asks for "9600 7E2".
      const int baud = r.speed ? static_cast<int>(r.speed) : sio_getbaud(port);
      char format[8];
      format_text(r.mode, format, sizeof format);
      snprintf(asked, sizeof asked, "%d %s", baud, format);
      rc = sio_ioctl(port, baud, r.mode);
    } else {
      snprintf(asked, sizeof asked, "%ld baud", r.speed);
      rc = sio_baud(port, static_cast<int>(r.speed));
    }
    if (rc == SIO_ERR_SYSTEM)
      note(asked);
    else if (rc != SIO_OK)
      library_failure(port, r.mode >= 0 ? "sio_ioctl" : "sio_baud", rc);
  }
  if (r.flow >= 0) {
    const int rc = sio_flowctrl(port, r.flow);
    snprintf(asked, sizeof asked, "flow %s", flow_text(r.flow));
    if (rc == SIO_ERR_SYSTEM)
      note(asked);
    else if (rc != SIO_OK)
      library_failure(port, "sio_flowctrl", rc);
  }
  char held[64];
  // Read back after the setters, so a partly refused request prints what was kept.
  held_text(port, held, sizeof held);
  bool interface_refused = false;
  if (r.interface >= 0) {
    // The library sends the request without looking at the driver's answer;
    // sent here directly, a driver without it (ENOTTY) is reported.
    int code = r.interface;
    if (ioctl(port_fd(port), SIO_IOCTL_SET_INTERFACE, &code) != 0) {
      message("port %d: the driver refused interface %d: %s", port, r.interface, strerror(errno));
      interface_refused = true;
    }
  }
  if (r.interface >= 0 && !interface_refused)
    printf("%s interface=%d\n", held, r.interface);
  else
    printf("%s\n", held);
  if (refused[0]) message("port %d: the driver did not take %s (SIO_ERR_SYSTEM); it kept %s", port, refused, held);
  // One refusal is enough for a failing exit status, even when the other settings took effect.
  return refused[0] || interface_refused ? kExitFailed : kExitOk;
}

}  // namespace siotool
