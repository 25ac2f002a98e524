// DIO point access: one open, one command and one close of the control
// driver per call, so that no descriptor outlives a call.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "dio.h"

static_assert(sizeof(dio_request) == 8, "the driver reads an 8-byte record");
static_assert(offsetof(dio_request, value) == 4, "value follows point");

namespace {

constexpr int kPoints = 8;

bool valid_point(int point) { return point >= 0 && point < kPoints; }

// Issues one command on a fresh descriptor; the descriptor is closed whatever
// the command returned. Any non-zero return, negative or positive, is a
// failure. A failed command's errno outlives the close, so that the caller
// can say what the driver refused.
int lcm_command(unsigned long command, dio_request* req) {
  int fd = open("/dev/lcm", O_RDWR);
  if (fd < 0) return DIO_ERR_DEVICE;
  const int rc = ioctl(fd, command, req);
  const int err = errno;
  close(fd);
  if (rc == 0) return DIO_OK;
  if (rc < 0) errno = err;
  return DIO_ERR_DEVICE;
}

int get_state(unsigned long command, int point, int* state) {
  if (!valid_point(point)) return DIO_ERR_POINT;
  if (!state) return DIO_ERR_VALUE;
  dio_request req;
  req.point = point;
  req.value = 0;
  if (int rc = lcm_command(command, &req); rc != DIO_OK) return rc;
  *state = req.value;  // as the driver reports it, not clamped to 0 and 1
  return DIO_OK;
}

}  // namespace

extern "C" int set_dout_state(int point, int state) {
  if (!valid_point(point)) return DIO_ERR_POINT;
  if (state != 0 && state != 1) return DIO_ERR_VALUE;
  dio_request req;
  req.point = point;
  req.value = state;
  return lcm_command(LCM_SET_DOUT, &req);
}

extern "C" int get_dout_state(int point, int* state) { return get_state(LCM_GET_DOUT, point, state); }

extern "C" int get_din_state(int point, int* state) { return get_state(LCM_GET_DIN, point, state); }
