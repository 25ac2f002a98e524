// portloop: keeps serial ports 0 and 1 streaming. Both are set to 115200
// baud with RTS/CTS flow control; then, for ever, each gets the 1024-byte
// pattern written and whatever has arrived read and dropped. Results are
// ignored on purpose: a port that is missing or failing must not stop the
// other one.
#include <cstdio>

#include "sio.h"

namespace {

constexpr int kBlock = 1024;
constexpr int kPorts[] = {0, 1};
constexpr int kBaud = 115200;
constexpr int kFlushBoth = 2;  // sio_flush: discard input and output
static_assert(SIO_FLOW_HARDWARE == 3, "RTS/CTS on, XON/XOFF off");

char txbuf[kBlock];  // byte i is i modulo 256, set once
char rxbuf[kBlock];  // never examined

}  // namespace

int main() {
  // Progress lines: they must reach a pipe or log as they are printed, since
  // the program only ever ends by a signal, which would drop a full buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  printf("Initialize the variable.\n");
  for (int i = 0; i < kBlock; ++i) txbuf[i] = static_cast<char>(i % 256);

  printf("Initialize the serial port.\n");
  sio_init();
  for (int port : kPorts) {
    sio_open(port);
    sio_baud(port, kBaud);
    sio_flowctrl(port, SIO_FLOW_HARDWARE);
    sio_flush(port, kFlushBoth);
  }

  printf("Starting to receive & transmit data ...\n");
  for (;;) {
    for (int port : kPorts) {
      // Each pass starts again at byte 0, however much the driver took.
      sio_write(port, txbuf, kBlock);
      sio_read(port, rxbuf, kBlock);
    }
  }
}
