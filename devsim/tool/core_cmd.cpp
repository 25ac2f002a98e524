// The commands that concern the whole simulated device.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../core/event_text.h"
#include "command.h"

namespace devsim::tool {

// Carries out the commands that act on a whole device: bringing it up or down, putting programs on
// it, and showing its status and events. Both up and down hold the DirLock while they walk the
// modules from modules_begin() to modules_end(), calling the hooks a module fills in and skipping
// null ones. run and env reach other programs through environment variables alone, while status
// and events read the shared state that up creates. Option callbacks take no context, so up and
// events collect their options in file-level variables and copy them once parsing is done.
int help_command(Context&, int, char**);
const Module* const* modules_begin();
const Module* const* modules_end();

namespace {

constexpr const char* kEventsArgs = "[--since N] [--follow]";
constexpr const char* kEventsHelp = "show what the drivers saw, with timestamps (after entry N)";

// The %c after the second number catches leftovers: "0:1" converts two items and passes, while
// "0:1x" converts three and "0" only one, so both are refused. a and b are compared only once both
// have been read.
std::pair<int, int> parse_pair(const char* text) {
  int a, b;
  char tail;
  if (!text || sscanf(text, "%d:%d%c", &a, &b, &tail) != 2 || a < 0 || b < 0 || a >= kMaxPorts ||
      b >= kMaxPorts || a == b)
    usage_error("a link is two different port numbers A:B below %d, not '%s'", kMaxPorts, text ? text : "");
  return {a, b};
}

constexpr const char* kUpArgs =
    "[--ports N] [--link A:B] [--loopback N] [--pace] [--max-baud N] [--mtd-size BYTES] [--mtd-erase-size BYTES] "
    "[--mtd-image FILE | --mtd-config [be|le]]";
constexpr const char* kUpHelp = "bring a simulated device up (replacing one that is up)";

// The ids start above every single character's code, so none can equal a short option's letter.
enum UpOption { kPorts = 256, kLink, kLoopback, kPace, kMaxBaud, kMtdSize, kMtdEraseSize, kMtdImage, kMtdConfig };

constexpr fieldkit::cli::Option kUpOptions[] = {
    {"ports", kPorts, "N", "ports ttyM0 to ttyM<N-1> (default 2)"},
    {"link", kLink, "A:B", "ports A and B wired to each other"},
    {"loopback", kLoopback, "N", "port N with a loopback plug"},
    {"pace", kPace, nullptr, "output leaves at each line's character rate"},
    {"max-baud", kMaxBaud, "N", "ports keep their old speed for requests above N"},
    {"mtd-size", kMtdSize, "BYTES", "the flash partition's size"},
    {"mtd-erase-size", kMtdEraseSize, "BYTES", "its erase block's size"},
    {"mtd-image", kMtdImage, "FILE", "the partition loaded from FILE"},
    {"mtd-config", kMtdConfig, nullptr, "the partition holding an empty configuration,\nbig-endian unless le follows"},
    {nullptr, 0, nullptr, nullptr},
};

// Filled while the options are parsed. --link and --loopback add an entry each time they are
// given; for the other options that take a value, the last one wins.
UpOptions g_up;

void on_up_option(int id, const char* arg) {
  switch (id) {
    // A count, so kMaxPorts itself is allowed; a port number, as in --loopback, ends at kMaxPorts
    // - 1.
    case kPorts: g_up.ports = static_cast<int>(parse_long(arg, 0, kMaxPorts, "--ports")); break;
    case kLink: g_up.links.push_back(parse_pair(arg)); break;
    case kLoopback: g_up.loopbacks.push_back(static_cast<int>(parse_long(arg, 0, kMaxPorts - 1, "--loopback"))); break;
    case kPace: g_up.pace = true; break;
    case kMaxBaud: g_up.max_baud = static_cast<int>(parse_long(arg, 50, 4000000, "--max-baud")); break;
    case kMtdSize: g_up.mtd_size = arg; break;
    case kMtdEraseSize: g_up.mtd_erase_size = arg; break;
    case kMtdImage: g_up.mtd_image = arg; break;
    case kMtdConfig: g_up.mtd_config = "be"; break;  // as on the device
  }
}

UpOptions parse_up(int argc, char** argv) {
  // After this call the operands start at argv[0], not argv[1].
  const int operands = parse_options("up", kUpArgs, kUpHelp, kUpOptions, argc, argv, on_up_option);
  UpOptions opts = g_up;
  // The configuration's byte order, the one word that may follow --mtd-config.
  if (operands == 1 && opts.mtd_config && (!strcmp(argv[0], "be") || !strcmp(argv[0], "le")))
    opts.mtd_config = argv[0];
  else if (operands > 0)
    usage_error("up: unexpected '%s'", argv[0]);
  std::vector<int> named(static_cast<size_t>(kMaxPorts), 0);
  // Runs after all options are read, because --ports may follow the --link it limits. Each port
  // may have one peer or plug: with --ports 2 --link 0:1 --loopback 1, the loopback is refused
  // because port 1 already counts 1. The range test comes first and keeps p inside named.
  auto claim = [&](int p, const char* what) {
    if (p >= opts.ports) usage_error("%s names ttyM%d, which is not up (--ports %d)", what, p, opts.ports);
    if (named[static_cast<size_t>(p)]++) usage_error("ttyM%d is named by more than one --link or --loopback", p);
  };
  for (auto [a, b] : opts.links) {
    claim(a, "--link");
    claim(b, "--link");
  }
  for (int p : opts.loopbacks) claim(p, "--loopback");
  return opts;
}

// Takes the device in ctx down, module by module, then its state.
void take_down(Context& ctx) {
  for (auto m = modules_begin(); m != modules_end(); ++m)
    if ((*m)->down) (*m)->down(ctx);
  // The state goes last because a down hook may still map it, as the mtd module's does to remove
  // its image.
  remove_state(ctx.dir.c_str());
}

int up_command(Context& ctx, int argc, char** argv) {
  // Not const, since a check hook may leave prepared work in opts: the mtd module stores its plan
  // there, and its up hook carries that plan out without reading the file again.
  UpOptions opts = parse_up(argc, argv);
  // Everything that can be wrong with the request shows here, while the
  // device that is up (if any) still runs.
  for (auto m = modules_begin(); m != modules_end(); ++m)
    if ((*m)->check)
      if (int rc = (*m)->check(ctx, opts)) return rc;

  // Held until the function returns, so another up or down on this directory waits until the
  // device is complete or taken down again.
  DirLock lock(ctx.dir);
  // A device that is up already is replaced as a whole.
  take_down(ctx);
  // Must follow take_down, which would remove the new state, and precede the up hooks, which work
  // on it through ctx.
  ctx.state = map_state(ctx.dir.c_str(), true);
  if (!ctx.state) fail("cannot create %s/state: %s", ctx.dir.c_str(), strerror(errno));
  for (auto m = modules_begin(); m != modules_end(); ++m) {
    if (!(*m)->up) continue;
    if (int rc = (*m)->up(ctx, opts)) {
      // Runs the down hooks of all modules, including those whose up hook failed or was never
      // reached, so a down hook has to cope with a device that is only partly there.
      take_down(ctx);
      return rc;
    }
  }
  printf("devsim: device up in %s\n", ctx.dir.c_str());
  for (auto m = modules_begin(); m != modules_end(); ++m)
    if ((*m)->status) (*m)->status(ctx, stdout);
  return 0;
}

// argc counts the command's own name, so 1 means no arguments.
int down_command(Context& ctx, int argc, char**) {
  if (argc != 1) usage_error("down takes no arguments");
  {
    DirLock lock(ctx.dir);
    take_down(ctx);
    // Unlinked while the lock is still held: a process waiting for it then finds that the path no
    // longer leads to its file, and starts over. It also has to come before rmdir, which fails on
    // a directory that is not empty.
    lock.remove();
    rmdir(ctx.dir.c_str());  // only if nothing else lives there
  }
  printf("devsim: device down\n");
  return 0;
}

// An empty DEVSIM_PRELOAD counts as unset. Otherwise the library is found relative to the program:
// /opt/bin/devsim gives /opt/bin/../lib/libdevsim.so.
std::string preload_path(const Context& ctx) {
  if (const char* p = getenv("DEVSIM_PRELOAD"); p && *p) return p;
  std::string bin = ctx.self.substr(0, ctx.self.rfind('/'));
  return bin + "/../lib/libdevsim.so";
}

// The flashvars tool's backups of this device's partition stay with the
// device, apart from the PC's and other devices' backups.
std::string backup_dir(const Context& ctx) { return file_in_dir(ctx, "flashvars-backups"); }

int run_command(Context& ctx, int argc, char** argv) {
  int i = 1;
  // Only one leading "--" is dropped; a later one belongs to the program.
  if (i < argc && !strcmp(argv[i], "--")) ++i;
  if (i >= argc) usage_error("run needs a program");
  ctx.need_state();
  std::string preload = preload_path(ctx);
  if (access(preload.c_str(), R_OK) != 0) fail("preload library %s not found", preload.c_str());
  // A preload list that is already set is kept, but behind the device's library, so that library's
  // symbols are found first.
  if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("DEVSIM_DIR", ctx.dir.c_str(), 1);
  setenv("FLASHVARS_BACKUP_DIR", backup_dir(ctx).c_str(), 1);
  // On success this process becomes the program and nothing below runs, so reaching the next line
  // means that errno holds the reason.
  execvp(argv[i], argv + i);
  fail("cannot run %s: %s", argv[i], strerror(errno));
}

// Unlike run, this works without a device that is up, and its LD_PRELOAD line replaces an earlier
// value instead of extending it.
int env_command(Context& ctx, int argc, char**) {
  if (argc != 1) usage_error("env takes no arguments");
  printf("export DEVSIM_DIR='%s'\nexport LD_PRELOAD='%s'\nexport FLASHVARS_BACKUP_DIR='%s'\n", ctx.dir.c_str(),
         preload_path(ctx).c_str(), backup_dir(ctx).c_str());
  return 0;
}

int status_command(Context& ctx, int argc, char**) {
  if (argc != 1) usage_error("status takes no arguments");
  ctx.need_state();
  printf("device: %s\n", ctx.dir.c_str());
  // Counts every event recorded, not those still held: at kEventRing + 3, the first 3 are reported
  // as dropped.
  const uint64_t events = ctx.state->events.next.load();
  printf("events: %" PRIu64 " recorded, %" PRIu64 " dropped (the log keeps the last %zu)\n", events,
         events > kEventRing ? events - kEventRing : 0, kEventRing);
  for (auto m = modules_begin(); m != modules_end(); ++m)
    if ((*m)->status) (*m)->status(ctx, stdout);
  print_fault_status(ctx, stdout);
  return 0;
}

// Where events are gone from the log, in their place among the others.
void print_dropped(FILE* out, uint64_t first, uint64_t count) {
  fprintf(out, "dropped %" PRIu64 " event%s, %" PRIu64 " to %" PRIu64 ": the log keeps the last %zu\n", count,
          count == 1 ? "" : "s", first, first + count - 1, kEventRing);
}

enum EventsOption { kSince = 256, kFollow };

constexpr fieldkit::cli::Option kEventsOptions[] = {
    {"since", kSince, "N", "the entries after entry N"},
    {"follow", kFollow, nullptr, "go on showing new entries as they come"},
    {nullptr, 0, nullptr, nullptr},
};

// The first entry to show: 0 starts at the beginning, and --since 41 makes it 42.
uint64_t g_events_from = 0;
bool g_events_follow = false;

void on_events_option(int id, const char* arg) {
  // After entry N, so that the last index seen asks for what came since.
  if (id == kSince) g_events_from = static_cast<uint64_t>(parse_long(arg, 0, LONG_MAX, "--since")) + 1;
  if (id == kFollow) g_events_follow = true;
}

int events_command(Context& ctx, int argc, char** argv) {
  if (parse_options("events", kEventsArgs, kEventsHelp, kEventsOptions, argc, argv, on_events_option) != 0)
    usage_error("events takes no operands: '%s'", argv[0]);
  uint64_t from = g_events_from;
  const bool follow = g_events_follow;
  State& st = ctx.need_state();
  do {
    // The returned position is where the next round starts, so --follow prints no entry twice.
    from = for_each_event(
        st.events, from,
        [](const Event& e) {
          char text[256];
          describe_event(e, text, sizeof text);
          // Prints seq - 1, the index that --since takes. The time is split into seconds and nine
          // padded digits: 1500000042 ns shows as 1.500000042.
          printf("%" PRIu64 " %" PRIu64 ".%09" PRIu64 " %s unit=%d %s\n", e.seq.load() - 1, e.mono_ns / 1000000000u,
                 e.mono_ns % 1000000000u, event_kind_name(static_cast<EventKind>(e.kind)), e.unit, text);
        },
        [](uint64_t first, uint64_t count) { print_dropped(stdout, first, count); });
    // Without the flush, a reader on a pipe would see nothing of a --follow until the buffer
    // filled.
    fflush(stdout);
    if (follow) usleep(100000);
  } while (follow);
  return 0;
}

}  // namespace

// The entry with a null name ends the table for the loops that search or list it. main looks here
// before it looks in the modules, so a name in this table wins over the same name there.
const Command core_commands[] = {
    {"up", kUpArgs, kUpHelp, up_command},
    {"down", "", "stop the simulated device", down_command},
    {"run", "[--] PROGRAM [ARGS...]", "run a program on the simulated device", run_command},
    {"env", "", "print shell exports that put programs on the device", env_command},
    {"status", "", "show the whole device", status_command},
    {"events", kEventsArgs, kEventsHelp, events_command},
    {"fault", "NODE NAME ARG | NODE clear", "switch a fault of a node on or off (listed below)", fault_command},
    {"help", "", "show this help", help_command},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace devsim::tool
