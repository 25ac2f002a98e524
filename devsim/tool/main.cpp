// devsim: bring a simulated device up and down, run programs on it, and look
// at or change what its drivers hold.
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"

namespace devsim::tool {

extern const Command core_commands[];

namespace {

constexpr std::array<const Module*, 4> kModules{&serial_module, &lcm_module, &mtd_module, &script_module};

void print_commands(FILE* out, const Command* cmds, const std::string& prefix = "") {
  for (; cmds && cmds->name; ++cmds) {
    if (cmds->subcommands) {
      print_commands(out, cmds->subcommands, prefix + cmds->name + " ");
      continue;
    }
    print_help_line(out, prefix + cmds->name + (cmds->usage[0] ? " " : "") + cmds->usage, cmds->help);
  }
}

std::string names_of(const Command* cmds) {
  std::string out;
  for (; cmds && cmds->name; ++cmds) out += std::string(out.empty() ? "" : ", ") + cmds->name;
  return out;
}

void print_help(FILE* out) {
  fputs("Usage: devsim [--dir DIR] COMMAND [ARGS...]\n"
        "\n"
        "A simulated fieldkit device for a Linux PC: serial ports /dev/ttyM<N> on ptys,\n"
        "the DIO control driver /dev/lcm and the flash partition /dev/mtd5. Programs\n"
        "run under it unmodified; their other files and devices are the real ones.\n"
        "\n"
        "The device's state lives in DIR (default: $DEVSIM_DIR, else /tmp/devsim-<uid>).\n"
        "\n"
        "Commands:\n",
        out);
  print_commands(out, core_commands);
  for (const Module* m : kModules) print_commands(out, m->commands);
  print_fault_help(out);
  fputs("\nSwitches take on/off or 1/0.\n", out);
}

const Command* find(const Command* cmds, const char* name) {
  for (; cmds && cmds->name; ++cmds)
    if (!strcmp(cmds->name, name)) return cmds;
  return nullptr;
}

std::string self_path(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int help_command(Context&, int, char**) {
  print_help(stdout);
  return 0;
}

const Module* const* modules_begin() { return kModules.data(); }
const Module* const* modules_end() { return kModules.data() + kModules.size(); }

}  // namespace devsim::tool

int main(int argc, char** argv) {
  using namespace devsim::tool;
  Context ctx;
  ctx.self = self_path(argv[0]);
  int i = 1;
  const char* dir = nullptr;
  while (i < argc && argv[i][0] == '-') {
    if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
      dir = argv[i + 1];
      i += 2;
    } else if (!strncmp(argv[i], "--dir=", 6)) {
      dir = argv[i] + 6;
      ++i;
    } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      print_help(stdout);
      return 0;
    } else {
      usage_error("unknown option '%s'", argv[i]);
    }
  }
  if (i >= argc) {
    print_help(stderr);
    return 2;
  }
  if (dir) {
    if (!*dir) usage_error("--dir needs a directory");
    setenv("DEVSIM_DIR", dir, 1);
  }
  char buf[4096];
  if (!devsim::state_dir(buf, sizeof buf)) fail("state directory name too long");
  ctx.dir = buf;

  const Command* cmd = find(core_commands, argv[i]);
  for (auto m = modules_begin(); !cmd && m != modules_end(); ++m) cmd = find((*m)->commands, argv[i]);
  if (!cmd) usage_error("unknown command '%s'", argv[i]);
  if (cmd->subcommands) {
    const std::string names = names_of(cmd->subcommands);
    if (i + 1 >= argc) usage_error("%s needs a subcommand: %s", cmd->name, names.c_str());
    const Command* sub = find(cmd->subcommands, argv[i + 1]);
    if (!sub) usage_error("%s: unknown subcommand '%s' (%s)", cmd->name, argv[i + 1], names.c_str());
    return sub->run(ctx, argc - i - 1, argv + i + 1);
  }
  return cmd->run(ctx, argc - i, argv + i);
}
