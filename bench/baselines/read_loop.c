/* Plain 1024-byte reads on a blocking socket until the stream ends.
 * Usage: bench_read_loop ip port */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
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
  while (read(s, rxbuf, sizeof rxbuf) > 0) {
  }
  close(s);
  return 0;
}
