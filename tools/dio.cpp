// dio: the device's DIs and DOs from the shell. Points are numbered 1 to 8,
// as on the web panel and the device's labels; the library numbers them 0
// to 7.
//
//   dio get                      all 16 points on one line
//   dio get di N | do N          one bare value
//   dio set N on|off|1|0         one DO
//   dio set N=STATE...           several, in the order given
//   dio watch N rise|fall [--hold MS] [--count N]
//
// Exit status: 0 done, 1 a device error, 2 a usage error.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "dio.h"
#include "tool_common.h"

namespace {

using namespace fieldkit::tools;

constexpr int kPoints = 8;

constexpr const char* kUsage =
    "usage: dio get [di N | do N]\n"
    "       dio set N on|off|1|0\n"
    "       dio set N=on|off|1|0 ...\n"
    "       dio watch N rise|fall [--hold MS] [--count COUNT]\n"
    "       dio --help\n";

constexpr const char* kHelp =
    "Reads and sets the device's digital inputs (DI) and outputs (DO), and\n"
    "watches a DI for changes. Points are numbered 1 to 8.\n"
    "\n"
    "  get                 print all points: DI1=0 ... DI8=0 DO1=0 ... DO8=0\n"
    "  get di N, get do N  print the state of one DI or DO\n"
    "  set N STATE         set DO N; STATE is on, off, 1 or 0\n"
    "  set N=STATE ...     set several DOs, in the order given\n"
    "  watch N rise|fall   print a line each time DI N changes to 1 (rise) or 0\n"
    "                      (fall): the monotonic time in seconds, the point and\n"
    "                      the mode; runs until interrupted\n"
    "    --hold MS         only once the DI has stayed so for MS milliseconds\n"
    "                      (40 to 3600000, a multiple of 20)\n"
    "    --count COUNT     end after COUNT lines\n"
    "\n"
    "Exit status: 0 done, 1 a device error, 2 a usage error.\n";

// One point as typed, 1-8; the library's number is one less.
int parse_point(const char* text) {
  long n = 0;
  if (!parse_decimal(text, 1, kPoints, &n)) usage_error("'%s' is not a point (1 to 8)", text ? text : "");
  return static_cast<int>(n) - 1;
}

int parse_state(const char* text) {
  if (same(text, "on") || same(text, "1")) return 1;
  if (same(text, "off") || same(text, "0")) return 0;
  usage_error("'%s' is not a state (on, off, 1 or 0)", text ? text : "");
}

const char* describe(int rc) {
  switch (rc) {
    case DIO_ERR_DEVICE:
      return "the control driver /dev/lcm failed";
    case DIO_ERR_POINT:
      return "no such point";
    case DIO_ERR_VALUE:
      return "value refused";
    case DIO_ERR_HOLDRANGE:
    case DIO_ERR_HOLDSTEP:
      return "hold time refused";
    default:
      return "unknown error";
  }
}

[[noreturn]] void device_error(const char* what, int point, int rc) {
  fail(kExitFailed, "%s%d: %s (%d)", what, point + 1, describe(rc), rc);
}

int get_command(int argc, char** argv) {
  if (argc == 0) {
    int di[kPoints], dout[kPoints];
    for (int p = 0; p < kPoints; ++p)
      if (int rc = get_din_state(p, &di[p]); rc != DIO_OK) device_error("DI", p, rc);
    for (int p = 0; p < kPoints; ++p)
      if (int rc = get_dout_state(p, &dout[p]); rc != DIO_OK) device_error("DO", p, rc);
    for (int p = 0; p < kPoints; ++p) printf("DI%d=%d ", p + 1, di[p]);
    for (int p = 0; p < kPoints; ++p) printf("DO%d=%d%c", p + 1, dout[p], p + 1 < kPoints ? ' ' : '\n');
    return kExitOk;
  }
  if (argc != 2) usage_error("get takes nothing, or di N or do N");
  const bool is_di = same(argv[0], "di");
  if (!is_di && !same(argv[0], "do")) usage_error("'%s' is neither di nor do", argv[0]);
  const int point = parse_point(argv[1]);
  int state = 0;
  const int rc = is_di ? get_din_state(point, &state) : get_dout_state(point, &state);
  if (rc != DIO_OK) device_error(is_di ? "DI" : "DO", point, rc);
  printf("%d\n", state);
  return kExitOk;
}

int set_command(int argc, char** argv) {
  struct Change {
    int point;
    int state;
  };
  Change changes[64];
  int n = 0;
  if (argc == 2 && !strchr(argv[0], '=')) {
    changes[n++] = {parse_point(argv[0]), parse_state(argv[1])};
  } else {
    if (argc == 0) usage_error("set needs N STATE, or N=STATE ...");
    if (argc > static_cast<int>(sizeof changes / sizeof changes[0])) usage_error("too many changes");
    // Every change is checked before the first is made.
    for (int i = 0; i < argc; ++i) {
      char* eq = strchr(argv[i], '=');
      if (!eq) usage_error("'%s' is not N=STATE", argv[i]);
      *eq = '\0';
      changes[n++] = {parse_point(argv[i]), parse_state(eq + 1)};
    }
  }
  for (int i = 0; i < n; ++i)
    if (int rc = set_dout_state(changes[i].point, changes[i].state); rc != DIO_OK)
      device_error("DO", changes[i].point, rc);
  return kExitOk;
}

// The watch: the callback runs on the library's polling thread and counts;
// the main thread waits for a signal, the last wanted line being one.
int g_watch_point;
const char* g_watch_mode;
long g_watch_limit;  // 0 for no limit
std::atomic<long> g_watch_lines{0};
pthread_t g_main_thread;

void on_event(int point) {
  const long n = g_watch_lines.fetch_add(1) + 1;
  if (g_watch_limit && n > g_watch_limit) return;  // the process is ending
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("%lld.%06ld DI%d %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, point + 1, g_watch_mode);
  if (g_watch_limit && n == g_watch_limit) pthread_kill(g_main_thread, SIGUSR1);
}

int watch_command(int argc, char** argv) {
  const char* positional[2] = {};
  int npositional = 0;
  long hold_ms = 0;
  long count = 0;
  bool have_hold = false, have_count = false;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = nullptr;
    bool is_hold = false;
    if (same(arg, "--hold") || same(arg, "--count")) {
      is_hold = same(arg, "--hold");
      if (i + 1 >= argc) usage_error("%s needs a value", arg);
      value = argv[++i];
    } else if (!strncmp(arg, "--hold=", 7) || !strncmp(arg, "--count=", 8)) {
      is_hold = !strncmp(arg, "--hold=", 7);
      value = strchr(arg, '=') + 1;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      usage_error("unknown option '%s'", arg);
    } else {
      if (npositional == 2) usage_error("watch takes one point and one mode");
      positional[npositional++] = arg;
      continue;
    }
    if (is_hold) {
      if (have_hold) usage_error("--hold given twice");
      have_hold = true;
      if (!parse_decimal(value, 40, 3600000, &hold_ms) || hold_ms % 20 != 0)
        usage_error("'%s' is not a hold time (40 to 3600000 ms, a multiple of 20)", value);
    } else {
      if (have_count) usage_error("--count given twice");
      have_count = true;
      if (!parse_decimal(value, 1, 0x7fffffffL, &count)) usage_error("'%s' is not a count (1 or more)", value);
    }
  }
  if (npositional != 2) usage_error("watch needs a point and a mode (rise or fall)");
  const int point = parse_point(positional[0]);
  int mode;
  if (same(positional[1], "rise")) {
    mode = DIN_EVENT_RISE;
  } else if (same(positional[1], "fall")) {
    mode = DIN_EVENT_FALL;
  } else {
    usage_error("'%s' is not a mode (rise or fall)", positional[1]);
  }

  g_watch_point = point;
  g_watch_mode = positional[1];
  g_watch_limit = count;
  g_main_thread = pthread_self();
  // Blocked before the polling thread starts, so that it inherits the mask
  // and the signals reach only the thread that waits for them.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  // The monitor takes a DI it cannot read for one that does not change; a
  // watch on a driver that is not there would wait for ever in silence.
  int state = 0;
  if (int rc = get_din_state(point, &state); rc != DIO_OK) device_error("DI", point, rc);
  if (int rc = set_din_event(point, on_event, mode, static_cast<unsigned>(hold_ms)); rc != DIO_OK)
    device_error("DI", point, rc);
  int sig = 0;
  while (sigwait(&wanted, &sig) != 0) {
  }
  // Waits for a pass in progress, so no line comes after this.
  set_din_event(g_watch_point, nullptr, DIN_EVENT_NONE, 0);
  fflush(stdout);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  set_program_name("dio");
  line_buffer_stdout();
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  const char* command = argv[1];
  if (same(command, "--help") || same(command, "-h")) {
    fputs(kUsage, stdout);
    fputc('\n', stdout);
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (same(command, "get")) return get_command(argc - 2, argv + 2);
  if (same(command, "set")) return set_command(argc - 2, argv + 2);
  if (same(command, "watch")) return watch_command(argc - 2, argv + 2);
  usage_error("unknown command '%s'", command);
}
