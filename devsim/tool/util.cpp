#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "command.h"

namespace devsim::tool {

State& Context::need_state() {
  if (!state) {
    state = map_state(dir.c_str(), false);
    if (!state) fail("no simulated device is up at %s (run 'devsim up' first)", dir.c_str());
  }
  return *state;
}

void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("devsim: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

void usage_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("devsim: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputs("\nTry 'devsim help'.\n", stderr);
  va_end(ap);
  exit(2);
}

long parse_long(const char* text, long min, long max, const char* what) {
  char* end = nullptr;
  errno = 0;
  long v = text ? strtol(text, &end, 0) : 0;
  if (!text || !*text || *end || errno || v < min || v > max)
    usage_error("%s must be a number from %ld to %ld, not '%s'", what, min, max, text ? text : "");
  return v;
}

bool parse_switch(const char* text, const char* what) {
  if (text && (!strcmp(text, "on") || !strcmp(text, "1"))) return true;
  if (text && (!strcmp(text, "off") || !strcmp(text, "0"))) return false;
  usage_error("%s must be on or off, not '%s'", what, text ? text : "");
}

void print_help_line(FILE* out, const std::string& head, const char* help) {
  constexpr int kWidth = 34;
  if (head.size() <= kWidth)
    fprintf(out, "  %-*s %s\n", kWidth, head.c_str(), help);
  else
    fprintf(out, "  %s\n  %-*s %s\n", head.c_str(), kWidth, "", help);
}

std::string file_in_dir(const Context& ctx, const char* name) { return ctx.dir + "/" + name; }

}  // namespace devsim::tool
