/* The DIO states as JSON with bare system calls: one open, ioctl and close
 * of the control driver per point, under the request lock held shared. The
 * baseline of pinstate.cgi. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct request {
  int point;
  int value;
};

static int command(unsigned long cmd, int point) {
  struct request r = {point, 0};
  int fd = open("/dev/lcm", O_RDWR);
  if (fd < 0) return -1;
  int rc = ioctl(fd, cmd, &r);
  close(fd);
  return rc == 0 ? r.value : -1;
}

int main(void) {
  int di[8], dout[8];
  printf("Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n");
  int lock = open("/run/lock/pinpanel.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_SH);
  for (int i = 0; i < 8; ++i) {
    di[i] = command(17, i);
    dout[i] = command(16, i);
  }
  if (lock >= 0) close(lock);
  printf("{\"di\":[%d,%d,%d,%d,%d,%d,%d,%d],", di[0], di[1], di[2], di[3], di[4], di[5], di[6], di[7]);
  printf("\"do\":[%d,%d,%d,%d,%d,%d,%d,%d],\"failed\":[]}\n", dout[0], dout[1], dout[2], dout[3], dout[4], dout[5],
         dout[6], dout[7]);
  return 0;
}
