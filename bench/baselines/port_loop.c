/* The serial exerciser's work with nothing else: ports 0 and 1 opened
 * non-blocking, set raw to 115200 baud with RTS/CTS, then for ever a write
 * of 1024 bytes and a read of up to 1024 bytes on each. */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

static char txbuf[1024];
static char rxbuf[1024];

int main(void) {
  int fd[2];
  for (int i = 0; i < 1024; ++i) txbuf[i] = (char)i;
  for (int p = 0; p < 2; ++p) {
    fd[p] = open(p ? "/dev/ttyM1" : "/dev/ttyM0", O_RDWR | O_NONBLOCK);
    struct termios tio;
    if (fd[p] >= 0 && tcgetattr(fd[p], &tio) == 0) {
      cfmakeraw(&tio);
      cfsetspeed(&tio, B115200);
      tio.c_cflag |= CRTSCTS | CLOCAL | CREAD;
      tio.c_cc[VMIN] = 0;
      tio.c_cc[VTIME] = 0;
      tcsetattr(fd[p], TCSANOW, &tio);
      tcflush(fd[p], TCIOFLUSH);
    }
  }
  for (;;)
    for (int p = 0; p < 2; ++p) {
      if (write(fd[p], txbuf, sizeof txbuf) < 0) continue;
      if (read(fd[p], rxbuf, sizeof rxbuf) < 0) continue;
    }
}
