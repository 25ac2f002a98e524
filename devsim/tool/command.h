// The devsim tool's commands. Each simulated driver adds its own commands and
// its part of "up", "down", "status" and "fault" through a Module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../core/fault_table.h"
#include "cli.h"
#include "../core/state.h"

namespace devsim::tool {

struct Context {
  std::string dir;         // the state directory
  std::string self;        // path of the devsim binary
  State* state = nullptr;  // mapped on first need

  // The mapped state of a device that is up; prints an error and exits 1 if none.
  State& need_state();
};

// What the MTD partition is to be, as the mtd module's check prepared it.
struct MtdPlan {
  uint32_t size = 0;
  uint32_t erase_size = 0;
  std::vector<unsigned char> data;  // its first bytes; the rest is erased
  std::string contents = "erased";  // for the report
};

struct UpOptions {
  int ports = 2;                          // ports 0..ports-1 exist
  std::vector<std::pair<int, int>> links; // null-modem links between two ports
  std::vector<int> loopbacks;             // ports with a loopback plug
  // The partition's options as given (null: not given), checked by its module.
  const char* mtd_size = nullptr;         // bytes; default one erase block
  const char* mtd_erase_size = nullptr;   // bytes of one erase block
  const char* mtd_image = nullptr;        // file to load into the partition
  const char* mtd_config = nullptr;       // "be" or "le": an empty configuration
  MtdPlan mtd_plan;
  bool pace = false;                      // serial output leaves at the line rate
  int max_baud = 0;                       // fastest speed the UARTs take; 0: all
};

// One command that runs. Help lists each with its usage and line; a command
// with subcommands ("mtd create") lists those instead, and runs the one
// that its first argument names (whose argv[0] is then the subcommand).
struct Command {
  const char* name;
  const char* usage;  // arguments, for the help text
  const char* help;   // one line
  int (*run)(Context& ctx, int argc, char** argv);  // argv[0] is the command
  const Command* subcommands = nullptr;             // ends with a null name
};

struct Module {
  const char* name;
  const Command* commands;  // ends with a null name; may be null
  // Checks this module's options of "up" and prepares what its up needs,
  // touching no device, so that a bad "up" leaves the running one alone.
  // Prints why and returns the exit status on failure, else 0.
  int (*check)(Context& ctx, UpOptions& opts) = nullptr;
  int (*up)(Context& ctx, const UpOptions& opts);  // 0 or exit status
  void (*down)(Context& ctx);
  void (*status)(Context& ctx, FILE* out);
  // "devsim fault NODE ..." for the faults of its table that are
  // FaultArg::custom (or not in a table yet), and "clear" for what they set;
  // unit is the node's number. Returns -1 when it does not know the fault.
  int (*fault)(Context& ctx, int unit, int argc, char** argv);
};

extern const Command core_commands[];
extern const Module serial_module;
extern const Module lcm_module;
extern const Module mtd_module;
extern const Module script_module;  // script, record, replay

// "devsim fault", and the fault lines of status and help, from the tables.
int fault_command(Context& ctx, int argc, char** argv);
void print_fault_status(Context& ctx, FILE* out);
void print_fault_help(FILE* out);
// The faults of a node that are on, as "unlock, short-read 4096"; empty if none.
std::string fault_summary(const FaultView& view);

// Holds the lock of a state directory (made if missing) from construction
// to destruction or exit: "up" and "down" on one directory run one at a time.
class DirLock {
 public:
  explicit DirLock(const std::string& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  // Removes the lock file (the lock is held on until destruction), so that
  // "down" can leave no directory behind.
  void remove();

 private:
  std::string path_;
  int fd_ = -1;
};

// Helpers for commands: each prints "devsim: ..." to stderr.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
long parse_long(const char* text, long min, long max, const char* what);
bool parse_switch(const char* text, const char* what);  // on/off, 1/0
// Reads a command's options with the CLI core's getopt_long: each goes to
// on_option, and "--help" shows "devsim COMMAND ARGS", help and the options.
// The operands (what is no option) are then argv[0..count); returns count.
int parse_options(const char* command, const char* args, const char* help, const fieldkit::cli::Option* options,
                  int argc, char** argv, void (*on_option)(int id, const char* arg));
std::string file_in_dir(const Context& ctx, const char* name);
// One line of help: the command or fault with its arguments, then what it does.
void print_help_line(FILE* out, const std::string& head, const char* help);

}  // namespace devsim::tool
