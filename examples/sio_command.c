/* Sends "AT\r" on serial port 0 and prints the answer line.
 *
 * On the simulator a partner at the port's far end answers (see
 * scripts/examples.sh); on the device, wire a modem or a terminal to port 0.
 * Build: cc -o sio_command sio_command.c $(pkg-config --cflags --libs sio) */
#include <sio.h>
#include <stdio.h>

int main(void) {
  char line[128];
  if (sio_open(0) != SIO_OK) return 1;       /* also initialises the library */
  sio_ioctl(0, 115200, SIO_DATA_BITS_8 | SIO_STOP_BITS_1 | SIO_PARITY_NONE);
  sio_flowctrl(0, SIO_FLOW_HARDWARE);         /* RTS/CTS */
  sio_block_write(0, "AT\r", 3);              /* returns once the queue is empty */
  int n = sio_linput(0, line, sizeof line - 1, '\n');  /* up to and including '\n' */
  sio_close(0);
  if (n <= 0) return 1;                       /* the line hung up before an answer */
  line[n] = '\0';
  printf("answer: %s", line);
  return 0;
}
