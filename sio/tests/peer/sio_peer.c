/* The near end of the far-end test: a program on the device that answers a
 * far-end program, line by line, through sio on port 0. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sio.h"

enum { kPort = 0 };

static int reply(const char *text) {
  const int len = (int)strlen(text);
  return sio_block_write(kPort, text, len) == len ? 0 : -1;
}

/* One command line from the far end, without its newline; 0 when none. */
static int command(char *buf, int size) {
  const int n = sio_linput(kPort, buf, size - 1, '\n');
  if (n <= 0) return 0;
  buf[n - 1] = '\0';
  return 1;
}

static int status_line(void) {
  char text[64];
  const int s = sio_lstatus(kPort);
  if (s < 0) return reply("status error\n");
  snprintf(text, sizeof text, "status cts=%d dsr=%d dcd=%d\n", (s & SIO_LS_CTS) != 0, (s & SIO_LS_DSR) != 0,
           (s & SIO_LS_DCD) != 0);
  return reply(text);
}

/* A break arrives as a NUL byte ahead of the data that follows it. */
static int expect_break(void) {
  char first = 1;
  char rest[64];
  if (reply("ready\n") != 0 || sio_block_read(kPort, &first, 1) != 1) return -1;
  if (!command(rest, (int)sizeof rest)) return -1;
  return reply(first == '\0' && strcmp(rest, "after") == 0 ? "break then after\n" : "no break\n");
}

int main(void) {
  char line[512];
  alarm(60); /* a far end that stops answering must not hang the test */
  if (sio_open(kPort) != SIO_OK || sio_ioctl(kPort, 115200, SIO_DATA_BITS_8) != SIO_OK) {
    fprintf(stderr, "sio_peer: cannot open port %d\n", kPort);
    return 1;
  }
  /* sio_open flushed the port: a far end may start now. */
  fprintf(stderr, "sio_peer: port %d open\n", kPort);
  while (command(line, (int)sizeof line)) {
    int lines = 0;
    int rc;
    if (strncmp(line, "ping", 4) == 0) {
      char text[600];
      snprintf(text, sizeof text, "pong %s\n", line);
      rc = reply(text);
    } else if (strcmp(line, "bytes") == 0) {
      char all[256];
      rc = sio_block_read(kPort, all, 256) == 256 && sio_block_write(kPort, all, 256) == 256 ? 0 : -1;
    } else if (strcmp(line, "status") == 0) {
      rc = status_line();
    } else if (sscanf(line, "lines %d", &lines) == 1) {
      rc = reply(sio_lctrl(kPort, lines) == SIO_OK ? "ok\n" : "lctrl error\n");
    } else if (strcmp(line, "expect break") == 0) {
      rc = expect_break();
    } else if (strcmp(line, "send break") == 0) {
      rc = sio_break_ex(kPort, 100000000) == SIO_OK && sio_write(kPort, "!", 1) == 1 ? 0 : -1;
    } else if (strcmp(line, "bye") == 0) {
      rc = reply("bye\n");
      sio_close(kPort);
      return rc == 0 ? 0 : 1;
    } else {
      rc = reply("unknown\n");
    }
    if (rc != 0) {
      fprintf(stderr, "sio_peer: '%s' failed\n", line);
      return 1;
    }
  }
  fprintf(stderr, "sio_peer: the line ended\n");
  return 1;
}
