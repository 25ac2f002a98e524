/*
 * Prints verdict lines, runs cases in child processes under a time limit, and reaches the host
 * over the same console. A request goes out on descriptor 1 as an "@@" line, and its answer comes
 * back on descriptor 0, recognised by a tag. host_send and host_recv cut their data into hex
 * chunks and make one such request for each. Answers and hex text sit in static buffers, so a
 * later request or conversion overwrites them.
 */
#define _GNU_SOURCE
#include "harness.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A host answer carries at most 1024 bytes as hex, well inside the 4095
 * characters a canonical console line can hold. */
#define CHUNK 1024
/* Two hex digits for each byte, with room for the tag and the status word: 2112 characters. */
#define ANSWER_MAX (2 * CHUNK + 64)
#define ANSWER_WAIT_MS 20000

__attribute__((format(printf, 3, 0)))
static void verdict(const char *word, const char *name, const char *fmt, va_list ap) {
  char detail[1024];
  vsnprintf(detail, sizeof detail, fmt, ap);
  /* One write per line, so that lines of parent and child never mix. */
  char line[1200];
  int n = snprintf(line, sizeof line, "%s %s: %s\n", word, name, detail);
  /* snprintf returns the length the whole line would have had, so a cut line needs this clamp to
     keep write inside the buffer. */
  if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
  /* Puts text already buffered by stdio ahead of the verdict, which bypasses stdio. */
  fflush(stdout);
  if (write(1, line, (size_t)n) < 0) _exit(3);
}

void vc_pass(const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verdict("PASS", name, fmt, ap);
  va_end(ap);
}

void vc_fail(const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verdict("FAIL", name, fmt, ap);
  va_end(ap);
}

void vc_skip(const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verdict("SKIP", name, fmt, ap);
  va_end(ap);
}

void vc_check(int ok, const char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verdict(ok ? "PASS" : "FAIL", name, fmt, ap);
  va_end(ap);
}

long long vc_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void vc_sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  /* nanosleep stores the time left in ts, so a signal does not shorten the sleep. */
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* ---- host protocol ---------------------------------------------------- */

static char answer[ANSWER_MAX];
/* A forked child inherits the count, so the tag also carries the pid to keep parent and child
   apart. */
static int request_count;

/* Reads one console line into answer; 0 on success. */
static int read_line(long long deadline) {
  int n = 0;
  for (;;) {
    int left = (int)(deadline - vc_now_ms());
    if (left <= 0) return -1;
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    /* On a canonical console a read ends at the newline, so starting at n = 0 in the next call
       loses nothing. */
    ssize_t got = read(0, answer + n, sizeof answer - 1 - (size_t)n);
    if (got <= 0) return -1;
    n += (int)got;
    answer[n] = '\0';
    char *nl = strchr(answer, '\n');
    if (nl) {
      *nl = '\0';
      return 0;
    }
    if (n >= (int)sizeof answer - 1) n = 0; /* an overlong line is noise */
  }
}

/* Returns 1 only for the status "ok". The text handed back through data may lie in answer, so use
   it before the next request. */
int host_request(const char **data, const char *fmt, ...) {
  char tag[32];
  snprintf(tag, sizeof tag, "%d.%d", (int)getpid(), ++request_count);
  char body[ANSWER_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  char line[ANSWER_MAX + 48];
  int n = snprintf(line, sizeof line, "@@ %s %s\n", tag, body);
  fflush(stdout);
  if (write(1, line, (size_t)n) != n) return 0;

  long long deadline = vc_now_ms() + ANSWER_WAIT_MS;
  size_t tl = strlen(tag);
  while (read_line(deadline) == 0) {
    char *a = answer;
    while (*a == '\r' || *a == ' ') ++a;
    /* Skips console noise and late answers to requests given up earlier. The space after the tag
       keeps 41.1 from matching 41.12. */
    if (strncmp(a, tag, tl) != 0 || a[tl] != ' ') continue; /* not ours */
    char *status = a + tl + 1;
    char *rest = strchr(status, ' ');
    /* Splits in place: "41.3 ok 7570" becomes the status "ok" and the data "7570". */
    if (rest) *rest++ = '\0';
    char *cr = rest ? strchr(rest, '\r') : NULL;
    if (cr) *cr = '\0';
    if (data) *data = rest ? rest : "";
    return strcmp(status, "ok") == 0;
  }
  if (data) *data = "no answer from the host";
  return 0;
}

const char *hex_of(const void *bytes, int len) {
  static char text[2 * CHUNK + 1];
  const unsigned char *b = bytes;
  if (len > CHUNK) len = CHUNK;
  /* The terminating null of each pair is overwritten by the next pair. */
  for (int i = 0; i < len; ++i) snprintf(text + 2 * i, 3, "%02x", b[i]);
  text[2 * (len > 0 ? len : 0)] = '\0';
  return text;
}

static int unhex(const char *text, unsigned char *out, int max) {
  int n = 0;
  while (n < max && text[0] && text[1]) {
    unsigned v;
    if (sscanf(text, "%2x", &v) != 1) break;
    out[n++] = (unsigned char)v;
    text += 2;
  }
  return n;
}

int host_send(int port, const void *bytes, int len) {
  const unsigned char *b = bytes;
  /* 2500 bytes go out as 1024, 1024 and 452. */
  for (int off = 0; off < len; off += CHUNK) {
    int part = len - off < CHUNK ? len - off : CHUNK;
    if (!host_request(NULL, "send %d %s", port, hex_of(b + off, part))) return 0;
  }
  return 1;
}

int host_recv(int port, void *bytes, int len, int timeout_ms) {
  unsigned char *b = bytes;
  long long deadline = vc_now_ms() + timeout_ms;
  int got = 0;
  while (got < len) {
    int part = len - got < CHUNK ? len - got : CHUNK;
    int left = (int)(deadline - vc_now_ms());
    /* With no time left the host is still asked once more, with a wait of 0. */
    if (left < 0) left = 0;
    const char *data;
    int ok = host_request(&data, "recv %d %d %d", port, part, left);
    /* Only silence from the host gives -1. Another refusal may still carry bytes, which are
       decoded and counted before the loop ends. */
    if (!ok && strncmp(data, "no answer", 9) == 0) return -1;
    int n = unhex(data, b + got, part);
    got += n;
    if (!ok || n < part) break; /* the host's wait ran out */
  }
  return got;
}

int host_drain(int port) {
  return host_request(NULL, "drain %d", port);
}

/* ---- cases ------------------------------------------------------------ */

static void wait_case(const char *name, pid_t pid, int limit_s) {
  long long deadline = vc_now_ms() + limit_s * 1000LL;
  int status = 0;
  for (;;) {
    /* Polls instead of blocking, so that the limit can be enforced. */
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      vc_fail(name, "lost the case's process (%s)", strerror(errno));
      return;
    }
    if (vc_now_ms() >= deadline) {
      kill(pid, SIGKILL);
      /* Collects the killed child, so no zombie is left. */
      waitpid(pid, &status, 0);
      vc_fail(name, "did not finish within %d s (stopped)", limit_s);
      return;
    }
    vc_sleep_ms(20);
  }
  /* A clean exit adds no line, since the case prints its own verdicts. */
  if (WIFSIGNALED(status))
    vc_fail(name, "the case's process died of signal %d", WTERMSIG(status));
  else if (WEXITSTATUS(status) != 0)
    vc_fail(name, "the case's process ended with status %d", WEXITSTATUS(status));
}

void run_case(const char *name, void (*fn)(const char *name), int limit_s) {
  /* Text still buffered at the fork would be printed by both processes. */
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    vc_fail(name, "fork: %s", strerror(errno));
    return;
  }
  if (pid == 0) {
    fn(name);
    fflush(stdout);
    _exit(0);
  }
  wait_case(name, pid, limit_s);
}

void run_fresh(const char *name, const char *mode, int limit_s) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    vc_fail(name, "fork: %s", strerror(errno));
    return;
  }
  if (pid == 0) {
    /* Starts this same program again with mode as its argument, which drops all memory state of
       the caller. */
    execl("/proc/self/exe", "vmcheck", mode, (char *)NULL);
    vc_fail(name, "exec: %s", strerror(errno));
    /* Status 0, because a failure status would make wait_case report a second FAIL. */
    _exit(0);
  }
  wait_case(name, pid, limit_s);
}

int first_difference(const void *a, const void *b, int len) {
  const unsigned char *x = a, *y = b;
  for (int i = 0; i < len; ++i)
    if (x[i] != y[i]) return i;
  return -1;
}
