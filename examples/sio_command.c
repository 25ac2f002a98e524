/* Sends "AT\r" on serial port 0 and prints the answer line, giving up after
 * a few seconds rather than waiting for ever.
 *
 * On the simulator a partner at the port's far end answers (see
 * sio_command.sh); on the device, wire a modem or a terminal to port 0.
 * Build: cc -o sio_command sio_command.c $(pkg-config --cflags --libs sio) */
#include <sio.h>
#include <stdio.h>

int main(void) {
  char line[128];
  if (sio_open(0) != SIO_OK) return 1;       /* also initialises the library */
  if (sio_ioctl(0, 115200, SIO_DATA_BITS_8 | SIO_STOP_BITS_1 | SIO_PARITY_NONE) != SIO_OK)
    return 1;                                 /* the driver kept other settings */
  sio_flowctrl(0, SIO_FLOW_HARDWARE);         /* RTS/CTS */
  /* At most 2 s, until the bytes have left the port; with CTS low (no
   * cable) they would wait for ever. At the limit it returns what the
   * driver took, so the queue tells whether all of it went. */
  if (sio_block_write_timeout(0, "AT\r", 3, 2000) != 3 || sio_oqueue(0) != 0) {
    sio_flush(0, 1);                          /* else closing waits for them */
    sio_close(0);
    return 1;
  }
  /* Up to and including '\n', at most 5 s; a hang-up ends it at once. */
  int n = sio_linput_timeout(0, line, sizeof line - 1, '\n', 5000);
  sio_close(0);
  if (n <= 0 || line[n - 1] != '\n') return 1;  /* no whole answer in time */
  line[n] = '\0';
  printf("answer: %s", line);
  return 0;
}
