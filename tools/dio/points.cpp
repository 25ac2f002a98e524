// dio get and dio set: the points read and set one call each.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "dio.h"
#include "tool_common.h"

namespace dio_tool {
namespace {

using namespace fieldkit::tools;

int parse_state(const char* text) {
  if (same(text, "on") || same(text, "1")) return 1;
  if (same(text, "off") || same(text, "0")) return 0;
  usage_error("'%s' is not a state (on, off, 1 or 0)", text ? text : "");
}

// One point read; a value the driver gives outside 0 and 1 is shown as it
// is, with a warning, since it tells of a driver that misbehaves.
int read_point(Command command, int point) {
  int state = 0;
  errno = 0;  // a command that returned a positive number sets none
  const int rc = command == Command::get_di ? get_din_state(point, &state) : get_dout_state(point, &state);
  if (rc != DIO_OK) device_failure(command, point, rc, errno);
  if (state != 0 && state != 1)
    message("warning: %s%d reads %d, neither 0 nor 1", command == Command::get_di ? "DI" : "DO", point + 1, state);
  return state;
}

}  // namespace

int parse_point(const char* text) {
  long n = 0;
  if (!parse_decimal(text, 1, kPoints, &n)) usage_error("'%s' is not a point (1 to 8)", text ? text : "");
  return static_cast<int>(n) - 1;
}

int get_command(int argc, char** argv) {
  if (argc == 0) {
    int di[kPoints], dout[kPoints];
    for (int p = 0; p < kPoints; ++p) di[p] = read_point(Command::get_di, p);
    for (int p = 0; p < kPoints; ++p) dout[p] = read_point(Command::get_do, p);
    for (int p = 0; p < kPoints; ++p) printf("DI%d=%d ", p + 1, di[p]);
    for (int p = 0; p < kPoints; ++p) printf("DO%d=%d%c", p + 1, dout[p], p + 1 < kPoints ? ' ' : '\n');
    return kExitOk;
  }
  if (argc != 2) usage_error("get takes nothing, or di N or do N");
  const bool is_di = same(argv[0], "di");
  if (!is_di && !same(argv[0], "do")) usage_error("'%s' is neither di nor do", argv[0]);
  const int point = parse_point(argv[1]);
  printf("%d\n", read_point(is_di ? Command::get_di : Command::get_do, point));
  return kExitOk;
}

int set_command(int argc, char** argv) {
  struct Change {
    int point;
    int state;
  };
  Change changes[64];
  int n = 0;
  if (argc == 2 && !strchr(argv[0], '=')) {
    changes[n++] = {parse_point(argv[0]), parse_state(argv[1])};
  } else {
    if (argc == 0) usage_error("set needs N STATE, or N=STATE ...");
    if (argc > static_cast<int>(sizeof changes / sizeof changes[0])) usage_error("too many changes");
    // Every change is checked before the first is made.
    for (int i = 0; i < argc; ++i) {
      char* eq = strchr(argv[i], '=');
      if (!eq) usage_error("'%s' is not N=STATE", argv[i]);
      *eq = '\0';
      changes[n++] = {parse_point(argv[i]), parse_state(eq + 1)};
    }
  }
  for (int i = 0; i < n; ++i) {
    errno = 0;
    if (int rc = set_dout_state(changes[i].point, changes[i].state); rc != DIO_OK)
      device_failure(Command::set_do, changes[i].point, rc, errno);
  }
  return kExitOk;
}

}  // namespace dio_tool
