// Strict number parsing: the whole text is the number, or it is refused.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"

namespace fieldkit::cli {

// Each parser writes its result only on success, and clears errno first because strtol and
// strtoull report overflow there. Base 0 in parse_long and parse_u32 honours prefixes, so "010" is
// 8 and "0x10" is 16, while parse_decimal reads "010" as 10.
bool parse_long(const char* text, long min, long max, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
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
  // Without this check strtol would also take leading spaces and a plus sign.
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
  const unsigned long long v = strtoull(text, &end, 0);
  if (*end || errno || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

}  // namespace fieldkit::cli
