/*
 * Turns typed text with C escapes into raw bytes in one pass from left to right. Plain characters
 * are copied; a backslash is tried as a one-letter escape, then as octal, then as hex. No
 * terminator is written and a decoded byte may itself be zero, so callers must go by the returned
 * length.
 */
#include "escapes.h"

namespace siotool {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int simple_escape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'e': return 0x1b;
    case 'f': return '\f';
    case 'v': return '\v';
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case '?': return '?';
    default: return -1;
  }
}

}  // namespace

long decode_escapes(const char* text, char* out, const char** bad) {
  long n = 0;
  for (const char* p = text; *p;) {
    if (*p != '\\') {
      out[n++] = *p++;
      continue;
    }
    const char* start = p++;
    // A backslash at the very end leaves p on the terminator, which matches no branch, so it is
    // refused.
    if (int c = simple_escape(*p); c >= 0) {
      out[n++] = static_cast<char>(c);
      ++p;
    } else if (*p >= '0' && *p <= '7') {
      int v = 0;
      // For \101 v goes 1, 8, 65, the byte 'A'; \400 reaches 256 and is refused below.
      for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; ++i) v = v * 8 + (*p++ - '0');
      if (v > 0xFF) {
        *bad = start;
        return -1;
      }
      out[n++] = static_cast<char>(v);
    } else if (*p == 'x' && hex_digit(p[1]) >= 0) {
      int v = hex_digit(*++p);
      // For \x41 v is 4, then 4 * 16 + 1 = 65. In \x4g the g ends the escape and is copied as
      // text.
      if (hex_digit(*++p) >= 0) v = v * 16 + hex_digit(*p++);
      out[n++] = static_cast<char>(v);
    } else {
      *bad = start;
      return -1;
    }
  }
  return n;
}

}  // namespace siotool
