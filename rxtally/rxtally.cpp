// rxtally: connects to a TCP server, counts the bytes it sends and prints the
// running total every 10 seconds until the connection ends, and once more
// then. Progress goes to stdout; each failure also gets one line on stderr
// that says why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kReportSeconds = 10;
constexpr int kWaitMs = 1000;

unsigned char rxbuf[1024];
const char* g_name = "rxtally";

void report(int port, uint64_t rxcnt) { printf("port [%d]: rxcnt = %" PRIu64 "\n", port, rxcnt); }

// Why a connection failed. inet_addr also reads some strings that are not
// dotted quads (e.g. "1.2.3" as 1.2.0.3), so the address it used is named.
void explain_connect_failure(const char* given, in_addr addr, uint16_t port, int err) {
  in_addr dotted;
  if (inet_pton(AF_INET, given, &dotted) == 1) {
    fprintf(stderr, "%s: connect to %s port %u: %s\n", g_name, given, port, strerror(err));
  } else if (addr.s_addr == INADDR_NONE) {
    fprintf(stderr, "%s: '%s' is not a dotted IPv4 address\n", g_name, given);
  } else {
    fprintf(stderr, "%s: '%s' is not a dotted IPv4 address (read as %s): connect to port %u: %s\n", g_name,
            given, inet_ntoa(addr), port, strerror(err));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The reports are progress lines: let them reach a pipe or a log file as
  // they are printed, not when the buffer happens to fill.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 0 && argv[0]) {
    const char* slash = strrchr(argv[0], '/');
    g_name = slash ? slash + 1 : argv[0];
  }

  if (argc != 3) {
    printf("Usage: %s ip tcpport\n", argv[0]);
    fprintf(stderr, "%s: expected 2 arguments, got %d\n", g_name, argc > 0 ? argc - 1 : 0);
    return -1;
  }

  int port = atoi(argv[2]);
  int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    int err = errno;
    printf("Open socket fail !\n");
    fprintf(stderr, "%s: socket: %s\n", g_name, strerror(err));
    return -1;
  }

  const auto port16 = static_cast<uint16_t>(port & 0xffff);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port16);
  addr.sin_addr.s_addr = inet_addr(argv[1]);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    int err = errno;
    printf("Connect fail !\n");
    explain_connect_failure(argv[1], addr.sin_addr, port16, err);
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
        int err = errno;
        printf("Connection lost from read!\n");
        // 0: the server closed the stream; 1: the read failed.
        status = n == 0 ? 0 : 1;
        if (n < 0) fprintf(stderr, "%s: read: %s\n", g_name, strerror(err));
        break;
      }
      rxcnt += static_cast<uint64_t>(n);
    }
    time_t now = time(nullptr);
    if (now - last_report > kReportSeconds - 1) {
      last_report = now;
      report(port, rxcnt);
    }
  }

  // The bytes since the last periodic report would otherwise never show.
  report(port, rxcnt);
  close(fd);
  printf("Stoping port %d\n", port);
  return status;
}
