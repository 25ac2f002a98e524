// devsim: bring a simulated device up and down, run programs on it, and look
// at or change what its drivers hold.
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "command.h"

namespace devsim::tool {

// Reads the options before the command, settles the state directory, then looks the command up and
// passes it the remaining arguments. The help is built from the same command tables that are
// searched to run them, so a new table entry appears in both. The module list here is also what
// the core commands walk to bring a device up, down or show its status.
extern const Command core_commands[];

namespace {

namespace cli = fieldkit::cli;

// The order matters: check, up, down and status hooks all run from first to last, and a command
// name found in two modules goes to the earlier one.
constexpr std::array<const Module*, 4> kModules{&serial_module, &lcm_module, &mtd_module, &script_module};

constexpr int kDirOption = 256;

constexpr cli::Option kOptions[] = {
    {"dir", kDirOption, "DIR", "the device's state directory"},
    {nullptr, 0, nullptr, nullptr},
};

// Null when --dir is not given, which main tells apart from an empty name.
const char* g_dir = nullptr;

void on_option(int id, const char* arg) {
  if (id == kDirOption) g_dir = arg;
}

// The help's list of commands, a subcommand under its command's name
// ("mtd create"), from the same tables that run them.
void add_commands(std::vector<std::string>& names, std::vector<const Command*>& entries, const Command* cmds,
                  const std::string& prefix = "") {
  for (; cmds && cmds->name; ++cmds) {
    if (cmds->subcommands) {
      // A command with subcommands gets no line of its own, only its children with its name in
      // front. The prefix grows at each level, so nesting can go deeper.
      add_commands(names, entries, cmds->subcommands, prefix + cmds->name + " ");
      continue;
    }
    names.push_back(prefix + cmds->name);
    entries.push_back(cmds);
  }
}

// The tool's table for the CLI core: its options, and its commands and
// faults for the help.
const cli::Tool& devsim_tool() {
  // Static because tool keeps plain pointers into these objects, which must outlive the call.
  static std::vector<std::string> names;
  static std::vector<cli::Command> commands;
  static std::string footer;
  static cli::Tool tool;
  // The closing null entry is always added, so commands is empty only on the first call.
  if (!commands.empty()) return tool;
  std::vector<const Command*> entries;
  add_commands(names, entries, core_commands);
  for (const Module* m : kModules) add_commands(names, entries, m->commands);
  // Starts only when names is complete: a later push_back could move the strings and leave the
  // c_str() pointers dangling. Each name shares its index with its entry.
  for (size_t i = 0; i < entries.size(); ++i)
    commands.push_back({names[i].c_str(), entries[i]->usage, entries[i]->help, nullptr});
  commands.push_back({nullptr, nullptr, nullptr, nullptr});

  char* text = nullptr;
  size_t size = 0;
  // text and size are reliable only after fclose, and the buffer is then ours to free. If the
  // stream cannot be opened, the help merely lacks its list of faults.
  if (FILE* out = open_memstream(&text, &size)) {
    print_fault_help(out);
    fclose(out);
    footer.assign(text, size);
    free(text);
  }
  footer += "\nPoints are 1-8, or DI1-DI8 and DO1-DO8, as on the panel. Switches take on/off or 1/0.\n";
  // Set after the last change to footer and commands, whose buffers it points into. The footer's
  // leading newline, which print_fault_help writes, is stepped over.
  tool = {"[--dir DIR] COMMAND [ARGS...]",
          "\nA simulated fieldkit device for a Linux PC: serial ports /dev/ttyM<N> on ptys,\n"
          "the DIO control driver /dev/lcm and the flash partition /dev/mtd5. Programs\n"
          "run under it unmodified; their other files and devices are the real ones.\n"
          "\n"
          "The device's state lives in DIR (default: $DEVSIM_DIR, else /tmp/devsim-<uid>).\n",
          kOptions,
          commands.data(),
          footer.c_str() + (footer[0] == '\n' ? 1 : 0),
          true};
  return tool;
}

// A null table, as from a module without commands, simply finds nothing.
const Command* find(const Command* cmds, const char* name) {
  for (; cmds && cmds->name; ++cmds)
    if (!strcmp(cmds->name, name)) return cmds;
  return nullptr;
}

std::string names_of(const Command* cmds) {
  std::string out;
  for (; cmds && cmds->name; ++cmds) out += std::string(out.empty() ? "" : ", ") + cmds->name;
  return out;
}

// readlink adds no terminating zero, so its length builds the string. The real path lets
// preload_path find the library even when the program was started by bare name; argv[0] is the
// fallback.
std::string self_path(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int help_command(Context&, int argc, char**) {
  if (argc != 1) usage_error("help takes no arguments");
  cli::print_help(devsim_tool(), stdout);
  return 0;
}

const Module* const* modules_begin() { return kModules.data(); }
const Module* const* modules_end() { return kModules.data() + kModules.size(); }

}  // namespace devsim::tool

int main(int argc, char** argv) {
  using namespace devsim::tool;
  namespace cli = fieldkit::cli;
  cli::set_program_name("devsim");
  Context ctx;
  ctx.self = self_path(argv[0]);
  const cli::Tool& tool = devsim_tool();
  // Options stand before the command; what follows it is the command's.
  const int count = cli::parse_command_line(tool, argc, argv, on_option);
  // The count words left start at argv[0]. Ending them with a null matters to run, which hands the
  // tail to execvp.
  argv[count] = nullptr;
  if (count == 0) {
    cli::print_help(tool, stderr);
    return cli::kExitUsage;
  }
  if (g_dir) {
    if (!*g_dir) usage_error("--dir needs a directory");
    // Must come before state_dir, which takes the directory from this variable.
    setenv("DEVSIM_DIR", g_dir, 1);
  }
  char buf[4096];
  if (!devsim::state_dir(buf, sizeof buf)) fail("state directory name too long");
  ctx.dir = buf;

  const Command* cmd = find(core_commands, argv[0]);
  // The loop ends at the first match, and does not start if the core table already had the name.
  for (auto m = modules_begin(); !cmd && m != modules_end(); ++m) cmd = find((*m)->commands, argv[0]);
  if (!cmd) usage_error("unknown command '%s'", argv[0]);
  if (cmd->subcommands) {
    const std::string names = names_of(cmd->subcommands);
    if (count < 2) usage_error("%s needs a subcommand: %s", cmd->name, names.c_str());
    const Command* sub = find(cmd->subcommands, argv[1]);
    if (!sub) usage_error("%s: unknown subcommand '%s' (%s)", cmd->name, argv[1], names.c_str());
    // Shifted by one, so a subcommand sees its own name as argv[0], just as a plain command does.
    return sub->run(ctx, count - 1, argv + 1);
  }
  return cmd->run(ctx, count, argv);
}
