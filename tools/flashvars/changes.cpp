// Changes: the edits of the image in memory that set, add, remove and new
// make, one at a time or many from an apply script, and export, which
// prints an image as the script that rebuilds it.
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "tool.h"

namespace fvtool {
namespace {

__attribute__((format(printf, 3, 4))) bool refuse(Refusal* why, int status, const char* fmt, ...) {
  why->status = status;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why->text, sizeof why->text, fmt, ap);
  va_end(ap);
  return false;
}

bool name_ok(const char* name, const char* what, Refusal* why) {
  if (*name && strlen(name) <= CONFIG_NAME_MAX) return true;
  return refuse(why, kExitUsage, "%s has 1 to %d characters", what, CONFIG_NAME_MAX);
}

// "[!]KEY" into the key and its sense.
bool split_enable(const char* enable, const char** key, int* sense, Refusal* why) {
  *key = enable;
  *sense = 1;
  if (!enable) return true;
  if (**key == '!') ++*key, *sense = 0;
  return name_ok(*key, "an enable key", why);
}

bool enable_key_ok(const char* key, Refusal* why) {
  if (config_type(key) == CONFIG_WORD_1) return true;
  return refuse(why, kExitFailed, "no such bool object: %s", esc(key));
}

bool g_warnings = true;

// Tells on stderr which objects named name as their enable key.
void warn_enable_users(const char* name) {
  if (!g_warnings) return;
  char other[kNameBuf], key[kNameBuf];
  for (int i = 0; config_name(i, other, sizeof other) == 0; ++i) {
    int sense = 0;
    if (config_enable(other, key, sizeof key, &sense) == 0 && same(key, name))
      message("warning: %s was the enable key of %s, which now has none to follow", esc(name), esc(other));
  }
}

// ---- apply scripts ------------------------------------------------------------

constexpr size_t kLineMax = 4 * kValueBuf + 2 * kNameBuf + 64;

// The next word of *p (up to a space or the end) into out, unescaped.
bool next_word(char** p, char* out, size_t size, Refusal* why, const char* what) {
  char* start = *p + strspn(*p, " ");
  char* end = start + strcspn(start, " ");
  *p = *end ? end + 1 : end;
  *end = '\0';
  if (!*start) return refuse(why, kExitUsage, "%s is missing", what);
  const char* bad = nullptr;
  if (unescape(start, out, size, &bad)) return true;
  return refuse(why, kExitUsage, "%s: %s", what, bad);
}

// The rest of the line (behind the one space after the word before) as a
// value, unescaped.
bool rest_value(const char* p, char* out, size_t size, Refusal* why) {
  const char* bad = nullptr;
  if (unescape(p, out, size, &bad)) return true;
  return refuse(why, kExitUsage, "the value: %s", bad);
}

// Cuts a final " --enable KEY" off the line into enable.
bool take_enable(char* line, char* enable, size_t size, bool* has, Refusal* why) {
  *has = false;
  char* at = strstr(line, " --enable ");
  for (char* next = at; next; next = strstr(at + 1, " --enable ")) at = next;
  if (!at || strchr(at + 10, ' ')) return true;
  const char* bad = nullptr;
  if (!unescape(at + 10, enable, size, &bad)) return refuse(why, kExitUsage, "the enable key: %s", bad);
  *at = '\0';
  *has = true;
  return true;
}

// The names an apply script added with an enable key, checked once all its
// lines are done, so that a key may be added after the objects that follow it.
struct Added {
  char name[kNameBuf];
  long line;
};
Added g_added[1024];
size_t g_added_count = 0;
// The bools an apply script removed: an object added before the remove
// keeps its key, as remove on the command line leaves it (with a warning).
Added g_removed[1024];
size_t g_removed_count = 0;

bool removed_after(const char* key, long line) {
  for (size_t i = 0; i < g_removed_count; ++i)
    if (g_removed[i].line > line && same(g_removed[i].name, key)) return true;
  return false;
}
// Whether the image is known good for changes: valid when the script began
// (checked at its first change), or made by new. A change makes its
// checksum stale until the write, so it is not checked again.
bool g_image_good = false;

bool apply_line(char* line, long number, bool (*needs_valid)(Refusal*), Refusal* why) {
  static char verb[16], name[kNameBuf], type[16], value[kValueBuf + 1], enable[kNameBuf + 1];
  char* p = line;
  if (!next_word(&p, verb, sizeof verb, why, "the command")) return false;
  if (same(verb, "new")) {
    char order[8] = "be";
    if (*p && (!next_word(&p, order, sizeof order, why, "--order") || !same(order, "--order") ||
               !next_word(&p, order, sizeof order, why, "the order") || *p))
      return refuse(why, kExitUsage, "want: new [--order be|le]");
    return g_image_good = change_new(order, why);
  }
  if (!g_image_good && !needs_valid(why)) return false;
  g_image_good = true;
  if (same(verb, "remove")) {
    if (!next_word(&p, name, sizeof name, why, "NAME")) return false;
    if (*p) return refuse(why, kExitUsage, "want: remove NAME");
    const bool was_bool = config_type(name) == CONFIG_WORD_1;
    if (!change_remove(name, why)) return false;
    if (was_bool && g_removed_count < sizeof g_removed / sizeof g_removed[0]) {
      snprintf(g_removed[g_removed_count].name, kNameBuf, "%s", name);
      g_removed[g_removed_count++].line = number;
    }
    return true;
  }
  if (same(verb, "set")) {
    if (!next_word(&p, name, sizeof name, why, "NAME") || !rest_value(p, value, sizeof value, why)) return false;
    return change_set(name, value, why);
  }
  if (same(verb, "add")) {
    bool has_enable = false;
    if (!take_enable(p, enable, sizeof enable, &has_enable, why) || !next_word(&p, name, sizeof name, why, "NAME") ||
        !next_word(&p, type, sizeof type, why, "TYPE") || !rest_value(p, value, sizeof value, why))
      return false;
    if (!change_add(name, type, value, has_enable ? enable : nullptr, false, why)) return false;
    if (has_enable && g_added_count < sizeof g_added / sizeof g_added[0]) {
      snprintf(g_added[g_added_count].name, kNameBuf, "%s", name);
      g_added[g_added_count++].line = number;
    }
    return true;
  }
  return refuse(why, kExitUsage, "unknown command '%s' (want set, add, remove or new)", esc(verb));
}

// A name or key as one word of an export line: its spaces escaped too.
void print_word(FILE* out, const char* word) {
  for (const char* e = esc(word); *e; ++e) {
    if (*e == ' ') fputs("\\x20", out);
    else fputc(*e, out);
  }
}

// The words of an export line: a value escaped so that apply reads it back
// whole (spaces at its ends, and anything apply would take for --enable).
void print_value_word(FILE* out, const char* value) {
  const char* e = esc(value);
  const size_t n = strlen(e);
  for (size_t i = 0; i < n; ++i) {
    const bool edge = e[i] == ' ' && (i == 0 || i + 1 == n);
    const bool option = strncmp(e + i, "--enable", 8) == 0;
    if (edge) fputs("\\x20", out);
    else if (option) fputs("\\x2d", out);
    else fputc(e[i], out);
  }
}

}  // namespace

bool change_set(const char* name, const char* text, Refusal* why) {
  const int type = config_type(name);
  if (type < 0) return refuse(why, kExitFailed, "no such object: %s", esc(name));
  if (!type_name(type)) return refuse(why, kExitFailed, "%s has type %d, which holds no value", esc(name), type);
  Value v;
  const char* want = "";
  if (!parse_value(type, true, text, &v, &want))
    return refuse(why, kExitUsage, "bad value for %s (%s): '%s' (%s)", esc(name), type_name(type), esc(text), want);
  if (!put_value(name, type, v)) return refuse(why, kExitFailed, "cannot set %s", esc(name));
  return true;
}

bool change_add(const char* name, const char* type_text, const char* text, const char* enable, bool check_enable,
                Refusal* why) {
  bool checked = true;
  const int type = parse_type(type_text, &checked);
  if (type < 0)
    return refuse(why, kExitUsage, "unknown type '%s' (want bool, int, string, script, ip, esa, netport or 1-7)",
                  esc(type_text));
  if (!name_ok(name, "a name", why)) return false;
  const char* key = nullptr;
  int sense = 1;
  if (!split_enable(enable, &key, &sense, why)) return false;
  Value v;
  const char* want = "";
  if (!parse_value(type, checked, text, &v, &want))
    return refuse(why, kExitUsage, "bad value for %s (%s): '%s' (%s)", esc(name), type_name(type), esc(text), want);
  if (config_type(name) >= 0) return refuse(why, kExitFailed, "%s exists already", esc(name));
  if (key && check_enable && !enable_key_ok(key, why)) return false;
  // Words go in through the u32 call, in the image's byte order.
  if (config_add_enabled(name, type, v.bytes, key, sense) != 0)
    return refuse(why, kExitFailed, "no room for %s in the image", esc(name));
  if ((type == CONFIG_WORD_1 || type == CONFIG_WORD_2) && config_set_u32(name, v.word) != 0)
    return refuse(why, kExitFailed, "cannot set %s", esc(name));
  return true;
}

bool change_remove(const char* name, Refusal* why) {
  const int type = config_type(name);
  if (type < 0) return refuse(why, kExitFailed, "no such object: %s", esc(name));
  if (type == CONFIG_WORD_1) warn_enable_users(name);
  if (config_remove(name) != 0) return refuse(why, kExitFailed, "cannot remove %s", esc(name));
  return true;
}

bool change_new(const char* order, Refusal* why) {
  const bool big = !order || same(order, "be");
  if (!big && !same(order, "le")) return refuse(why, kExitUsage, "--order takes be or le, not '%s'", esc(order));
  config_format(big ? 1 : 0);
  return true;
}

bool apply_script(FILE* in, bool (*needs_valid)(Refusal*), Refusal* why, long* line) {
  static char text[kLineMax + 2];
  g_added_count = 0;
  g_removed_count = 0;
  g_image_good = false;
  *line = 0;
  while (fgets(text, sizeof text, in)) {
    ++*line;
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n') text[--n] = '\0';
    else if (!feof(in)) return refuse(why, kExitUsage, "the line is longer than %zu bytes", kLineMax);
    if (n && text[n - 1] == '\r') text[--n] = '\0';
    char* first = text + strspn(text, " \t");  // indented lines too
    if (!*first || *first == '#') continue;
    if (!apply_line(first, *line, needs_valid, why)) return false;
  }
  if (ferror(in)) return refuse(why, kExitIo, "cannot read the script: %s", strerror(errno));
  for (size_t i = 0; i < g_added_count; ++i) {
    char key[kNameBuf];
    int sense = 0;
    if (config_type(g_added[i].name) < 0) continue;  // removed again
    if (config_enable(g_added[i].name, key, sizeof key, &sense) == 0 && !removed_after(key, g_added[i].line) &&
        !enable_key_ok(key, why)) {
      *line = g_added[i].line;
      return false;
    }
  }
  return true;
}

bool export_script(FILE* out, Refusal* why) {
  fprintf(out, "new --order %s\n", config_big_endian() ? "be" : "le");
  char name[kNameBuf], key[kNameBuf], value[kValueBuf + 32];
  for (int i = 0; config_name(i, name, sizeof name) == 0; ++i) {
    const int type = config_type(name);
    int sense = 0;
    if (!type_name(type) || !format_value(name, type, value, sizeof value))
      return refuse(why, kExitFailed, "cannot export %s: type %d has no value to write", esc(name), type);
    if (config_enable(name, key, sizeof key, &sense) != 0 || (*key && sense != 0 && sense != 1))
      return refuse(why, kExitFailed, "cannot export %s: its enable sense is %d", esc(name), sense);
    bool checked = true;
    Value v;
    const char* want = "";
    // A type-7 text that is no netport goes in as a bare 7.
    const bool netport = type != CONFIG_TEXT_7 || parse_value(type, checked, value, &v, &want);
    fputs("add ", out);
    print_word(out, name);
    fprintf(out, " %s ", netport ? type_name(type) : "7");
    print_value_word(out, value);
    if (*key) {
      fprintf(out, " --enable %s", sense ? "" : "!");
      print_word(out, key);
    }
    fputc('\n', out);
  }
  // An enable key whose bool was removed (remove warns and keeps the key):
  // the script adds the bool last and removes it again, which leaves the
  // bytes as they are.
  for (int i = 0; config_name(i, name, sizeof name) == 0; ++i) {
    int sense = 0;
    if (config_enable(name, key, sizeof key, &sense) != 0 || !*key) continue;
    const int key_type = config_type(key);
    if (key_type == CONFIG_WORD_1) continue;
    if (key_type >= 0)
      return refuse(why, kExitFailed, "cannot export %s: its enable key %s is no bool", esc(name), esc(key));
    bool named_before = false;
    char other[kNameBuf], other_key[kNameBuf];
    for (int j = 0; j < i && !named_before && config_name(j, other, sizeof other) == 0; ++j)
      named_before = config_enable(other, other_key, sizeof other_key, &sense) == 0 && same(other_key, key);
    if (named_before) continue;
    fputs("# no bool is named ", out);
    print_word(out, key);
    fputs(" now; objects above still name it as their enable key\nadd ", out);
    print_word(out, key);
    fputs(" bool false\nremove ", out);
    print_word(out, key);
    fputc('\n', out);
  }
  return true;
}

void set_warnings(bool on) { g_warnings = on; }

}  // namespace fvtool
