/* The sio tool, as installed, on the kernel's 8250 driver: list, show, set
 * (230400 is above the UART's base rate: refused, with what it kept), send
 * and recv against the far end the host holds, and a wait for a status
 * line that the UART's loopback changes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

#define SIO "/bin/sio"
#define OUT_FILE "/tmp/sio.out"
#define ERR_FILE "/tmp/sio.err"

struct run {
  int status; /* the exit status, or -1 when it did not exit */
  char out[1024];
  char err[1024];
};

static pid_t start_sio(const char *const args[]) {
  const char *argv[16] = {"sio"};
  for (int i = 0; args[i] && i < 14; ++i) argv[i + 1] = args[i];
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(OUT_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(ERR_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(SIO, (char *const *)argv);
    _exit(127);
  }
  return pid;
}

static void slurp(const char *path, char *buf, size_t size) {
  FILE *f = fopen(path, "r");
  size_t n = f ? fread(buf, 1, size - 1, f) : 0;
  buf[n] = '\0';
  if (f) fclose(f);
}

/* Waits for the tool started by start_sio and takes its outputs. */
static void finish_sio(pid_t pid, struct run *r) {
  int status = 0;
  r->status = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  slurp(OUT_FILE, r->out, sizeof r->out);
  slurp(ERR_FILE, r->err, sizeof r->err);
}

static void run_sio(const char *const args[], struct run *r) { finish_sio(start_sio(args), r); }

/* Newlines as "|", so that a detail stays on one console line; eight
 * buffers in turn, for the texts of one detail. */
static const char *flat(const char *s) {
  static char buf[8][300];
  static int which;
  char *b = buf[which = (which + 1) % 8];
  size_t i = 0;
  for (; s[i] && i < sizeof buf[0] - 1; ++i) b[i] = s[i] == '\n' ? '|' : s[i];
  b[i] = '\0';
  return b;
}

static void list_ports(const char *name) {
  struct run r;
  run_sio((const char *const[]){"list", "--max", "3", NULL}, &r);
  /* The two UARTs and nothing else; qemu's sockets keep CTS, DSR and DCD up. */
  int two = strncmp(r.out, "0 ", 2) == 0 && strstr(r.out, "\n1 ") && !strstr(r.out, "\n2 ") &&
            strstr(r.out, " cts=1 dsr=1 ri=0 dcd=1 in=0 out=0\n");
  vc_check(r.status == 0 && two && r.err[0] == '\0', name, "exit %d, out '%s', err '%s'", r.status, flat(r.out),
           flat(r.err));
}

static void show_port(const char *name) {
  struct run r;
  run_sio((const char *const[]){"show", "1", NULL}, &r);
  int ok = r.status == 0 && strstr(r.out, "port: 1\nnode: /dev/ttyM1\nspeed: ") && strstr(r.out, "\ncts: 1\n") &&
           strstr(r.out, "\ninput queue: 0\noutput queue: 0\n");
  vc_check(ok, name, "exit %d, out '%s', err '%s'", r.status, flat(r.out), flat(r.err));
}

static void set_refused(const char *name) {
  struct run a, b, c;
  run_sio((const char *const[]){"set", "0", "115200", "8N1", "--flow", "none", NULL}, &a);
  run_sio((const char *const[]){"set", "0", "230400", NULL}, &b);
  run_sio((const char *const[]){"set", "0", "--interface", "1", NULL}, &c);
  int ok = a.status == 0 && strcmp(a.out, "115200 8N1 none\n") == 0 && b.status == 1 &&
           strcmp(b.out, "115200 8N1 none\n") == 0 &&
           strcmp(b.err, "sio: port 0: the driver did not take 230400 baud (SIO_ERR_SYSTEM); it kept 115200 8N1 "
                         "none\n") == 0 &&
           c.status == 1 && strstr(c.err, "the driver refused interface 1: Inappropriate ioctl for device");
  vc_check(ok, name, "115200: exit %d '%s'; 230400: exit %d '%s' '%s'; interface 1: exit %d '%s'", a.status,
           flat(a.out), b.status, flat(b.out), flat(b.err), c.status, flat(c.err));
}

static void send_text(const char *name) {
  host_drain(0);
  struct run r;
  run_sio((const char *const[]){"send", "0", "--escapes", "hello\\r\\n\\x00\\xff", NULL}, &r);
  unsigned char got[16];
  int n = host_recv(0, got, 9, 3000);
  int ok = r.status == 0 && n == 9 && memcmp(got, "hello\r\n\0\377", 9) == 0;
  vc_check(ok, name, "exit %d, err '%s'; the far end got %d bytes: %s", r.status, flat(r.err), n,
           hex_of(got, n > 0 ? n : 0));
}

static void recv_answer(const char *name) {
  host_drain(0);
  pid_t pid = start_sio((const char *const[]){"recv", "0", "--send", "ping\\n", "--until", "\\n", "--timeout", "8000", NULL});
  const char *data;
  int answered = host_request(&data, "reply 0 6000 70696e670a 706f6e67210a"); /* "ping\n" -> "pong!\n" */
  struct run r;
  finish_sio(pid, &r);
  vc_check(answered && r.status == 0 && strcmp(r.out, "pong!\n") == 0, name, "host: %s; exit %d, out '%s', err '%s'",
           answered ? "answered" : data, r.status, flat(r.out), flat(r.err));
}

static void recv_limit(const char *name) {
  struct run r;
  long long t0 = vc_now_ms();
  run_sio((const char *const[]){"recv", "1", "--timeout", "500", NULL}, &r);
  long long took = vc_now_ms() - t0;
  int ok = r.status == 1 && r.out[0] == '\0' && strcmp(r.err, "sio: port 1: nothing received in 500 ms\n") == 0 &&
           took >= 500 && took < 500 + TIMING_SLACK_MS * 3;
  vc_check(ok, name, "exit %d after %lld ms, err '%s'", r.status, took, flat(r.err));
}

/* Waits until the tool has printed a whole line. */
static int first_line_out(int timeout_ms) {
  char buf[256];
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    slurp(OUT_FILE, buf, sizeof buf);
    if (strchr(buf, '\n')) return 1;
    vc_sleep_ms(20);
  }
  return 0;
}

/* In the UART's loopback RTS feeds CTS, DTR DSR, OUT1 RI and OUT2 DCD, so
 * the guest can change a status line that the tool waits on. */
static void lines_wait_change(const char *name) {
  int fd = open("/dev/ttyM1", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    vc_fail(name, "open /dev/ttyM1: %s", strerror(errno));
    return;
  }
  const int loop = TIOCM_LOOP | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_DTR | TIOCM_RTS;
  int set = ioctl(fd, TIOCMBIS, &loop);
  pid_t pid = start_sio((const char *const[]){"lines", "1", "--wait-change", "--timeout", "10000", NULL});
  int waiting = first_line_out(8000);
  vc_sleep_ms(300);
  long long t0 = vc_now_ms();
  int drop = ioctl(fd, TIOCMBIC, &(int){TIOCM_RTS});
  struct run r;
  finish_sio(pid, &r);
  long long took = vc_now_ms() - t0;
  ioctl(fd, TIOCMBIC, &(int){TIOCM_LOOP | TIOCM_OUT1});
  ioctl(fd, TIOCMBIS, &(int){TIOCM_OUT2 | TIOCM_DTR | TIOCM_RTS});
  close(fd);
  int ok = set == 0 && drop == 0 && waiting && r.status == 0 &&
           strcmp(r.out, "cts=1 dsr=1 ri=1 dcd=1\ncts=0 dsr=1 ri=1 dcd=1\n") == 0 && took < 3000;
  vc_check(ok, name, "loopback %s, first line %s; RTS dropped: exit %d after %lld ms, out '%s', err '%s'",
           set == 0 ? "on" : "refused", waiting ? "printed" : "missing", r.status, took, flat(r.out), flat(r.err));
}

const struct vm_case sio_tool_cases[] = {
    {"sio_tool_list", list_ports, 10},
    {"sio_tool_show", show_port, 10},
    {"sio_tool_set_230400_refused", set_refused, 15},
    {"sio_tool_send", send_text, 10},
    {"sio_tool_recv_answer", recv_answer, 15},
    {"sio_tool_recv_time_limit", recv_limit, 10},
    {"sio_tool_lines_wait_change", lines_wait_change, 20},
    {NULL, NULL, 0},
};
