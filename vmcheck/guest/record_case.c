/* sio_command, the installed example, recorded by `devsim record` on the
 * real 8250 while the host answers "AT\r" with "OK\r\n". The recording goes
 * out on the console between "REC-BEGIN" and "REC-END" ("REC: " before each
 * of its lines); the host replays it on devsim with the same program and a
 * changed one once the VM is done. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

#define DEVSIM "/bin/devsim"
#define PROGRAM "/bin/sio_command"
#define RECORDING "/tmp/sio_command.rec"
#define OUTPUT "/tmp/sio_command.out"

static int read_small(const char *path, char *buf, size_t size) {
  FILE *f = fopen(path, "r");
  size_t n = f ? fread(buf, 1, size - 1, f) : 0;
  buf[n] = '\0';
  if (f) fclose(f);
  return f != NULL;
}

void record_case(const char *name) {
  const char *data;
  /* "AT\r" in, "OK\r\n" out, within 10 s. */
  if (!host_request(&data, "answer 0 41540d 4f4b0d0a 10000")) {
    vc_fail(name, "the host did not take the answer: %s", data);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(OUTPUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 1);
    execl(DEVSIM, "devsim", "record", "--out", RECORDING, "--", PROGRAM, (char *)NULL);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  char out[256];
  read_small(OUTPUT, out, sizeof out);
  static char rec[16384];
  int have = read_small(RECORDING, rec, sizeof rec);

  /* The recording, a console line for each of its lines. */
  printf("REC-BEGIN\n");
  for (char *line = rec, *end; have && *line; line = end + 1) {
    end = strchr(line, '\n');
    if (!end) end = line + strlen(line);
    printf("REC: %.*s\n", (int)(end - line), line);
    if (!*end) break;
  }
  printf("REC-END\n");
  fflush(stdout);

  int ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  int answered = strcmp(out, "answer: OK\r\n") == 0;
  int steps = strstr(rec, "expect 0 \"AT\\r\" within ") && strstr(rec, "send 0 \"OK\\r\\n\"\n");
  host_request(&data, "recorded %s", hex_of(out, (int)strlen(out)));
  vc_check(ran && answered && steps, name, "sio_command under devsim record: %s, printed %s; the recording %s",
           ran ? "exit status 0" : "failed", answered ? "the answer" : hex_of(out, (int)strlen(out)),
           have ? (steps ? "expects AT\\r and sends OK\\r\\n" : "lacks the exchange") : "is missing");
}
