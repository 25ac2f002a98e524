// dio watch: the edges of one or more DIs, a line each, in the manner of
// gpiomon. The library calls back on its polling thread, which must never
// wait for the output, or it would miss edges while a reader dawdles: the
// callback only stamps the event and hands it through a pipe, and the main
// thread prints, counts and keeps the idle time.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "commands.h"
#include "dio.h"
#include "tool_common.h"
#include "watch_line.h"

namespace dio_tool {
namespace {

using namespace fieldkit::tools;

constexpr long kMaxHoldMs = 3600000;
constexpr int64_t kMaxIdleSeconds = 1000000;

struct WatchOptions {
  bool watched[kPoints] = {};
  int mode = -1;         // DIN_EVENT_RISE, _FALL or _CHANGE; -1 until given
  long hold_ms = 0;      // 0: every edge at once
  long count = 0;        // 0: no limit
  int64_t idle_us = 0;   // 0: no limit
  const char* idle_text = nullptr;
  const char* format = kDefaultWatchFormat;
};

// DIN_EVENT_ mode of an edge word, -2 for another word.
int edge_mode(const char* text) {
  if (same(text, "rise")) return DIN_EVENT_RISE;
  if (same(text, "fall")) return DIN_EVENT_FALL;
  if (same(text, "both")) return DIN_EVENT_CHANGE;
  return -2;
}

// Seconds as typed, "30" or "0.25" (at most 6 decimals), above 0.
bool parse_seconds(const char* text, int64_t* us) {
  int64_t whole = 0, fraction = 0, scale = 1000000;
  const char* c = text;
  for (; *c >= '0' && *c <= '9'; ++c)
    if ((whole = whole * 10 + (*c - '0')) > kMaxIdleSeconds) return false;
  if (c == text) return false;
  if (*c == '.') {
    const char* digits = ++c;
    for (; *c >= '0' && *c <= '9'; ++c) {
      if (c - digits >= 6) return false;
      fraction = fraction * 10 + (*c - '0');
      scale /= 10;
    }
    if (c == digits) return false;
  }
  if (*c) return false;
  *us = whole * 1000000 + fraction * scale;
  return *us > 0 && *us <= kMaxIdleSeconds * 1000000;
}

void once(bool& given, const char* option) {
  if (given) usage_error("%s given twice", option);
  given = true;
}

void set_mode(WatchOptions* o, int mode) {
  if (o->mode != -1) usage_error("the edge is given twice");
  o->mode = mode;
}

enum Option { kEdge = 1, kHold, kCount, kIdle, kFormat };

constexpr struct option kOptions[] = {
    {"edge", required_argument, nullptr, kEdge},     {"hold", required_argument, nullptr, kHold},
    {"count", required_argument, nullptr, kCount},   {"idle-timeout", required_argument, nullptr, kIdle},
    {"format", required_argument, nullptr, kFormat}, {nullptr, 0, nullptr, 0},
};

void take_option(int opt, const char* value, WatchOptions* o, bool (&given)[kFormat + 1]) {
  switch (opt) {
    case kEdge:
      if (edge_mode(value) == -2) usage_error("'%s' is not an edge (rise, fall or both)", value);
      set_mode(o, edge_mode(value));
      break;
    case kHold:
      once(given[opt], "--hold");
      if (!parse_decimal(value, 40, kMaxHoldMs, &o->hold_ms) || o->hold_ms % 20 != 0)
        usage_error("'%s' is not a hold time (40 to 3600000 ms, a multiple of 20)", value);
      break;
    case kCount:
      once(given[opt], "--count");
      if (!parse_decimal(value, 1, 0x7fffffffL, &o->count)) usage_error("'%s' is not a count (1 or more)", value);
      break;
    case kIdle:
      once(given[opt], "--idle-timeout");
      if (!parse_seconds(value, &o->idle_us))
        usage_error("'%s' is not an idle time (seconds above 0, up to 1000000)", value);
      o->idle_text = value;
      break;
    case kFormat: {
      once(given[opt], "--format");
      char bad[3];
      if (check_watch_format(value, bad)) usage_error("'%s' in the format is none of %%t %%r %%p %%e %%%%", bad);
      o->format = value;
      break;
    }
  }
}

// The words after "watch": points and at most one edge word, in any order,
// and the options, before or after them.
WatchOptions parse_watch(int argc, char** argv) {
  WatchOptions o;
  bool given[kFormat + 1] = {};
  // argv[0] is "watch", as getopt expects a program name there.
  opterr = 0;
  optind = 1;
  int opt;
  while ((opt = getopt_long(argc, argv, ":", kOptions, nullptr)) != -1) {
    if (opt == ':') usage_error("%s needs a value", argv[optind - 1]);
    if (opt == '?') usage_error("unknown option '%s'", argv[optind - 1]);
    take_option(opt, optarg, &o, given);
  }
  int points = 0;
  for (int i = optind; i < argc; ++i) {
    if (int mode = edge_mode(argv[i]); mode != -2) {
      set_mode(&o, mode);
      continue;
    }
    const int p = parse_point(argv[i]);
    if (o.watched[p]) usage_error("DI%d is given twice", p + 1);
    o.watched[p] = true;
    ++points;
  }
  if (points == 0) usage_error("watch needs one or more points (1 to 8)");
  if (o.mode == -1) o.mode = DIN_EVENT_CHANGE;
  return o;
}

// ---- On the polling thread.

int g_mode;
int g_event_pipe = -1;  // the write end, non-blocking
constexpr int kUnknown = -1;
// The state each point was last reported in, kUnknown before its first
// event, and whether that report was turned round (see rose). Set before
// the point is registered, then only by the callback, which the library
// runs on one thread.
int g_last[kPoints];
bool g_turned[kPoints];
std::atomic<long> g_lost{0};

int64_t clock_us(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The library tells a change, not its direction. The state read now is
// nearly always the one the library saw; if it equals the last one
// reported, the DI has changed and come back in the meantime, and the edge
// the library saw is the other way. The state the library held before a
// point's first event is not known here (the DI may have changed between
// the tool's read and the library's at registration), so the first event
// takes the state read. Two returns in a row mean a last state that was
// wrong, not a DI that bounced twice within a few microseconds: the second
// takes the state read too, so that one wrong line is not followed by more.
int rose(int point) {
  if (g_mode != DIN_EVENT_CHANGE) return g_mode == DIN_EVENT_RISE;
  int state = 0;
  const bool read = get_din_state(point, &state) == DIO_OK;
  int& last = g_last[point];
  bool& turned = g_turned[point];
  if (read && (state != last || last == kUnknown || turned)) {
    last = state;
    turned = false;
  } else {
    last = last == 0 ? 1 : 0;
    turned = read;
  }
  return last != 0;
}

void on_event(int point) {
  WatchEvent event;
  event.mono_us = clock_us(CLOCK_MONOTONIC);
  event.real_us = clock_us(CLOCK_REALTIME);
  event.point = point;
  event.rise = rose(point);
  // A full pipe means a reader that has fallen far behind; the event is
  // counted rather than waited for.
  if (write(g_event_pipe, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) g_lost.fetch_add(1);
}

// ---- On the main thread.

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// SIGINT and SIGTERM end the watch. They are blocked but while the main
// thread waits, so that they never land on the polling thread (which
// inherits the mask); one ignored when the tool started stays ignored.
void catch_signals(sigset_t* wait_mask) {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old, sa;
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigaddset(&stop, sig);
  }
  pthread_sigmask(SIG_BLOCK, &stop, wait_mask);
}

void start_watch(const WatchOptions& o, int* event_read) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail(kExitFailed, "cannot make a pipe: %s", strerror(errno));
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  *event_read = fds[0];
  g_event_pipe = fds[1];
  g_mode = o.mode;
  // Every point is read before the first is registered: the monitor takes
  // a DI it cannot read for one that does not change, and a watch on a
  // driver that is not there would wait for ever in silence.
  for (int p = 0; p < kPoints; ++p) {
    if (!o.watched[p]) continue;
    errno = 0;
    int state = 0;
    if (int rc = get_din_state(p, &state); rc != DIO_OK) device_failure(Command::get_di, p, rc, errno);
    g_last[p] = kUnknown;
    g_turned[p] = false;
  }
  for (int p = 0; p < kPoints; ++p) {
    if (!o.watched[p]) continue;
    if (int rc = set_din_event(p, on_event, o.mode, static_cast<unsigned>(o.hold_ms)); rc != DIO_OK)
      fail(kExitFailed, "DI%d: the watch cannot be started (%s)", p + 1,
           rc == DIO_ERR_DEVICE ? "no polling thread" : "refused by the library");
  }
}

// Waits until the next event is readable, the idle time is over (false) or
// a signal came (true, g_stop set). Events already queued count as come,
// though the printing lags so far behind that their time is past the limit.
bool wait_event(int fd, int64_t deadline_us, const sigset_t& wait_mask) {
  for (;;) {
    if (g_stop) return true;
    timespec limit, *timeout = nullptr;
    int64_t left = 0;
    if (deadline_us) {
      left = deadline_us - clock_us(CLOCK_MONOTONIC);
      if (left < 0) left = 0;
      limit = {static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
      timeout = &limit;
    }
    pollfd pfd = {fd, POLLIN, 0};
    const int n = ppoll(&pfd, 1, timeout, &wait_mask);
    if (n > 0) return true;
    if (n == 0 && left == 0) return false;
    if (n < 0 && errno != EINTR) fail(kExitFailed, "waiting for events failed: %s", strerror(errno));
  }
}

// Reads whole events, at least one: the pipe carries nothing else, and a
// write of one is never split.
size_t read_events(int fd, WatchEvent* events, size_t max) {
  auto* bytes = reinterpret_cast<char*>(events);
  size_t got = 0;
  do {
    const ssize_t n = read(fd, bytes + got, max * sizeof *events - got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      fail(kExitFailed, "reading events failed: %s", n < 0 ? strerror(errno) : "end of pipe");
    }
    got += static_cast<size_t>(n);
  } while (got % sizeof *events != 0);
  return got / sizeof *events;
}

// Prints events until the count is reached (0), the idle time passes (1)
// or a signal ends the watch (0).
int print_events(const WatchOptions& o, int fd, const sigset_t& wait_mask) {
  long printed = 0;
  int64_t deadline = o.idle_us ? clock_us(CLOCK_MONOTONIC) + o.idle_us : 0;
  WatchEvent events[64];
  for (;;) {
    if (!wait_event(fd, deadline, wait_mask)) {
      message("no event in %s s", o.idle_text);
      return kExitFailed;
    }
    if (g_stop) return kExitOk;
    const size_t n = read_events(fd, events, sizeof events / sizeof events[0]);
    for (size_t i = 0; i < n; ++i) {
      print_watch_line(stdout, o.format, events[i]);
      if (o.count && ++printed == o.count) return kExitOk;
    }
    if (o.idle_us) deadline = events[n - 1].mono_us + o.idle_us;
    if (const long lost = g_lost.exchange(0))
      message("warning: %ld events lost: the output was not read in time", lost);
  }
}

}  // namespace

int watch_command(int argc, char** argv) {
  const WatchOptions o = parse_watch(argc, argv);
  sigset_t wait_mask;
  catch_signals(&wait_mask);
  int event_read = -1;
  start_watch(o, &event_read);
  const int status = print_events(o, event_read, wait_mask);
  // Waits for a pass in progress, so no callback runs after this.
  for (int p = 0; p < kPoints; ++p)
    if (o.watched[p]) set_din_event(p, nullptr, DIN_EVENT_NONE, 0);
  fflush(stdout);
  return status;
}

}  // namespace dio_tool
