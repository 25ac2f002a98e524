/*
 * Checks a watch format up front, then expands it for each event; both loops step over directives
 * alike, so a format that passes the check never reaches the printer's fallbacks by mistake.
 */
#include "watch_line.h"

namespace dio_tool {
namespace {

bool known(char c) { return c == 't' || c == 'r' || c == 'p' || c == 'e' || c == '%'; }

void print_time(FILE* out, int64_t us) {
  // Zero padding keeps the fraction six digits wide: 1000005 prints as 1.000005.
  fprintf(out, "%lld.%06lld", static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
}

}  // namespace

const char* check_watch_format(const char* format, char (&bad)[3]) {
  for (const char* c = format; *c; ++c) {
    if (*c != '%') continue;
    // At the end of the string c[1] is the NUL, which is not known, so bad becomes just "%".
    if (!known(c[1])) {
      bad[0] = '%';
      bad[1] = c[1];
      bad[2] = '\0';
      return bad;
    }
    // Skips the letter too, so "%%t" is a percent sign and a plain t.
    ++c;
  }
  return nullptr;
}

void print_watch_line(FILE* out, const char* format, const WatchEvent& event) {
  for (const char* c = format; *c; ++c) {
    if (*c != '%' || !c[1]) {  // a '%' at the end: refused by check_watch_format
      fputc(*c, out);
      continue;
    }
    switch (*++c) {
      case 't':
        print_time(out, event.mono_us);
        break;
      case 'r':
        print_time(out, event.real_us);
        break;
      case 'p':
        fprintf(out, "%d", event.point + 1);
        break;
      case 'e':
        fputs(event.rise ? "rise" : "fall", out);
        break;
      default:  // "%%"; check_watch_format has refused the rest
        fputc('%', out);
        break;
    }
  }
  fputc('\n', out);
}

}  // namespace dio_tool
