/* A program on the device that waits in one block call on port 0, until
 * the line is hung up or the limit of a timeout form (60 s unless given)
 * passes, then prints the call's result and the CPU time it used meanwhile:
 * "<result> <cpu microseconds>". The writes wait on CTS, which stays low
 * while no far end drives its RTS.
 *
 *   block_call CALL [LIMIT_MS]    CALL: block_read, linput, block_write, or
 *                                 one of them with _timeout */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "sio.h"

enum { kPort = 0, kLen = 6000 };

static int limit_ms = 60000;

static long cpu_us(void) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

static int call(const char *name, char *buf) {
  if (!strcmp(name, "block_read")) return sio_block_read(kPort, buf, kLen);
  if (!strcmp(name, "block_read_timeout")) return sio_block_read_timeout(kPort, buf, kLen, limit_ms);
  if (!strcmp(name, "linput")) return sio_linput(kPort, buf, kLen, '\n');
  if (!strcmp(name, "linput_timeout")) return sio_linput_timeout(kPort, buf, kLen, '\n', limit_ms);
  if (!strcmp(name, "block_write")) return sio_block_write(kPort, buf, kLen);
  if (!strcmp(name, "block_write_timeout")) return sio_block_write_timeout(kPort, buf, kLen, limit_ms);
  return SIO_ERR_PARAM;
}

int main(int argc, char **argv) {
  static char buf[kLen];
  if (argc != 2 && argc != 3) return 2;
  if (argc == 3) limit_ms = atoi(argv[2]);
  if (sio_open(kPort) != SIO_OK || sio_flowctrl(kPort, SIO_FLOW_HARDWARE) != SIO_OK) return 1;
  memset(buf, 'w', sizeof buf);
  puts("waiting");
  fflush(stdout);
  const long before = cpu_us();
  const int result = call(argv[1], buf);
  printf("%d %ld\n", result, cpu_us() - before);
  sio_release();
  return 0;
}
