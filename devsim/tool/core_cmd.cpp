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

int help_command(Context&, int, char**);
const Module* const* modules_begin();
const Module* const* modules_end();

namespace {

std::pair<int, int> parse_pair(const char* text) {
  int a, b;
  char tail;
  if (!text || sscanf(text, "%d:%d%c", &a, &b, &tail) != 2 || a < 0 || b < 0 || a >= kMaxPorts ||
      b >= kMaxPorts || a == b)
    usage_error("a link is two different port numbers A:B below %d, not '%s'", kMaxPorts, text ? text : "");
  return {a, b};
}

UpOptions parse_up(int argc, char** argv) {
  UpOptions opts;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](const char* what) {
      if (!val) usage_error("%s needs %s", arg, what);
      ++i;
      return val;
    };
    if (!strcmp(arg, "--ports")) {
      opts.ports = static_cast<int>(parse_long(need("a number"), 0, kMaxPorts, "--ports"));
    } else if (!strcmp(arg, "--link")) {
      opts.links.push_back(parse_pair(need("two ports A:B")));
    } else if (!strcmp(arg, "--loopback")) {
      opts.loopbacks.push_back(static_cast<int>(parse_long(need("a port"), 0, kMaxPorts - 1, "--loopback")));
    } else if (!strcmp(arg, "--mtd-size")) {
      opts.mtd_size = need("a size in bytes");
    } else if (!strcmp(arg, "--mtd-erase-size")) {
      opts.mtd_erase_size = need("a size in bytes");
    } else if (!strcmp(arg, "--pace")) {
      opts.pace = true;
    } else if (!strcmp(arg, "--max-baud")) {
      opts.max_baud = static_cast<int>(parse_long(need("a baud rate"), 50, 4000000, "--max-baud"));
    } else if (!strcmp(arg, "--mtd-image")) {
      opts.mtd_image = need("a file");
    } else if (!strcmp(arg, "--mtd-config")) {
      // The byte order is optional: big-endian, as on the device.
      opts.mtd_config = "be";
      if (val && (!strcmp(val, "be") || !strcmp(val, "le"))) opts.mtd_config = need("be or le");
    } else {
      usage_error("up: unknown option '%s'", arg);
    }
  }
  std::vector<int> named(static_cast<size_t>(kMaxPorts), 0);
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
  remove_state(ctx.dir.c_str());
}

int up_command(Context& ctx, int argc, char** argv) {
  UpOptions opts = parse_up(argc, argv);
  // Everything that can be wrong with the request shows here, while the
  // device that is up (if any) still runs.
  for (auto m = modules_begin(); m != modules_end(); ++m)
    if ((*m)->check)
      if (int rc = (*m)->check(ctx, opts)) return rc;

  DirLock lock(ctx.dir);
  // A device that is up already is replaced as a whole.
  take_down(ctx);
  ctx.state = map_state(ctx.dir.c_str(), true);
  if (!ctx.state) fail("cannot create %s/state: %s", ctx.dir.c_str(), strerror(errno));
  for (auto m = modules_begin(); m != modules_end(); ++m) {
    if (!(*m)->up) continue;
    if (int rc = (*m)->up(ctx, opts)) {
      take_down(ctx);
      return rc;
    }
  }
  printf("devsim: device up in %s\n", ctx.dir.c_str());
  for (auto m = modules_begin(); m != modules_end(); ++m)
    if ((*m)->status) (*m)->status(ctx, stdout);
  return 0;
}

int down_command(Context& ctx, int argc, char**) {
  if (argc != 1) usage_error("down takes no arguments");
  {
    DirLock lock(ctx.dir);
    take_down(ctx);
    lock.remove();
    rmdir(ctx.dir.c_str());  // only if nothing else lives there
  }
  printf("devsim: device down\n");
  return 0;
}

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
  if (i < argc && !strcmp(argv[i], "--")) ++i;
  if (i >= argc) usage_error("run needs a program");
  ctx.need_state();
  std::string preload = preload_path(ctx);
  if (access(preload.c_str(), R_OK) != 0) fail("preload library %s not found", preload.c_str());
  if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("DEVSIM_DIR", ctx.dir.c_str(), 1);
  setenv("FLASHVARS_BACKUP_DIR", backup_dir(ctx).c_str(), 1);
  execvp(argv[i], argv + i);
  fail("cannot run %s: %s", argv[i], strerror(errno));
}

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
  for (auto m = modules_begin(); m != modules_end(); ++m)
    if ((*m)->status) (*m)->status(ctx, stdout);
  print_fault_status(ctx, stdout);
  return 0;
}

int events_command(Context& ctx, int argc, char** argv) {
  uint64_t from = 0;
  bool follow = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--follow")) {
      follow = true;
    } else if (!strcmp(argv[i], "--since") && i + 1 < argc) {
      from = static_cast<uint64_t>(parse_long(argv[++i], 0, LONG_MAX, "--since"));
    } else {
      usage_error("events: unknown option '%s'", argv[i]);
    }
  }
  State& st = ctx.need_state();
  do {
    from = for_each_event(st.events, from, [](const Event& e) {
      char text[256];
      describe_event(e, text, sizeof text);
      printf("%" PRIu64 " %" PRIu64 ".%09" PRIu64 " %s unit=%d %s\n", e.seq.load() - 1, e.mono_ns / 1000000000u,
             e.mono_ns % 1000000000u, event_kind_name(static_cast<EventKind>(e.kind)), e.unit, text);
    });
    fflush(stdout);
    if (follow) usleep(100000);
  } while (follow);
  return 0;
}

}  // namespace

const Command core_commands[] = {
    {"up",
     "[--ports N] [--link A:B] [--loopback N] [--pace] [--max-baud N] [--mtd-size BYTES] [--mtd-erase-size BYTES] "
     "[--mtd-image FILE | --mtd-config [be|le]]",
     "bring a simulated device up (replacing one that is up)", up_command},
    {"down", "", "stop the simulated device", down_command},
    {"run", "[--] PROGRAM [ARGS...]", "run a program on the simulated device", run_command},
    {"env", "", "print shell exports that put programs on the device", env_command},
    {"status", "", "show the whole device", status_command},
    {"events", "[--since N] [--follow]", "show what the drivers saw, with timestamps", events_command},
    {"fault", "NODE NAME ARG | NODE clear", "switch a fault of a node on or off (listed below)", fault_command},
    {"help", "", "show this help", help_command},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace devsim::tool
