// dio: the device's DIs and DOs from the shell, in the manner of libgpiod's
// gpioget, gpioset and gpiomon. Points are numbered 1 to 8, as on the web
// panel and the device's labels; the library numbers them 0 to 7.
//
//   dio get                      all 16 points on one line
//   dio get di N | do N          one bare value
//   dio set N on|off|1|0         one DO
//   dio set N=STATE...           several, in the order given
//   dio watch POINT... [rise|fall|both] [--edge E] [--hold MS] [--count N]
//             [--idle-timeout S] [--format FMT]
//
// Exit status: 0 done, 1 a device error (or no event within the idle
// time), 2 a usage error.
#include <stdio.h>

#include "commands.h"
#include "tool_common.h"

#ifndef FIELDKIT_VERSION
#error "FIELDKIT_VERSION is set by the build"
#endif

namespace {

using namespace fieldkit::tools;

constexpr const char* kUsage =
    "usage: dio get [di N | do N]\n"
    "       dio set N on|off|1|0\n"
    "       dio set N=on|off|1|0 ...\n"
    "       dio watch POINT... [--edge rise|fall|both] [--hold MS] [--count N]\n"
    "                 [--idle-timeout S] [--format FMT]\n"
    "       dio --help | --version\n";

constexpr const char* kHelp =
    "Reads and sets the device's digital inputs (DI) and outputs (DO), and\n"
    "watches DIs for changes. Points are numbered 1 to 8.\n"
    "\n"
    "  get                 print all points: DI1=0 ... DI8=0 DO1=0 ... DO8=0\n"
    "  get di N, get do N  print the state of one DI or DO\n"
    "  set N STATE         set DO N; STATE is on, off, 1 or 0\n"
    "  set N=STATE ...     set several DOs, in the order given\n"
    "  watch POINT...      print a line for each edge of the DIs, as it comes:\n"
    "                      the monotonic time in seconds, the point and the\n"
    "                      edge (5012.338102 DI5 rise); runs until interrupted\n"
    "    --edge EDGE       rise (to 1), fall (to 0) or both (the default); the\n"
    "                      word alone after the points does the same\n"
    "    --hold MS         only once the DI has stayed so for MS milliseconds\n"
    "                      (40 to 3600000, a multiple of 20)\n"
    "    --count N         end after N lines\n"
    "    --idle-timeout S  end with status 1 when no edge came in S seconds\n"
    "    --format FMT      the line: %t monotonic time, %r real time (both\n"
    "                      SECONDS.USEC), %p point (1-8), %e edge (rise or\n"
    "                      fall), %% a percent sign; default \"%t DI%p %e\"\n"
    "\n"
    "Exit status: 0 done, 1 a device error or the idle time ran out, 2 a usage\n"
    "error.\n";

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
  if (same(command, "--version")) {
    printf("dio %s\n", FIELDKIT_VERSION);
    return kExitOk;
  }
  if (same(command, "get")) return dio_tool::get_command(argc - 2, argv + 2);
  if (same(command, "set")) return dio_tool::set_command(argc - 2, argv + 2);
  if (same(command, "watch")) return dio_tool::watch_command(argc - 1, argv + 1);
  usage_error("unknown command '%s'", command);
}
