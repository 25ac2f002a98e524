// What a failed library call says: the node is missing, access to it is
// refused, or the driver refused the command (with the error it gave).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "commands.h"
#include "dio.h"
#include "tool_common.h"

namespace dio_tool {
namespace {

using namespace fieldkit::tools;

struct CommandName {
  Command command;
  unsigned long number;
  const char* name;
  const char* point;  // how the point is named: DI5, DO3
};

constexpr CommandName kCommands[] = {
    {Command::get_di, LCM_GET_DIN, "get-di", "DI"},
    {Command::get_do, LCM_GET_DOUT, "get-do", "DO"},
    {Command::set_do, LCM_SET_DOUT, "set-do", "DO"},
};

const CommandName& command_name(Command command) {
  for (const CommandName& c : kCommands)
    if (c.command == command) return c;
  return kCommands[0];
}

// The library opens the node for each command, so a failure is the open's
// or the command's; the library keeps that errno but not which of the two
// it was. Whether the node opens now tells them apart.
void describe_device_error(const CommandName& c, int err, char* text, size_t size) {
  const int fd = open("/dev/lcm", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int open_err = errno;
    const char* what = open_err == ENOENT                                          ? "/dev/lcm is missing"
                       : open_err == EACCES || open_err == EPERM || open_err == EROFS ? "access to /dev/lcm is refused"
                                                                                      : "/dev/lcm cannot be opened";
    snprintf(text, size, "%s (%s)", what, strerror(open_err));
    return;
  }
  close(fd);
  if (err != 0)
    snprintf(text, size, "the driver refused command %lu (%s): %s", c.number, c.name, strerror(err));
  else
    snprintf(text, size, "the driver refused command %lu (%s): it returned a positive number", c.number, c.name);
}

const char* describe_code(int rc) {
  switch (rc) {
    case DIO_ERR_POINT:
      return "no such point (DIO_ERR_POINT)";
    case DIO_ERR_VALUE:
      return "value refused (DIO_ERR_VALUE)";
    case DIO_ERR_HOLDRANGE:
      return "hold time out of range (DIO_ERR_HOLDRANGE)";
    case DIO_ERR_HOLDSTEP:
      return "hold time not a multiple of 20 ms (DIO_ERR_HOLDSTEP)";
    default:
      return "unknown error";
  }
}

}  // namespace

void device_failure(Command command, int point, int rc, int err) {
  const CommandName& c = command_name(command);
  char text[256];
  if (rc == DIO_ERR_DEVICE)
    describe_device_error(c, err, text, sizeof text);
  else
    snprintf(text, sizeof text, "%s", describe_code(rc));
  fail(kExitFailed, "%s%d: %s", c.point, point + 1, text);
}

}  // namespace dio_tool
