/* portloop, the installed program, streaming for 3 s; the host looks for the
 * 1024-byte pattern in what reached each socket. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

/* Runs the installed portloop as a child for a fixed time, then joins three findings into one
   verdict: how it ended, what it printed, and whether the host found the pattern. The host must be
   listening before the fork. */
#define PORTLOOP "/bin/portloop"
#define OUTPUT "/tmp/portloop.out"
#define RUN_MS 3000

static const char expected_output[] =
    "Initialize the variable.\n"
    "Initialize the serial port.\n"
    "Starting to receive & transmit data ...\n";

void portloop_case(const char *name) {
  const char *data;
  if (!host_request(&data, "portloop_begin")) {
    vc_fail(name, "the host did not start listening: %s", data);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(OUTPUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 1);
    execl(PORTLOOP, "portloop", (char *)NULL);
    _exit(127);
  }
  vc_sleep_ms(RUN_MS);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  /* Only death by this SIGTERM counts as having run the whole time; an early exit, or 127 after a
     failed exec, leaves ran at 0. */
  int ran = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;

  char out[256] = "";
  FILE *f = fopen(OUTPUT, "r");
  size_t n = f ? fread(out, 1, sizeof out - 1, f) : 0;
  /* n is at most 255, so the terminator fits; without a file out stays empty and said becomes 0. */
  out[n] = '\0';
  if (f) fclose(f);
  int said = strcmp(out, expected_output) == 0;

  int ok = host_request(&data, "portloop_check");
  vc_check(ran && said && ok, name, "ran %d ms until stopped: %s; its three lines %s; host: %s", RUN_MS,
           ran ? "yes" : "no", said ? "in order" : "missing or wrong", data);
}
