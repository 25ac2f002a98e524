/*
 * Collects a port's driver state into a PortView and prints it in a short or a long form.
 * view_port opens the node and lets view_fd make four separate requests, whose errors are stored
 * beside their values. The two printers work from the view alone and show a failed request as
 * unknown, so one failure does not hide the other parts. The view must be filled before it is
 * printed.
 */
#include "port_view.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "line_text.h"
#include "sio.h"

namespace siotool {
namespace {

// One request's int result, or its errno.
int ask(int fd, unsigned long request, int* value) {
  *value = 0;
  // errno is returned as a value, so that later requests cannot overwrite it. After a failure the
  // caller must go by this error, not by *value.
  return ioctl(fd, request, value) == 0 ? 0 : errno;
}

struct Line {
  const char* name;
  int bit;
};
// Both output forms walk this table, so its order is the order in which the modem lines are
// printed.
constexpr Line kLines[] = {{"dtr", TIOCM_DTR}, {"rts", TIOCM_RTS}, {"cts", TIOCM_CTS},
                           {"dsr", TIOCM_DSR}, {"ri", TIOCM_RNG},  {"dcd", TIOCM_CAR}};

// Appends to out at *used, never past size.
__attribute__((format(printf, 4, 5))) void append(char* out, size_t size, size_t* used, const char* fmt, ...) {
  if (*used >= size) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(out + *used, size - *used, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it stored, so a cut text must be counted as
  // what fitted. With size 8 and 5 used, a text of 6 stores 2 characters and the terminator, and
  // *used becomes 7.
  if (n > 0) *used += static_cast<size_t>(n) < size - *used ? static_cast<size_t>(n) : size - *used - 1;
}

void speed_text(const PortView& v, char* out, size_t size) {
  // A failed tcgetattr and a speed code without a rate both come out as "?".
  const long baud = v.tio_err ? -1 : termios_baud(v.tio);
  if (baud < 0)
    snprintf(out, size, "?");
  else
    snprintf(out, size, "%ld", baud);
}

}  // namespace

void node_path(int port, char* out, size_t size) { snprintf(out, size, "/dev/ttyM%d", port); }

void view_fd(int fd, PortView* v) {
  // Clearing first leaves a zeroed termios, not stray memory, when tcgetattr fails.
  memset(v, 0, sizeof *v);
  v->tio_err = tcgetattr(fd, &v->tio) == 0 ? 0 : errno;
  v->modem_err = ask(fd, TIOCMGET, &v->modem);
  v->in_err = ask(fd, FIONREAD, &v->in);
  v->out_err = ask(fd, TIOCOUTQ, &v->out);
}

int view_port(int port, PortView* v) {
  char path[32];
  node_path(port, path, sizeof path);
  // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the port from becoming
  // the controlling terminal.
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  // Only a failed open is returned. Failed requests still give 0 here and are found in the view's
  // own error fields.
  if (fd < 0) return errno;
  view_fd(fd, v);
  close(fd);
  return 0;
}

// Other errors, such as EACCES, mean that the port may exist but cannot be opened; list reports
// those instead of skipping them.
bool port_absent(int err) { return err == ENOENT || err == ENXIO || err == ENODEV; }

void summary_line(const PortView& v, char* out, size_t size) {
  size_t used = 0;
  // size must be at least 1 for this write. It also makes out a valid string before the first
  // append.
  out[0] = '\0';
  char speed[24], format[8];
  speed_text(v, speed, sizeof speed);
  if (v.tio_err)
    append(out, size, &used, "%s ? ?", speed);
  else {
    // The format takes three characters and a terminator, well within the 8 bytes. When the
    // termios is missing, the branch above prints "? ? ?", so the line keeps its number of
    // columns.
    format_text(termios_mode(v.tio), format, sizeof format);
    append(out, size, &used, "%s %s %s", speed, format, flow_text(termios_flow(v.tio)));
  }
  for (const Line& l : kLines) {
    if (v.modem_err)
      append(out, size, &used, " %s=?", l.name);
    else
      append(out, size, &used, " %s=%d", l.name, (v.modem & l.bit) ? 1 : 0);
  }
  if (v.in_err)
    append(out, size, &used, " in=?");
  else
    append(out, size, &used, " in=%d", v.in);
  if (v.out_err)
    append(out, size, &used, " out=?");
  else
    append(out, size, &used, " out=%d", v.out);
}

void print_labelled(int port, const PortView& v) {
  char path[32];
  node_path(port, path, sizeof path);
  printf("port: %d\nnode: %s\n", port, path);
  if (v.tio_err) {
    printf("settings: not reported (tcgetattr: %s)\n", strerror(v.tio_err));
  } else {
    char speed[24], format[8];
    speed_text(v, speed, sizeof speed);
    const long baud = termios_baud(v.tio);
    format_text(termios_mode(v.tio), format, sizeof format);
    // The remark needs a known rate: 500000 gets it, while a code without a rate prints just "?".
    printf("speed: %s%s\n", speed, baud >= 0 && !library_rate(baud) ? " (not a rate the library sets)" : "");
    printf("format: %s\nflow: %s\n", format, flow_text(termios_flow(v.tio)));
  }
  if (v.modem_err) {
    printf("modem lines: not reported (TIOCMGET: %s)\n", strerror(v.modem_err));
  } else {
    for (const Line& l : kLines) printf("%s: %d\n", l.name, (v.modem & l.bit) ? 1 : 0);
  }
  if (v.in_err)
    printf("input queue: not reported (FIONREAD: %s)\n", strerror(v.in_err));
  else
    printf("input queue: %d\n", v.in);
  if (v.out_err)
    printf("output queue: not reported (TIOCOUTQ: %s)\n", strerror(v.out_err));
  else
    printf("output queue: %d\n", v.out);
  // The driver takes the interface request but has none that reports it.
  printf("interface: not reported by the driver\n");
}

}  // namespace siotool
