/*
 * Gives command-line programs one way to report errors and parse numbers. Messages go to stderr
 * behind a shared program name, and the fatal helpers print theirs before they exit. The parsers
 * return false on bad input and store a result only on success, so a caller's default survives.
 * The program name is a borrowed pointer: the string must outlive later messages.
 */
#include "tool_common.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace fieldkit::tools {
namespace {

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

bool parse_long(const char* text, long min, long max, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtol reports overflow through errno and never clears it. Base 0 reads "0x10" as 16 and "010"
  // as 8.
  errno = 0;
  const long v = strtol(text, &end, 0);
  if (*end || errno || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_decimal(const char* text, long min, long max, long* out) {
  if (!text) return false;
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (!*digits) return false;
  // Refuses the leading spaces and plus sign that strtol would take; "010" is ten here.
  for (const char* c = digits; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (*end || errno || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_u32(const char* text, uint32_t* out) {
  if (!text || !*text || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  // Parsed wider than 32 bits, so 0x100000000 is refused instead of wrapping to 0.
  const unsigned long long v = strtoull(text, &end, 0);
  if (*end || errno || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

void line_buffer_stdout() { setvbuf(stdout, nullptr, _IOLBF, 0); }

}  // namespace fieldkit::tools
