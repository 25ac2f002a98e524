// Messages on stderr, led by the tool's name, and the exits that go with them.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "cli.h"

#ifndef FIELDKIT_VERSION
#error "FIELDKIT_VERSION (the project's version) must be defined"
#endif

namespace fieldkit::cli {
namespace {

// vmessage writes one stderr line, such as "dio: no such point", and usage_error and fail exit
// after it, so neither returns. The name is kept as a pointer, not a copy, so the string given
// must outlive every later use.
const char* g_name = "fieldkit";

__attribute__((format(printf, 1, 0))) void vmessage(const char* fmt, va_list ap) {
  fprintf(stderr, "%s: ", g_name);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

}  // namespace

void set_program_name(const char* name) { g_name = name; }
const char* program_name() { return g_name; }

void message(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(fmt, ap);
  va_end(ap);
}

void usage_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(fmt, ap);
  va_end(ap);
  fprintf(stderr, "Try '%s --help'.\n", g_name);
  exit(kExitUsage);
}

void fail(int status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(fmt, ap);
  va_end(ap);
  exit(status);
}

void print_version() {
  printf("%s %s\n", g_name, FIELDKIT_VERSION);
  // Flushing here, before the status is chosen, lets a failed write show in it.
  exit(fflush(stdout) == 0 ? kExitOk : kExitIo);
}

void line_buffer_stdout() { setvbuf(stdout, nullptr, _IOLBF, 0); }

}  // namespace fieldkit::cli
