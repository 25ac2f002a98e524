// rxtally: connects to a TCP server, counts the bytes it sends and prints the
// running total every 10 seconds until the connection ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kReportSeconds = 10;
constexpr int kWaitMs = 1000;

unsigned char rxbuf[1024];

}  // namespace

int main(int argc, char** argv) {
  // The reports are progress lines: let them reach a pipe or a log file as
  // they are printed, not when the buffer happens to fill.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  if (argc != 3) {
    printf("Usage: %s ip tcpport\n", argv[0]);
    return -1;
  }

  int port = atoi(argv[2]);
  int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    printf("Open socket fail !\n");
    return -1;
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  addr.sin_addr.s_addr = inet_addr(argv[1]);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    printf("Connect fail !\n");
    close(fd);
    return -1;
  }

  printf("TCP port [%d] connection OK.\n", port);
  time_t last_report = time(nullptr);
  // 64 bits: a fast link passes 2^31 bytes within minutes.
  uint64_t rxcnt = 0;
  int status = 0;

  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // An error or hang-up also wakes the wait; the read below reports it.
    if (poll(&pfd, 1, kWaitMs) > 0 && pfd.revents != 0) {
      ssize_t n = read(fd, rxbuf, sizeof rxbuf);
      if (n <= 0) {
        printf("Connection lost from read!\n");
        // 0: the server closed the stream; 1: the read failed.
        status = n == 0 ? 0 : 1;
        break;
      }
      rxcnt += static_cast<uint64_t>(n);
    }
    time_t now = time(nullptr);
    if (now - last_report > kReportSeconds - 1) {
      last_report = now;
      printf("port [%d]: rxcnt = %" PRIu64 "\n", port, rxcnt);
    }
  }

  close(fd);
  printf("Stoping port %d\n", port);
  return status;
}
