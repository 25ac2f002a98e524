/* Carrier and CLOCAL on the kernel's 8250 driver: what a program on port 0
 * sees when the far end's lines drop, with CLOCAL set and clear.
 *
 * Two ways to drop them:
 * - the host closes its socket (the far end's program going away) and later
 *   accepts qemu's reconnection (the next far end);
 * - the UART's own loopback with OUT2 off, which feeds DCD low.
 *
 * What qemu's devices cannot show is said in SKIP lines: its serial model
 * takes the modem status of a socket backend as fixed, and in loopback it
 * reports the looped lines without the change bits that raise the modem
 * status interrupt, so the tty layer never hears of the change. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

#define PORT 0
#define NODE "/dev/ttyM0"
#define STATUS_LINES (TIOCM_CAR | TIOCM_DSR | TIOCM_CTS)
#define SETTLE_MS 1500

enum drop { FAR_END_CLOSES, LOOPBACK_DCD_OFF };

static int modem_word(int fd) {
  int word = 0;
  return ioctl(fd, TIOCMGET, &word) == 0 ? word : -1;
}

static const char *status_text(int w) {
  static char text[4][48];
  static int next;
  char *t = text[next++ % 4];
  if (w < 0) {
    snprintf(t, sizeof text[0], "unreadable (%s)", strerror(errno));
    return t;
  }
  snprintf(t, sizeof text[0], "0x%x:%s%s%s", (unsigned)w, w & TIOCM_CAR ? " DCD" : " -", w & TIOCM_DSR ? " DSR" : " -",
           w & TIOCM_CTS ? " CTS" : " -");
  return t;
}

/* A raw line at 38400 8N1, CLOCAL as asked; false when refused. */
static int set_line(int fd, int clocal) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return 0;
  cfmakeraw(&t);
  t.c_cflag = B38400 | CS8 | CREAD | (clocal ? CLOCAL : 0);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

/* TIOCMIWAIT on a thread of its own, ended by a signal if nothing wakes it. */
struct waiter {
  int fd;
  int result;
  int err;
  long long woke_ms;
};

static void on_signal(int sig) { (void)sig; }

static void *wait_lines(void *arg) {
  struct waiter *w = arg;
  w->result = ioctl(w->fd, TIOCMIWAIT, STATUS_LINES);
  w->err = errno;
  w->woke_ms = vc_now_ms();
  return NULL;
}

static const char *waiter_text(const struct waiter *w, long long from) {
  static char text[64];
  if (w->result == 0)
    snprintf(text, sizeof text, "woke after %lld ms", w->woke_ms - from);
  else if (w->err == EINTR)
    snprintf(text, sizeof text, "still waiting after %d ms", SETTLE_MS);
  else
    snprintf(text, sizeof text, "failed: %s", strerror(w->err));
  return text;
}

/* What a descriptor shows of a hang-up: POLLHUP, a read of 0, EIO from a write. */
struct seen {
  int pollhup;
  int read_result, read_err;
  int write_result, write_err;
};

static struct seen look(int fd) {
  struct seen s;
  struct pollfd p = {fd, POLLIN | POLLOUT, 0};
  s.pollhup = poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  char c;
  errno = 0;
  s.read_result = (int)read(fd, &c, 1);
  s.read_err = errno;
  errno = 0;
  s.write_result = (int)write(fd, "s", 1);
  s.write_err = errno;
  return s;
}

/* A raw line with VMIN and VTIME 0 reads 0 when nothing waits, hung up or not. */
static int hung_up(const struct seen *s) { return s->pollhup || s->write_err == EIO; }

static const char *seen_text(const struct seen *s) {
  static char text[160];
  snprintf(text, sizeof text, "%s, read %d%s%s, write %d%s%s", s->pollhup ? "POLLHUP" : "no POLLHUP", s->read_result,
           s->read_result < 0 ? " " : "", s->read_result < 0 ? strerror(s->read_err) : "", s->write_result,
           s->write_result < 0 ? " " : "", s->write_result < 0 ? strerror(s->write_err) : "");
  return text;
}

static void run_drop(const char *name, int clocal, enum drop how) {
  int fd = open(NODE, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    vc_fail(name, "open %s: %s", NODE, strerror(errno));
    return;
  }
  struct termios first;
  tcgetattr(fd, &first);
  if (!set_line(fd, clocal)) {
    vc_fail(name, "tcsetattr refused CLOCAL %s", clocal ? "set" : "clear");
    close(fd);
    return;
  }
  tcflush(fd, TCIOFLUSH);
  host_drain(PORT);
  char got[64];
  if (write(fd, "up", 2) != 2 || host_recv(PORT, got, 2, 3000) != 2 || memcmp(got, "up", 2) != 0) {
    vc_fail(name, "the line did not carry data before the drop");
    close(fd);
    return;
  }

  struct sigaction sa = {0};
  sa.sa_handler = on_signal; /* no SA_RESTART: the signal ends the wait */
  sigaction(SIGUSR1, &sa, NULL);
  struct waiter w = {fd, -1, 0, 0};
  pthread_t thread;
  pthread_create(&thread, NULL, wait_lines, &w);
  vc_sleep_ms(100); /* the waiter is in the driver */

  const int before = modem_word(fd);
  const long long dropped = vc_now_ms();
  int ok = 1;
  if (how == FAR_END_CLOSES) {
    ok = host_request(NULL, "far_close %d", PORT);
  } else {
    ok = ioctl(fd, TIOCMBIS, &(int){TIOCM_LOOP}) == 0 && ioctl(fd, TIOCMBIC, &(int){TIOCM_OUT2}) == 0;
  }
  vc_sleep_ms(SETTLE_MS);
  const int after = modem_word(fd);
  const struct seen during = look(fd);
  pthread_kill(thread, SIGUSR1);
  pthread_join(thread, NULL);
  if (!ok) {
    vc_fail(name, "could not drop the far end's lines");
    close(fd);
    return;
  }

  const int dcd_fell = before >= 0 && after >= 0 && (before & TIOCM_CAR) && !(after & TIOCM_CAR);
  const int hangup = hung_up(&during);
  /* What the tty layer must do once it sees the carrier fall. */
  if (dcd_fell && w.result == 0)
    vc_check(clocal ? !hangup : hangup, name, "CLOCAL %s: lines %s -> %s, TIOCMIWAIT %s; then %s", clocal ? "set" : "clear",
             status_text(before), status_text(after), waiter_text(&w, dropped), seen_text(&during));
  else
    vc_skip(name,
            "not counted: %s: CLOCAL %s: lines %s -> %s, TIOCMIWAIT %s; then %s (cflag at open 0x%x)",
            how == FAR_END_CLOSES ? "qemu keeps a socket's DCD, DSR and CTS high across a disconnect"
                                  : "qemu's loopback raises no modem status change",
            clocal ? "set" : "clear", status_text(before), status_text(after), waiter_text(&w, dropped),
            seen_text(&during), (unsigned)first.c_cflag);
  /* Whatever the carrier did, the line must not have hung up unasked:
   * CLOCAL set always keeps it, and so does a carrier the tty layer never
   * saw fall. */
  char sub[96];
  snprintf(sub, sizeof sub, "%s_line_kept", name);
  if (clocal || !(dcd_fell && w.result == 0))
    vc_check(!hangup, sub,
             "%s after the far end's lines dropped: %s", how == FAR_END_CLOSES ? "socket closed" : "loopback",
             seen_text(&during));

  if (how == FAR_END_CLOSES) {
    /* Written while nobody listens: a wire sends it into the void. */
    static char held[8192];
    memset(held, 'o', sizeof held);
    const int took = hangup ? 0 : (int)write(fd, held, sizeof held);
    int outq = -1;
    ioctl(fd, TIOCOUTQ, &outq);
    const char *data = "";
    if (!host_request(&data, "far_open %d", PORT)) {
      vc_fail(name, "the next far end did not connect: %s", data);
      close(fd);
      return;
    }
    vc_sleep_ms(300);
    if (hangup) {
      close(fd);
      fd = open(NODE, O_RDWR | O_NOCTTY | O_NONBLOCK);
      set_line(fd, clocal);
    }
    static char came[sizeof held + 64];
    const int n = write(fd, "fresh", 5) == 5 ? host_recv(PORT, came, sizeof came, 2000) : -1;
    const int ends_fresh = n >= 5 && memcmp(came + n - 5, "fresh", 5) == 0;
    snprintf(sub, sizeof sub, "%s_next_far_end", name);
    vc_check(ends_fresh, sub, "CLOCAL %s: the next far end got %d bytes, %s", clocal ? "set" : "clear", n,
             ends_fresh ? "ending in \"fresh\"" : "without \"fresh\" at the end");
    snprintf(sub, sizeof sub, "%s_output_held", name);
    vc_skip(sub,
            "not counted: qemu's socket backend holds the UART's output while nobody is connected, where a wire "
            "would lose it: of %d bytes written meanwhile the driver took %d (TIOCOUTQ %d), and the next far end "
            "got %d bytes before \"fresh\"",
            (int)sizeof held, took, outq, ends_fresh ? n - 5 : n);
  } else {
    ioctl(fd, TIOCMBIS, &(int){TIOCM_OUT2});
    ioctl(fd, TIOCMBIC, &(int){TIOCM_LOOP});
  }
  close(fd);
}

/* Before any program set it, the driver starts a port at 9600 8N1 with
 * HUPCL and CLOCAL, as devsim starts its ports. Runs first. */
static void first_settings(const char *name) {
  int fd = open(NODE, O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) {
    vc_fail(name, "open or tcgetattr of %s: %s", NODE, strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  const tcflag_t want = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
  vc_check(t.c_cflag == want, name, "c_cflag 0x%x at the first open (want 0x%x)", (unsigned)t.c_cflag, (unsigned)want);
  close(fd);
}

static void far_end_closes_clocal(const char *name) { run_drop(name, 1, FAR_END_CLOSES); }
static void far_end_closes_no_clocal(const char *name) { run_drop(name, 0, FAR_END_CLOSES); }
static void loopback_dcd_off_clocal(const char *name) { run_drop(name, 1, LOOPBACK_DCD_OFF); }
static void loopback_dcd_off_no_clocal(const char *name) { run_drop(name, 0, LOOPBACK_DCD_OFF); }

const struct vm_case carrier_cases[] = {
    {"carrier_port_starts_9600_hupcl_clocal", first_settings, 10},
    {"carrier_far_end_closes_clocal", far_end_closes_clocal, 20},
    {"carrier_far_end_closes_no_clocal", far_end_closes_no_clocal, 20},
    {"carrier_loopback_dcd_off_clocal", loopback_dcd_off_clocal, 10},
    {"carrier_loopback_dcd_off_no_clocal", loopback_dcd_off_no_clocal, 10},
    {NULL, NULL, 0},
};
