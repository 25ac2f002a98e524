/* A small device program: commands on serial port 0 switch DO1, and every
 * change of DI1 is reported back on the same line.
 *
 *   "DO1 on\r\n", "DO1 off\r\n"   set DO1 and answer "OK\r\n"
 *   any other line                answered "ERR\r\n"
 *   DI1 changes                   "DI1 on\r\n" or "DI1 off\r\n"
 *
 * It says "ready\r\n" once the port is set up and runs until it is stopped.
 * relay_panel.scenario tests it on the simulator (see CMakeLists.txt). */
#include <dio.h>
#include <sio.h>
#include <string.h>

static void say(const char *text) { sio_block_write(0, text, (int)strlen(text)); }

static void command(const char *line) {
  int on = strcmp(line, "DO1 on") == 0;
  if (!on && strcmp(line, "DO1 off") != 0) {
    say("ERR\r\n");
    return;
  }
  say(set_dout_state(0, on) == DIO_OK ? "OK\r\n" : "ERR\r\n");
}

int main(void) {
  char line[64];
  int have = 0, di = 0, now;
  if (sio_open(0) != SIO_OK) return 1;
  if (sio_ioctl(0, 115200, SIO_DATA_BITS_8 | SIO_STOP_BITS_1 | SIO_PARITY_NONE) != SIO_OK) return 1;
  get_din_state(0, &di);
  say("ready\r\n");
  for (;;) {
    /* A line may come in pieces: at most 20 ms for each, then the DI. */
    int n = sio_linput_timeout(0, line + have, (int)sizeof line - 1 - have, '\n', 20);
    if (n < 0) return 1; /* the line is gone */
    have += n;
    if (have > 0 && line[have - 1] == '\n') {
      line[have - 1] = '\0';
      if (have > 1 && line[have - 2] == '\r') line[have - 2] = '\0';
      command(line);
      have = 0;
    } else if (have == (int)sizeof line - 1) {
      say("ERR\r\n"); /* too long for a command */
      have = 0;
    }
    if (get_din_state(0, &now) == DIO_OK && now != di) {
      di = now;
      say(di ? "DI1 on\r\n" : "DI1 off\r\n");
    }
  }
}
