/* vmcheck: the guest side of the check against a real kernel's drivers.
 * Runs every case, one process each, and prints one verdict line per case.
 *   vmcheck            all cases (run by the VM's init)
 *   vmcheck flash-load | flash-load-ro   the fresh-process halves */
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

static void run_table(const struct vm_case *table) {
  for (const struct vm_case *c = table; c->name; ++c) run_case(c->name, c->run, c->limit_s);
}

/* The host's answers come in on the console: no echo, whole lines. */
static void quiet_console(void) {
  struct termios t;
  if (tcgetattr(0, &t) != 0) return;
  t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
  t.c_lflag |= ICANON;
  t.c_iflag &= ~(tcflag_t)(ICRNL | IXON);
  tcsetattr(0, TCSANOW, &t);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const char *mode = argc > 1 ? argv[1] : "all";
  if (strcmp(mode, "flash-load") == 0) {
    flash_load_fresh();
    return 0;
  }
  if (strcmp(mode, "flash-load-ro") == 0) {
    flash_load_read_only();
    return 0;
  }
  quiet_console();
  host_request(NULL, "begin");
  if (access("/dev/ttyM0", F_OK) == 0 && access("/dev/ttyM1", F_OK) == 0) {
    run_table(carrier_cases); /* first: it sees the driver's own settings at the first open */
    run_table(sio_cases);
    run_table(sio_tool_cases);
  } else
    vc_fail("sio_ports", "/dev/ttyM0 or /dev/ttyM1 is missing");
  if (access("/dev/mtd5", F_OK) == 0) {
    run_table(flash_cases);
    run_table(flashvars_tool_cases);
  } else
    vc_fail("mtd_node", "/dev/mtd5 is missing (mtd.ko or mtdram.ko did not load)");
  run_case("record_sio_command_on_the_8250", record_case, 30);
  run_case("portloop_pattern_on_both_ports", portloop_case, 20);
  host_request(NULL, "end");
  return 0;
}
