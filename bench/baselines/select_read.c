/* The receive loop with nothing else: per pass a select of up to 1 s for
 * the socket to become readable, then one read of up to 1024 bytes, until
 * the stream ends; a line when connected and one at the end, as a counter
 * would print. Usage: bench_select_read ip port */
#include <arpa/inet.h>
#include <stdio.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

static char rxbuf[1024];

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[2]));
  a.sin_addr.s_addr = inet_addr(argv[1]);
  if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof a) != 0) return 1;
  long total = 0;
  printf("connected to port %d\n", atoi(argv[2]));
  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    struct timeval tv = {1, 0};
    if (select(s + 1, &rd, NULL, NULL, &tv) > 0 && FD_ISSET(s, &rd)) {
      ssize_t n = read(s, rxbuf, sizeof rxbuf);
      if (n <= 0) break;
      total += n;
    }
  }
  close(s);
  printf("%ld bytes\n", total);
  return 0;
}
