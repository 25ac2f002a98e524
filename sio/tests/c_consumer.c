/* A C program using sio: it must compile as C and link without the C++
 * runtime. With no simulated device up, port 0 has no node. */
#include <stdio.h>

#include "sio.h"

static int check(const char *what, int got, int want) {
  if (got == want) return 0;
  fprintf(stderr, "%s: got %d, want %d\n", what, got, want);
  return 1;
}

int main(void) {
  char buf[4];
  int bad = 0;
  bad |= check("guard before init", sio_read(0, buf, -1), SIO_ERR_NOINIT);
  bad |= check("sio_init", sio_init(), SIO_OK);
  bad |= check("port not open", sio_read(0, NULL, 1), SIO_ERR_NOPORT);
  bad |= check("timed read, port not open", sio_block_read_timeout(0, buf, 4, 10), SIO_ERR_NOPORT);
  bad |= check("timed write, port not open", sio_block_write_timeout(0, buf, 4, 10), SIO_ERR_NOPORT);
  bad |= check("timed line, port not open", sio_linput_timeout(0, buf, 4, '\n', 10), SIO_ERR_NOPORT);
  bad |= check("open without a node", sio_open(0), SIO_ERR_OPEN);
  bad |= check("fd of no port", sio_fd_to_port(0), SIO_ERR_NOPORT);
  bad |= check("close of no port", sio_close(0), SIO_OK);
  sio_release();
  bad |= check("released", sio_iqueue(0), SIO_ERR_NOINIT);
  if (!bad) puts("sio from C: ok");
  return bad;
}
