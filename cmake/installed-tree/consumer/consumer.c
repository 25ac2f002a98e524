/* A device program outside fieldkit, built against the installed package. */
#include <dio.h>
#include <flashvars.h>
#include <sio.h>
#include <stdio.h>

int main(void) {
  int state = -1;
  if (sio_init() != SIO_OK) return 1;
  if (sio_open(0) != SIO_OK || sio_getbaud(0) != 38400) return 2;
  sio_release();
  if (get_din_state(0, &state) != DIO_OK || state != 0) return 3;
  if (cyg_crc32((const unsigned char *)"123456789", 9) != 0x2DFD2D88u) return 4;
  puts("consumer ok");
  return 0;
}
