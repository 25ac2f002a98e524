// Values: the tool's names of the types, parsing values by type, printing
// them, and the escapes that keep every name and value on one line.
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "tool.h"

namespace fvtool {
namespace {

// Turns the text of a value into the word or bytes the library stores, and back again. A type name
// or number becomes a type in parse_type(), parse_value() fills a Value by that type, put_value()
// hands it to the library, and format_value() reads a stored value back as text. Escaping is a
// separate step on whole strings, done by esc() and undone by unescape(). Several results live in
// static buffers, so they must be used or copied before later calls overwrite them.
struct TypeName {
  int type;
  const char* name;
};
constexpr TypeName kTypes[] = {
    {CONFIG_WORD_1, "bool"}, {CONFIG_WORD_2, "int"},      {CONFIG_TEXT_3, "string"}, {CONFIG_LONG_TEXT_4, "script"},
    {CONFIG_WORD_5, "ip"},   {CONFIG_SIX_BYTES_6, "esa"}, {CONFIG_TEXT_7, "netport"},
};

struct BoolWord {
  const char* text;
  uint32_t value;
};
// fconfig prints TRUE and FALSE; case does not matter.
constexpr BoolWord kBools[] = {{"true", 1}, {"false", 0}, {"on", 1}, {"off", 0}, {"1", 1}, {"0", 0}};

// Leaves *out untouched when c is no hex digit; the terminating NUL is none, so callers stop at
// the end of a string.
bool hex_digit(char c, unsigned* out) {
  if (c >= '0' && c <= '9') *out = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f') *out = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *out = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return true;
}

// Six groups of one or two hex digits, joined by ':'.
bool parse_esa(const char* text, unsigned char out[6]) {
  for (int i = 0; i < 6; ++i) {
    unsigned hi, lo;
    if (!hex_digit(*text++, &hi)) return false;
    // The second digit is optional: "1b" gives 1 << 4 | 11 = 27, while "b:" keeps 11 and leaves
    // the colon for the check below.
    if (hex_digit(*text, &lo)) {
      hi = hi << 4 | lo;
      ++text;
    }
    out[i] = static_cast<unsigned char>(hi);
    if (i < 5 && *text++ != ':') return false;
  }
  return *text == '\0';
}

// Every number that fits 32 bits, signed or not, in decimal or after 0x in
// hex; a leading 0 is no octal. The result is its 32-bit pattern.
bool parse_int(const char* text, uint32_t* out) {
  const bool negative = *text == '-';
  const char* digits = text + negative;
  const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  const char* first = hex ? digits + 2 : digits;
  unsigned dummy;
  // strtoull itself would skip blanks and take a sign, so the first character must be a digit
  // here; this refuses "--5", "- 5" and a bare "0x".
  if (!*first || (hex ? !hex_digit(*first, &dummy) : (*first < '0' || *first > '9'))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(first, &end, hex ? 16 : 10);
  if (*end || errno) return false;
  // A negative number may reach 2147483648 in magnitude, a positive one 4294967295. Negation
  // wraps, so "-1" is stored as 0xFFFFFFFF.
  if (negative ? v > 0x80000000ull : v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(negative ? 0 - v : v);
  return true;
}

// A dotted quad and a port from 1 to 65535: "127.0.0.1:4000".
bool parse_netport(const char* text) {
  const char* colon = strrchr(text, ':');
  if (!colon || colon - text > 15) return false;
  char ip[16];
  memcpy(ip, text, static_cast<size_t>(colon - text));
  ip[colon - text] = '\0';
  unsigned char addr[4];
  long port;
  return inet_pton(AF_INET, ip, addr) == 1 && parse_decimal(colon + 1, 1, 65535, &port) && colon[1] != '-';
}

}  // namespace

const char* type_name(int type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  return nullptr;
}

// Names are tried before numbers. "netport" and "7" give the same type, but only the name leaves
// *checked true.
int parse_type(const char* text, bool* checked) {
  *checked = true;
  for (const TypeName& t : kTypes)
    if (same(t.name, text)) return t.type;
  long n;
  if (!parse_decimal(text, 1, 7, &n)) return -1;
  *checked = n != CONFIG_TEXT_7;
  return static_cast<int>(n);
}

bool is_string_type(int type) { return type == CONFIG_TEXT_3 || type == CONFIG_LONG_TEXT_4 || type == CONFIG_TEXT_7; }

bool parse_value(int type, bool checked, const char* text, Value* v, const char** why) {
  // Clears the whole value, so the bytes behind a short string or an address are zero and not
  // leftovers of an earlier parse.
  memset(v, 0, sizeof *v);
  switch (type) {
    case CONFIG_WORD_1:
      for (const BoolWord& b : kBools)
        if (strcasecmp(text, b.text) == 0) {
          v->word = b.value;
          return true;
        }
      *why = "want true or false (also on/off, 1/0)";
      return false;
    case CONFIG_WORD_2:
      *why = "want a 32-bit number, -2147483648 to 4294967295";
      return parse_int(text, &v->word);
    case CONFIG_WORD_5:
      *why = "want a.b.c.d";
      return inet_pton(AF_INET, text, v->bytes) == 1;
    case CONFIG_SIX_BYTES_6:
      *why = "want aa:bb:cc:dd:ee:ff";
      return parse_esa(text, v->bytes);
    default: {
      // Static because *why points to it after the return; the next text that is too long
      // overwrites it.
      static char too_long[64];
      // One byte of the slot is kept for the terminating NUL, which the copy below includes.
      const size_t max = static_cast<size_t>(config_length(type)) - 1;
      const size_t n = strlen(text);
      if (n > max) {
        snprintf(too_long, sizeof too_long, "%zu characters, at most %zu fit", n, max);
        *why = too_long;
        return false;
      }
      if (type == CONFIG_TEXT_7 && checked && !parse_netport(text)) {
        *why = "want a.b.c.d:PORT, PORT from 1 to 65535";
        return false;
      }
      memcpy(v->bytes, text, n + 1);
      return true;
    }
  }
}

// Only types 1 and 2 go through v.word in host order. An ip goes as bytes, since inet_pton left it
// in network order.
bool put_value(const char* name, int type, const Value& v) {
  if (type == CONFIG_WORD_1 || type == CONFIG_WORD_2) return config_set_u32(name, v.word) == 0;
  return config_set(name, v.bytes) == 0;
}

bool format_value(const char* name, int type, char* out, size_t size) {
  unsigned char raw[kValueBuf];
  uint32_t w = 0;
  switch (type) {
    case CONFIG_WORD_1:
      if (config_get_u32(name, &w) != 0) return false;
      snprintf(out, size, "%s", w ? "true" : "false");
      return true;
    case CONFIG_WORD_2:
      if (config_get_u32(name, &w) != 0) return false;
      // Printed as signed: 4294967295 comes back as -1, which parse_int() turns into the same 32
      // bits.
      snprintf(out, size, "%d", static_cast<int>(static_cast<int32_t>(w)));
      return true;
    case CONFIG_WORD_5:  // an address: its bytes in network order in either image
      if (config_get(name, raw) != 0) return false;
      snprintf(out, size, "%u.%u.%u.%u", raw[0], raw[1], raw[2], raw[3]);
      return true;
    case CONFIG_SIX_BYTES_6:
      if (config_get(name, raw) != 0) return false;
      snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", raw[0], raw[1], raw[2], raw[3], raw[4], raw[5]);
      return true;
    default:
      // Refuses a type outside the known ones before anything is read.
      if (!is_string_type(type) || config_get(name, raw) != 0) return false;
      snprintf(out, size, "%s", reinterpret_cast<const char*>(raw));
      return true;
  }
}

void print_escaped(FILE* out, const char* s) { fputs(esc(s), out); }

const char* esc(const char* s) {
  // Room for the longest value, every byte escaped.
  static char bufs[4][4 * kValueBuf + 8];
  static unsigned next = 0;
  // The four buffers are used in turn, so a fifth call overwrites the first result; one message
  // can hold at most four.
  char* out = bufs[next++ % 4];
  size_t n = 0;
  // Keeps room for the longest escape, four characters, and the NUL. Text that does not fit is cut
  // without notice.
  for (; *s && n + 5 < sizeof bufs[0]; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '\n') n += static_cast<size_t>(snprintf(out + n, 3, "\\n"));
    else if (c == '\t') n += static_cast<size_t>(snprintf(out + n, 3, "\\t"));
    else if (c == '\\') n += static_cast<size_t>(snprintf(out + n, 3, "\\\\"));
    else if (c < 0x20 || c == 0x7f) n += static_cast<size_t>(snprintf(out + n, 5, "\\x%02x", c));
    else out[n++] = static_cast<char>(c);
  }
  out[n] = '\0';
  return out;
}

bool unescape(const char* in, char* out, size_t size, const char** why) {
  size_t n = 0;
  for (; *in; ++in) {
    // Holds one byte back for the NUL. After a failure out is not terminated and must not be used.
    if (n + 1 >= size) {
      *why = "too long";
      return false;
    }
    if (*in != '\\') {
      out[n++] = *in;
      continue;
    }
    unsigned hi, lo;
    // A backslash at the very end meets the NUL here and falls to default, which returns before
    // the loop could step past the end.
    switch (*++in) {
      case 'n': out[n++] = '\n'; break;
      case 't': out[n++] = '\t'; break;
      case '\\': out[n++] = '\\'; break;
      case 'x':
        // Both digits are required, and a missing first one stops the test before in[2] is read.
        // \x00 is refused because it would end the string early.
        if (!hex_digit(in[1], &hi) || !hex_digit(in[2], &lo) || (hi == 0 && lo == 0)) {
          *why = "a bad \\x escape (want \\x01 to \\xff)";
          return false;
        }
        out[n++] = static_cast<char>(hi << 4 | lo);
        in += 2;
        break;
      default:
        *why = "a bad escape (want \\n, \\t, \\\\ or \\xNN)";
        return false;
    }
  }
  out[n] = '\0';
  return true;
}

const char* read_stdin_value(const char* name) {
  static char buf[kValueBuf + 2];
  const ssize_t n = read_full(STDIN_FILENO, buf, sizeof buf - 1);
  if (n < 0) fail(kExitIo, "cannot read stdin: %s", strerror(errno));
  size_t len = static_cast<size_t>(n);
  // A full read of 513 bytes is more than the 511 of the longest value plus its newline. Exactly
  // 512 bytes without a newline pass here and are left to parse_value() to refuse.
  if (len == sizeof buf - 1) fail(kExitUsage, "bad value for %s: more than %zu bytes on stdin", esc(name), kValueBuf - 1);
  // The value is handled as a C string from here on, so anything behind a NUL would be lost
  // silently.
  if (memchr(buf, '\0', len)) fail(kExitUsage, "bad value for %s: stdin holds a NUL byte", esc(name));
  if (len && buf[len - 1] == '\n') --len;
  buf[len] = '\0';
  return buf;
}

}  // namespace fvtool
