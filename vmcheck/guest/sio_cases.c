/* sio against the kernel's 8250 driver: ports 0 and 1 are ttyS1 and ttyS2,
 * whose far ends the host holds. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"
#include "sio.h"

/* Drives the sio calls on a real tty and checks them from two independent sides: the driver's own
   state, read with tcgetattr and ioctl on sio's descriptor, and the bytes the host saw or sent at
   the far end. A case normally starts with open_port, which clears old data on both sides, then
   acts, compares, reports through the vc_ functions and closes the port. The table at the end
   hands the cases to run_case, so they share no memory, only the UART and the host. Cases that
   change modem lines or stall output therefore put the port back before closing it. */
#define PORT 0
/* OUT1 and OUT2 are raised with LOOP so that RI and DCD read as on in loopback, and so that sio's
   line calls can be shown to leave them alone. */
#define LOOP_LINES (TIOCM_LOOP | TIOCM_OUT1 | TIOCM_OUT2)

/* Opens the port with sio and hands back its descriptor, or reports why
 * not and returns -1. */
static int open_port(const char *name, int port) {
  /* On failure the FAIL line is already printed and the port is not open, so a caller just
     returns, without sio_close or a verdict of its own. */
  int r = sio_open(port);
  if (r != SIO_OK) {
    vc_fail(name, "sio_open(%d) returned %d (errno %d)", port, r, errno);
    return -1;
  }
  /* Both ends are emptied, the driver's queues here and the host's record next, so that bytes left
     by an earlier case are not counted in this one. */
  sio_flush(port, 2);
  host_drain(port);
  return sio_port_to_fd(port);
}

/* Reads the lines from the driver, not through sio, so it can contradict what sio_lstatus reports.
   Returns -1 when the ioctl fails. */
static int modem_word(int fd) {
  int word = 0;
  if (ioctl(fd, TIOCMGET, &word) != 0) return -1;
  return word;
}

/* ---- defaults and settings -------------------------------------------- */

static void open_defaults(const char *name) {
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    vc_fail(name, "tcgetattr: %s", strerror(errno));
    return;
  }
  int fl = fcntl(fd, F_GETFL);
  /* Whole flag words are compared, not single bits, so any extra flag left on fails the case. VMIN
     and VTIME of 0 make a read with nothing waiting return at once. */
  int ok = t.c_cflag == 0x8BF && t.c_iflag == 0 && t.c_oflag == 0 && t.c_lflag == 0 &&
           t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == 0 && (fl & O_NONBLOCK) &&
           (fl & O_ACCMODE) == O_RDWR && sio_getbaud(PORT) == 38400 && sio_getmode(PORT) == 0x03 &&
           sio_getflow(PORT) == 0;
  vc_check(ok, name,
           "driver holds c_cflag 0x%x iflag 0x%x oflag 0x%x lflag 0x%x VMIN %d VTIME %d, "
           "flags 0x%x; getters %d 0x%x 0x%x; modem word 0x%x",
           (unsigned)t.c_cflag, (unsigned)t.c_iflag, (unsigned)t.c_oflag, (unsigned)t.c_lflag,
           t.c_cc[VMIN], t.c_cc[VTIME], (unsigned)fl, sio_getbaud(PORT), sio_getmode(PORT),
           sio_getflow(PORT), (unsigned)modem_word(fd));
  sio_close(PORT);
}

/* Sets the formats one after another on the same open port, so a row also shows that bits of the
   row before were cleared: going from 0x3B to 0x0A must drop CMSPAR and bring in PARODD. */
static void formats_held(const char *name) {
  /* The low two bits of mode pick the character size, 0x04 the second stop bit, 0x08 parity; 0x10
     takes PARODD away and 0x20 adds CMSPAR. So 0x2E = 0x20 + 0x08 + 0x04 + 0x02 is CS7 with
     CSTOPB, PARENB, PARODD and CMSPAR. */
  static const struct {
    int mode;
    tcflag_t bits;
  } formats[] = {
      {0x00, CS5}, {0x01, CS6}, {0x02, CS7}, {0x03, CS8},
      {0x04, CS5 | CSTOPB}, {0x07, CS8 | CSTOPB},
      {0x0B, CS8 | PARENB | PARODD}, {0x1B, CS8 | PARENB},
      {0x2B, CS8 | PARENB | PARODD | CMSPAR}, {0x3B, CS8 | PARENB | CMSPAR},
      {0x0A, CS7 | PARENB | PARODD}, {0x1E, CS7 | CSTOPB | PARENB},
      {0x2E, CS7 | CSTOPB | PARENB | PARODD | CMSPAR}, {0x39, CS6 | PARENB | CMSPAR},
  };
  /* Limits the comparison to format bits; c_cflag also carries the speed and other control flags,
     and the speed is checked separately. */
  const tcflag_t mask = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  for (size_t i = 0; i < sizeof formats / sizeof formats[0]; ++i) {
    int r = sio_ioctl(PORT, 9600, formats[i].mode);
    struct termios t;
    tcgetattr(fd, &t);
    if (r != SIO_OK || (t.c_cflag & mask) != formats[i].bits || cfgetospeed(&t) != B9600 ||
        sio_getmode(PORT) != formats[i].mode) {
      vc_fail(name, "mode 0x%02x: sio_ioctl %d, driver holds format bits 0x%x (asked 0x%x), getmode 0x%x",
              formats[i].mode, r, (unsigned)(t.c_cflag & mask), (unsigned)formats[i].bits,
              sio_getmode(PORT));
      sio_close(PORT);
      return;
    }
  }
  vc_pass(name, "all %zu character formats set by sio_ioctl are held by the driver",
          sizeof formats / sizeof formats[0]);
  sio_close(PORT);
}

static void flow_held(const char *name) {
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  /* The order matters: software after hardware must clear CRTSCTS, and NONE comes right after both
     were on, so it has something to switch off. */
  static const struct {
    int flow;
    int rtscts, xonxoff;
  } flows[] = {{SIO_FLOW_HARDWARE, 1, 0}, {SIO_FLOW_SOFTWARE, 0, 1}, {0x0F, 1, 1}, {SIO_FLOW_NONE, 0, 0}};
  for (size_t i = 0; i < sizeof flows / sizeof flows[0]; ++i) {
    int r = sio_flowctrl(PORT, flows[i].flow);
    struct termios t;
    tcgetattr(fd, &t);
    int rtscts = (t.c_cflag & CRTSCTS) != 0;
    /* Software flow control counts as on only with both directions set; IXON or IXOFF alone gives
       0. */
    int xon = (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF);
    if (r != SIO_OK || rtscts != flows[i].rtscts || xon != flows[i].xonxoff ||
        sio_getflow(PORT) != flows[i].flow) {
      vc_fail(name, "flow 0x%x: sio_flowctrl %d, driver CRTSCTS %d IXON|IXOFF %d, getflow 0x%x",
              flows[i].flow, r, rtscts, xon, sio_getflow(PORT));
      sio_close(PORT);
      return;
    }
  }
  vc_pass(name, "hardware, software, both and no flow control are held by the driver");
  sio_close(PORT);
}

/* First settles on 115200, which the port can do, then gives two verdicts for each faster speed:
   one on what the driver does when asked directly, one on how sio reports it. */
static void speed_above_base(const char *name) {
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  int r = sio_baud(PORT, 115200);
  struct termios t;
  tcgetattr(fd, &t);
  if (r != SIO_OK || cfgetospeed(&t) != B115200) {
    vc_fail(name, "sio_baud(115200) returned %d, driver speed code 0x%x", r, (unsigned)cfgetospeed(&t));
    sio_close(PORT);
    return;
  }
  static const int fast[] = {230400, 460800, 921600};
  for (size_t i = 0; i < 3; ++i) {
    /* What the driver does with it, asked directly. */
    struct termios want = t;
    cfsetospeed(&want, fast[i] == 230400 ? B230400 : fast[i] == 460800 ? B460800 : B921600);
    cfsetispeed(&want, cfgetospeed(&want));
    /* tcsetattr may return 0 although the driver did not take the speed, so success has to be
       judged by reading the settings back. */
    int raw = tcsetattr(fd, TCSANOW, &want);
    struct termios held;
    tcgetattr(fd, &held);
    int kept_old = raw == 0 && cfgetospeed(&held) == B115200;
    /* Each speed gets its own verdict names; the longest,
       sio_speed_above_base_is_system_error_230400, has 43 characters and fits in 48. */
    char uart_name[48], sio_name[48];
    snprintf(uart_name, sizeof uart_name, "uart_keeps_old_speed_for_%d", fast[i]);
    snprintf(sio_name, sizeof sio_name, "%s_%d", name, fast[i]);
    vc_check(kept_old, uart_name,
             "%d: tcsetattr returned %d, the driver then holds speed code 0x%x (115200 is 0x%x)",
             fast[i], raw, (unsigned)cfgetospeed(&held), (unsigned)B115200);

    /* getbaud is asked after each of the two calls, since a refused speed must not replace the
       115200 that is still in force. */
    int rb = sio_baud(PORT, fast[i]);
    int gb = sio_getbaud(PORT);
    int ri = sio_ioctl(PORT, fast[i], 0x03);
    int gi = sio_getbaud(PORT);
    vc_check(rb == SIO_ERR_SYSTEM && gb == 115200 && ri == SIO_ERR_SYSTEM && gi == 115200, sio_name,
             "%d on a 115200-base UART: sio_baud %d then getbaud %d; sio_ioctl %d then getbaud %d "
             "(want %d and 115200)",
             fast[i], rb, gb, ri, gi, SIO_ERR_SYSTEM);
  }
  sio_close(PORT);
}

/* The driver must refuse the request while sio still accepts the code and gives it back, so the
   answer of sio_get_interface cannot have come from the driver. */
static void set_interface_refused(const char *name) {
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  int code = 2;
  errno = 0;
  int raw = ioctl(fd, SIO_IOCTL_SET_INTERFACE, &code);
  /* Saved at once, because the sio calls below may change errno before the detail string is built. */
  int raw_errno = errno;
  int r = sio_set_interface(PORT, 2);
  int got = -1;
  int g = sio_get_interface(PORT, &got);
  vc_check(raw == -1 && r == SIO_OK && g == SIO_OK && got == 2, name,
           "the driver answers 0x442 with %d (%s); sio_set_interface(2) %d, sio_get_interface %d -> %d",
           raw, strerror(raw_errno), r, g, got);
  sio_close(PORT);
}

/* ---- data ------------------------------------------------------------- */

static void all_values(const char *name, int port) {
  int fd = open_port(name, port);
  if (fd < 0) return;
  unsigned char out[256], in[256], back[256];
  for (int i = 0; i < 256; ++i) out[i] = (unsigned char)i;
  /* Descending, so the way in cannot pass on an echo of the way out: back[0] is 255 where out[0]
     is 0. */
  for (int i = 0; i < 256; ++i) back[i] = (unsigned char)(255 - i);

  int w = sio_block_write(port, (const char *)out, 256);
  int got = host_recv(port, in, 256, 3000);
  /* -2 marks a short count, where the tail of in was never filled and must not be compared; -1
     means equal. */
  int d = got == 256 ? first_difference(out, in, 256) : -2;
  if (w != 256 || d != -1) {
    vc_fail(name, "out: sio_block_write %d, the host received %d bytes, first difference at %d", w, got, d);
    sio_close(port);
    return;
  }
  host_send(port, back, 256);
  /* Clears the bytes of the first half, so a short read shows where it stopped: after 100 bytes
     in[100] is 0 but back[100] is 155, and d becomes 100. */
  memset(in, 0, sizeof in);
  int r = sio_block_read(port, (char *)in, 256);
  d = first_difference(back, in, 256);
  vc_check(r == 256 && d == -1, name,
           "out: the host received 0x00..0xff intact; in: sio_block_read %d, first difference at %d", r, d);
  sio_close(port);
}

/* run_case passes a case only its name, so the port number is bound here. */
static void all_values_port0(const char *name) { all_values(name, 0); }
static void all_values_port1(const char *name) { all_values(name, 1); }

static void linput_terminator(const char *name) {
  if (open_port(name, PORT) < 0) return;
  /* 13 bytes: 9 up to and including the newline, then 4. sio_linput must count and store the
     terminator and leave "rest" for the next read. */
  host_send(PORT, "line one\nrest", 13);
  char buf[64] = {0};
  int n = sio_linput(PORT, buf, sizeof buf, '\n');
  char rest[8] = {0};
  int m = sio_block_read(PORT, rest, 4);
  /* The detail prints n - 1 characters, leaving out the newline, which would break the verdict
     line in two. */
  vc_check(n == 9 && memcmp(buf, "line one\n", 9) == 0 && m == 4 && memcmp(rest, "rest", 4) == 0, name,
           "sio_linput returned %d (\"%.*s\"), the next sio_block_read(4) %d (\"%.4s\")", n,
           n > 0 ? n - 1 : 0, buf, m, rest);
  sio_close(PORT);
}

static void iqueue_and_flush(const char *name) {
  if (open_port(name, PORT) < 0) return;
  char data[100];
  memset(data, 'q', sizeof data);
  host_send(PORT, data, sizeof data);
  /* Bytes from the host arrive some time after host_send returns, so the queue is polled for up to
     3 s until it holds all 100. */
  long long end = vc_now_ms() + 3000;
  int q = 0;
  while ((q = sio_iqueue(PORT)) < 100 && vc_now_ms() < end) vc_sleep_ms(10);
  int f = sio_flush(PORT, 0);
  int after = sio_iqueue(PORT);
  char c;
  int r = sio_read(PORT, &c, 1);
  vc_check(q == 100 && f == SIO_OK && after == 0 && r == 0, name,
           "sio_iqueue %d after the host sent 100, sio_flush(0) %d, then sio_iqueue %d and sio_read %d", q, f,
           after, r);
  sio_close(PORT);
}

static void block_write_drains(const char *name) {
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  char data[2000];
  /* 7 is odd, so the pattern goes through all 256 values before it repeats, and a lost or doubled
     byte shifts the rest visibly. */
  for (int i = 0; i < (int)sizeof data; ++i) data[i] = (char)(i * 7);
  int w = sio_block_write(PORT, data, sizeof data);
  int oq = sio_oqueue(PORT);
  unsigned lsr = 0;
  /* An empty queue in the kernel is not enough, as the UART may still hold the last bytes;
     TIOCSER_TEMT tells. It is asked before host_recv, whose wait would give the transmitter time
     to finish. */
  int l = ioctl(fd, TIOCSERGETLSR, &lsr);
  char in[2000];
  int got = host_recv(PORT, in, sizeof in, 3000);
  vc_check(w == 2000 && oq == 0 && l == 0 && (lsr & TIOCSER_TEMT) && got == 2000 &&
               first_difference(data, in, 2000) == -1,
           name, "sio_block_write %d, then sio_oqueue %d, transmitter %s; the host received %d bytes", w, oq,
           l != 0 ? "unknown" : (lsr & TIOCSER_TEMT) ? "empty" : "still sending", got);
  sio_close(PORT);
}

static void block_read_timeout(const char *name) {
  if (open_port(name, PORT) < 0) return;
  host_send(PORT, "0123456789", 10);
  char buf[20] = {0};
  long long t0 = vc_now_ms();
  int n = sio_block_read_timeout(PORT, buf, 20, 400);
  long long dt = vc_now_ms() - t0;
  /* A timeout must return the 10 bytes it has, not an error. The lower bound catches giving up
     once the input runs dry, the upper one hanging: 399 to 1400 ms passes. */
  vc_check(n == 10 && memcmp(buf, "0123456789", 10) == 0 && dt >= 399 && dt <= 400 + TIMING_SLACK_MS, name,
           "10 of 20 bytes sent: returned %d after %lld ms (limit 400)", n, dt);

  host_send(PORT, "abcde", 5);
  /* With a limit of 0 the call may only take what is already queued, so the five bytes must have
     arrived before it starts. */
  long long end = vc_now_ms() + 3000;
  while (sio_iqueue(PORT) < 5 && vc_now_ms() < end) vc_sleep_ms(10);
  t0 = vc_now_ms();
  n = sio_block_read_timeout(PORT, buf, 20, 0);
  dt = vc_now_ms() - t0;
  vc_check(n == 5 && memcmp(buf, "abcde", 5) == 0 && dt < TIMING_SLACK_MS, "sio_block_read_timeout_zero",
           "5 bytes waiting, limit 0: returned %d after %lld ms", n, dt);
  sio_close(PORT);
}

static void linput_timeout(const char *name) {
  if (open_port(name, PORT) < 0) return;
  host_send(PORT, "abc", 3);
  char buf[64] = {0};
  long long t0 = vc_now_ms();
  int n = sio_linput_timeout(PORT, buf, sizeof buf, '\n', 400);
  long long dt = vc_now_ms() - t0;
  /* At the limit the unfinished line is handed over with its count, 3, and no terminator. */
  vc_check(n == 3 && memcmp(buf, "abc", 3) == 0 && dt >= 399 && dt <= 400 + TIMING_SLACK_MS, name,
           "\"abc\" without terminator: returned %d after %lld ms (limit 400)", n, dt);
  /* Also shows that the first call consumed "abc"; had it stayed queued, this line would come back
     as "abcok\n" with 6 bytes. */
  host_send(PORT, "ok\n", 3);
  n = sio_linput_timeout(PORT, buf, sizeof buf, '\n', 2000);
  vc_check(n == 3 && memcmp(buf, "ok\n", 3) == 0, "sio_linput_timeout_terminator",
           "\"ok\\n\" within the limit: returned %d", n);
  sio_close(PORT);
}

static void block_write_timeout(const char *name) {
  if (open_port(name, PORT) < 0) return;
  char data[1000];
  for (int i = 0; i < (int)sizeof data; ++i) data[i] = (char)(i * 13);
  long long t0 = vc_now_ms();
  int w = sio_block_write_timeout(PORT, data, sizeof data, 3000);
  long long dt = vc_now_ms() - t0;
  char in[1000];
  int got = host_recv(PORT, in, sizeof in, 3000);
  vc_check(w == 1000 && dt < 3000 && got == 1000 && first_difference(data, in, 1000) == -1, name,
           "returned %d after %lld ms (limit 3000); the host received %d bytes", w, dt, got);
  /* A negative limit must be refused by all three calls, not taken as waiting forever. */
  char b[4];
  int r1 = sio_block_read_timeout(PORT, b, 4, -1);
  int r2 = sio_block_write_timeout(PORT, b, 4, -1);
  int r3 = sio_linput_timeout(PORT, b, 4, '\n', -1);
  vc_check(r1 == SIO_ERR_PARAM && r2 == SIO_ERR_PARAM && r3 == SIO_ERR_PARAM, "sio_timeout_negative_limit",
           "a limit of -1 gives %d, %d, %d (want %d)", r1, r2, r3, SIO_ERR_PARAM);
  sio_close(PORT);
}

/* ---- modem lines in the UART's loopback ------------------------------- */

static const char *lines_text(int w) {
  static char text[96];
  snprintf(text, sizeof text, "0x%x%s%s%s%s%s%s%s%s%s", (unsigned)w, w & TIOCM_DTR ? " DTR" : "",
           w & TIOCM_RTS ? " RTS" : "", w & TIOCM_OUT1 ? " OUT1" : "", w & TIOCM_OUT2 ? " OUT2" : "",
           w & TIOCM_LOOP ? " LOOP" : "", w & TIOCM_CTS ? " CTS" : "", w & TIOCM_DSR ? " DSR" : "",
           w & TIOCM_RNG ? " RI" : "", w & TIOCM_CAR ? " DCD" : "");
  return text;
}

static void loopback_lines(const char *name) {
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  /* TIOCMBIS only adds bits, leaving DTR and RTS as they were; the word is read back because
     success alone does not show that the lines are held. */
  if (ioctl(fd, TIOCMBIS, &(int){LOOP_LINES}) != 0 || (modem_word(fd) & LOOP_LINES) != LOOP_LINES) {
    vc_fail(name, "the driver did not take LOOP|OUT1|OUT2 with TIOCMBIS (modem word %s)",
            lines_text(modem_word(fd)));
    sio_close(PORT);
    return;
  }
  /* In loopback RTS feeds CTS, DTR feeds DSR, OUT1 feeds RI, OUT2 feeds DCD. */
  static const struct {
    int lines, status;
  } steps[] = {{0x03, 0x0F}, {0x00, 0x0C}, {0x01, 0x0E}, {0x02, 0x0D}, {0x03, 0x0F}};
  /* Two separate findings: kept falls when sio_lctrl disturbs OUT1, OUT2 or LOOP, lines_ok when
     the call fails or the status is wrong. */
  int kept = 1, lines_ok = 1;
  char detail[400] = "";
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    int r = sio_lctrl(PORT, steps[i].lines);
    vc_sleep_ms(20);
    int st = sio_lstatus(PORT);
    int w = modem_word(fd);
    if ((w & LOOP_LINES) != LOOP_LINES) kept = 0;
    if (r != SIO_OK || st != steps[i].status) lines_ok = 0;
    /* Appends to what is there; the size passed is what remains, so a long detail is cut short at
       the buffer's end. */
    size_t used = strlen(detail);
    snprintf(detail + used, sizeof detail - used, "%slctrl 0x%x: %d, lstatus 0x%x (want 0x%x), %s",
             i ? "; " : "", steps[i].lines, r, st, steps[i].status, lines_text(w));
    /* Stops at the first bad step, which leaves it last in the detail of both verdicts. */
    if (!kept || !lines_ok) break;
  }
  vc_check(kept, "sio_lctrl_keeps_out1_out2_loop", "%s", detail);
  vc_check(lines_ok, name, "%s", detail);

  /* The single-line calls can only be judged while loopback feeds the status lines. The last step
     left DTR and RTS on, so RTS off gives 0x0E, then DTR off 0x0C. */
  if (kept) {
    int a = sio_RTS(PORT, 0);
    vc_sleep_ms(20);
    int s1 = sio_lstatus(PORT);
    int b = sio_DTR(PORT, 0);
    vc_sleep_ms(20);
    int s2 = sio_lstatus(PORT);
    int c = sio_RTS(PORT, 1);
    int d = sio_DTR(PORT, 1);
    vc_sleep_ms(20);
    int s3 = sio_lstatus(PORT);
    vc_check(a == 0 && b == 0 && c == 0 && d == 0 && s1 == 0x0E && s2 == 0x0C && s3 == 0x0F,
             "sio_dtr_rts_in_loopback",
             "RTS off: lstatus 0x%x (want 0xe), DTR off: 0x%x (want 0xc), both on: 0x%x (want 0xf)", s1, s2, s3);
  } else {
    vc_fail("sio_dtr_rts_in_loopback", "not tried: sio_lctrl left loopback mode (%s)", lines_text(modem_word(fd)));
  }
  /* Loopback has to end before the port is given up, as in that mode output returns to the UART's
     own receiver and never reaches the host. */
  ioctl(fd, TIOCMBIC, &(int){TIOCM_LOOP | TIOCM_OUT1});
  ioctl(fd, TIOCMBIS, &(int){TIOCM_OUT2 | TIOCM_DTR | TIOCM_RTS});
  sio_close(PORT);
}

static void break_300ms(const char *name) {
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  long long t0 = vc_now_ms();
  /* The duration is in nanoseconds: 300000000 is 300 ms. Only the time the call takes is judged. */
  int r = sio_break_ex(PORT, 300000000);
  long long dt = vc_now_ms() - t0;
  vc_check(r == SIO_OK && dt >= 299 && dt <= 300 + TIMING_SLACK_MS, name,
           "sio_break_ex(300 ms) returned %d after %lld ms", r, dt);
  vc_skip("sio_break_on_the_wire", "not counted: qemu's 8250 cannot carry a break over the socket");
  sio_close(PORT);
  (void)fd;
}

/* CTS held low by the UART's loopback (RTS dropped) with RTS/CTS flow control on. */
static void cts_stall(const char *name) {
  int fd = open_port(name, PORT);
  if (fd < 0) return;
  /* RTS is dropped while loopback ties it to CTS, so CTS is already low when hardware flow control
     is switched on. */
  ioctl(fd, TIOCMBIS, &(int){LOOP_LINES});
  ioctl(fd, TIOCMBIC, &(int){TIOCM_RTS});
  sio_flowctrl(PORT, SIO_FLOW_HARDWARE);
  vc_sleep_ms(20);
  int st = sio_lstatus(PORT);
  /* Without a low CTS the output would simply flow and the stall below would prove nothing. A
     negative st is an error code, whose bits say nothing about the lines. */
  if (st < 0 || (st & SIO_LS_CTS)) {
    vc_fail(name, "CTS did not go low in loopback (lstatus %d, %s)", st, lines_text(modem_word(fd)));
    sio_flowctrl(PORT, 0);
    sio_close(PORT);
    return;
  }
  static char data[8192];
  memset(data, 'z', sizeof data);
  long long t0 = vc_now_ms();
  int w = sio_block_write_timeout(PORT, data, sizeof data, 500);
  long long dt = vc_now_ms() - t0;
  /* The data must be larger than the driver's output buffer: part is accepted, the rest cannot be,
     and the call has to end at its limit with the partial count. */
  vc_check(w > 0 && w < (int)sizeof data && dt >= 499 && dt <= 500 + TIMING_SLACK_MS, name,
           "8192 bytes with CTS low: sio_block_write_timeout returned %d after %lld ms (limit 500)", w, dt);
  /* Fills whatever room is left until the driver takes no more; the descriptor is non-blocking, so
     this ends instead of waiting for CTS. A total of 0 is fine, as only the queue length is
     judged. */
  int total = 0, n;
  while ((n = sio_write(PORT, data, sizeof data)) > 0) total += n;
  int werr = errno;
  int oq = sio_oqueue(PORT);
  vc_check(oq > 0, "sio_oqueue_holds_stalled_output",
           "with CTS low the driver took %d more bytes (then %d, %s); sio_oqueue %d", total, n,
           n < 0 ? strerror(werr) : "-", oq);
  /* CTS is still low, so the queue can become empty only by being discarded, not by being sent. */
  int f = sio_flush(PORT, 1);
  int after = sio_oqueue(PORT);
  vc_check(f == SIO_OK && after == 0, "sio_flush_output", "sio_flush(1) %d, then sio_oqueue %d", f, after);
  sio_flowctrl(PORT, 0);
  ioctl(fd, TIOCMBIC, &(int){TIOCM_LOOP | TIOCM_OUT1});
  ioctl(fd, TIOCMBIS, &(int){TIOCM_OUT2 | TIOCM_DTR | TIOCM_RTS});
  sio_flush(PORT, 2);
  sio_close(PORT);
}

/* setsid makes the child a session leader without a controlling terminal, the state in which Linux
   hands over a tty opened without O_NOCTTY. It fails for a process group leader. */
static void noctty_under_setsid(const char *name) {
  if (setsid() < 0) {
    vc_fail(name, "setsid: %s", strerror(errno));
    return;
  }
  int r = sio_open(PORT);
  FILE *f = fopen("/proc/self/stat", "r");
  char stat[512] = "";
  if (f) {
    if (!fgets(stat, sizeof stat, f)) stat[0] = '\0';
    fclose(f);
  }
  /* The program name in parentheses may itself hold spaces or brackets, so parsing starts behind
     the last ')'. From there state, parent, group and session are skipped to reach tty_nr. */
  const char *p = strrchr(stat, ')');
  /* Stays -1 when the file cannot be read or parsed, which fails the check; 0 means no controlling
     terminal. */
  int tty_nr = -1;
  if (p) sscanf(p + 2, "%*c %*d %*d %*d %d", &tty_nr);
  /* The detail splits the number into major and minor: ttyS1, 4:65, would show as 1089. */
  vc_check(r == SIO_OK && tty_nr == 0, name, "sio_open %d as a session leader; tty_nr %d (%d:%d)", r, tty_nr,
           (tty_nr >> 8) & 0xfff, tty_nr & 0xff);
  sio_close(PORT);
}

/* What the session leader's exit does to another process that uses the port:
 * with the port taken as its controlling terminal, the kernel hangs it up. */
static void survives_session_leader(const char *name) {
  if (open_port(name, PORT) < 0) return;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    /* The inherited port is closed and opened again after setsid, since it is an open by the
       session leader that could claim the terminal. */
    setsid();
    sio_close(PORT);
    sio_open(PORT);
    _exit(0);
  }
  int status;
  /* The child must be gone before the write, so that a hangup caused by its exit has already hit
     this process's descriptor; the write would then fail. */
  waitpid(pid, &status, 0);
  errno = 0;
  int w = sio_write(PORT, "alive", 5);
  int e = errno;
  char in[5];
  int got = host_recv(PORT, in, 5, 2000);
  vc_check(w == 5 && got == 5 && memcmp(in, "alive", 5) == 0, name,
           "after a session leader opened and left the port: sio_write %d (%s), the host received %d bytes", w,
           w < 0 ? strerror(e) : "-", got);
  sio_close(PORT);
}

/* Output held by an XOFF from the far end, with software flow control on. */
static void xoff_stall(const char *name) {
  if (open_port(name, PORT) < 0) return;
  sio_flowctrl(PORT, SIO_FLOW_SOFTWARE);
  host_send(PORT, "\x13", 1);
  /* The XOFF is taken out of the input by the driver's flow control, so its arrival cannot be seen
     with sio_iqueue; a fixed wait stands in for polling. */
  vc_sleep_ms(200);
  static char data[8192];
  memset(data, 'x', sizeof data);
  long long t0 = vc_now_ms();
  int w = sio_block_write_timeout(PORT, data, sizeof data, 500);
  long long dt = vc_now_ms() - t0;
  host_drain(PORT);
  /* The XON should restart the output; the loop below gives the queue up to 3 s to empty. */
  host_send(PORT, "\x11", 1);
  int q;
  long long end = vc_now_ms() + 3000;
  while ((q = sio_oqueue(PORT)) > 0 && vc_now_ms() < end) vc_sleep_ms(10);
  vc_check(w > 0 && w < (int)sizeof data && dt >= 499 && dt <= 500 + TIMING_SLACK_MS && q == 0, name,
           "8192 bytes after an XOFF: sio_block_write_timeout returned %d after %lld ms (limit 500); "
           "after the XON the output queue %s",
           w, dt, q == 0 ? "drained" : "stayed full");
  sio_flowctrl(PORT, SIO_FLOW_NONE);
  sio_flush(PORT, 2);
  host_drain(PORT);
  sio_close(PORT);
}

/* Prints SKIP whatever the timing is; only a failed open gives a FAIL. On a wire 8N1 takes 10 bits
   a byte, so 1920 * 10 / 9600 = 2.0 s. */
static void pacing_not_shown(const char *name) {
  if (open_port(name, PORT) < 0) return;
  sio_baud(PORT, 9600);
  char data[1920];
  memset(data, 'p', sizeof data);
  long long t0 = vc_now_ms();
  int w = sio_block_write(PORT, data, sizeof data);
  long long dt = vc_now_ms() - t0;
  vc_skip(name, "not counted: qemu's 8250 does not pace at the line rate (1920 bytes at 9600 8N1, "
                "2.0 s on a wire: sio_block_write %d after %lld ms)", w, dt);
  host_drain(PORT);
  sio_close(PORT);
}

/* Name, function and limit in seconds, run in this order. The limit also ends cases that call
   sio_block_read or sio_linput, which have no timeout, when bytes get lost. The row with a NULL
   name stops run_table and must stay last. */
const struct vm_case sio_cases[] = {
    {"sio_open_defaults", open_defaults, 10},
    {"sio_formats_held", formats_held, 10},
    {"sio_flowctrl_held", flow_held, 10},
    {"sio_all_256_values_port0", all_values_port0, 15},
    {"sio_all_256_values_port1", all_values_port1, 15},
    {"sio_linput_terminator", linput_terminator, 10},
    {"sio_iqueue_and_flush_input", iqueue_and_flush, 10},
    {"sio_block_write_drains", block_write_drains, 10},
    {"sio_block_read_timeout", block_read_timeout, 10},
    {"sio_linput_timeout", linput_timeout, 10},
    {"sio_block_write_timeout", block_write_timeout, 10},
    {"sio_loopback_modem_lines", loopback_lines, 10},
    {"sio_break_300ms", break_300ms, 10},
    {"sio_cts_stall_ends_at_limit", cts_stall, 15},
    {"sio_speed_above_base_is_system_error", speed_above_base, 10},
    {"sio_set_interface_refused", set_interface_refused, 10},
    {"sio_xoff_stall_ends_at_limit", xoff_stall, 15},
    {"sio_open_noctty_under_setsid", noctty_under_setsid, 10},
    {"sio_port_survives_session_leader_exit", survives_session_leader, 10},
    {"sio_pacing_at_line_rate", pacing_not_shown, 15},
    {NULL, NULL, 0},
};
