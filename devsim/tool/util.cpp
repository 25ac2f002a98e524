/*
 * Shared helpers for the devsim commands: they check arguments, lay out help text, build paths in
 * the state directory and map the device state on first need. Bad input and missing state end in
 * usage_error or fail, which format the message here and hand it to the CLI core.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "command.h"

namespace devsim::tool {

// Maps the state once and reuses it on later calls. The dereference at the end relies on fail not
// returning.
State& Context::need_state() {
  if (!state) {
    state = map_state(dir.c_str(), false);
    if (!state) fail("no simulated device is up at %s (run 'devsim up' first)", dir.c_str());
  }
  return *state;
}

namespace {
namespace cli = fieldkit::cli;
}  // namespace

// Messages and exits as every fieldkit tool has them.
void fail(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Passed through "%s" so that a percent sign in the finished text is not read as a format again.
  cli::fail(cli::kExitFailed, "%s", text);
}

void usage_error(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  cli::usage_error("%s", text);
}

long parse_long(const char* text, long min, long max, const char* what) {
  long v = 0;
  if (!text || !cli::parse_long(text, min, max, &v))
    usage_error("%s must be a number from %ld to %ld, not '%s'", what, min, max, text ? text : "");
  return v;
}

int parse_options(const char* command, const char* args, const char* help, const cli::Option* options, int argc,
                  char** argv, void (*on_option)(int id, const char* arg)) {
  // Named strings, because tool keeps only their c_str pointers, which must stay valid until
  // parsing ends.
  const std::string synopsis = std::string(command) + " " + args;
  const std::string about = std::string("\n") + help + "\n";
  const cli::Tool tool{synopsis.c_str(), about.c_str(), options, nullptr, nullptr, false};
  return cli::parse_command_line(tool, argc, argv, on_option);
}

bool parse_switch(const char* text, const char* what) {
  if (text && (!strcmp(text, "on") || !strcmp(text, "1"))) return true;
  if (text && (!strcmp(text, "off") || !strcmp(text, "0"))) return false;
  usage_error("%s must be on or off, not '%s'", what, text ? text : "");
}

void print_help_line(FILE* out, const std::string& head, const char* help) {
  constexpr int kWidth = 25;  // the text from column 28, as the CLI core has it
  // A 25-character head still shares the line (2 + 25 + 1 = 28); one of 26 pushes the help to the
  // next line, same column.
  if (head.size() <= kWidth)
    fprintf(out, "  %-*s %s\n", kWidth, head.c_str(), help);
  else
    fprintf(out, "  %s\n  %-*s %s\n", head.c_str(), kWidth, "", help);
}

std::string file_in_dir(const Context& ctx, const char* name) { return ctx.dir + "/" + name; }

}  // namespace devsim::tool
