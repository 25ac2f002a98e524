/* The DIO page with bare system calls: one open, ioctl and close of the
 * control driver per point to set the 8 DOs from the query and to read all
 * points back, under the same request lock, then the same page. The
 * baseline of pinpanel.cgi: what its driver calls and lock cost at least. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct request {
  int point;
  int value;
};

static int command(unsigned long cmd, int point, int value) {
  struct request r = {point, value};
  int fd = open("/dev/lcm", O_RDWR);
  if (fd < 0) return -1;
  int rc = ioctl(fd, cmd, &r);
  close(fd);
  return rc == 0 ? r.value : -1;
}

int main(void) {
  int on[8] = {0}, di[8], dout[8];
  printf("%s%c%c\n", "Content-Type:text/html;charset=iso-8859-1", 13, 10);
  printf("<TITLE>DIO results</TITLE>\n<H3>DIO results</H3>\n");
  const char *q = getenv("QUERY_STRING");
  int lock = open("/run/lock/pinpanel.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  if (q && *q) {
    for (const char *c = q; *c; ++c)
      if (c[0] == 'O' && c[1] >= '1' && c[1] <= '8') on[c[1] - '1'] = 1;
    printf("Set DO..<BR>\n");
    for (int i = 0; i < 8; ++i) command(15, i, on[i]);
  }
  for (int i = 0; i < 8; ++i) {
    di[i] = command(17, i, 0);
    dout[i] = command(16, i, 0);
  }
  if (lock >= 0) close(lock);
  printf("<table><tr>");
  for (int i = 0; i < 8; ++i) printf("<td>DI%d = %d</td>", i + 1, di[i]);
  printf("</tr><BR><tr>\n");
  for (int i = 0; i < 8; ++i) printf("<td>DO%d = %d</td>", i + 1, dout[i]);
  printf("</tr></table><br>\n<FORM action=pinpanel.cgi method=get>");
  for (int i = 0; i < 8; ++i)
    printf(on[i] ? "<input type=checkbox name=O%d checked>DO%d " : "<input type=checkbox name=O%d>DO%d ", i + 1, i + 1);
  printf("<br><input type=submit name=Submit<br>\n</FORM>");
  return 0;
}
