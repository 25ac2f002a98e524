// flashvars: reads and changes the bootloader's configuration from a shell,
// on the device's partition or on an image file (an 8192-byte image or a
// whole partition dump). Everything about the image itself is the library's;
// this program parses and prints values, keeps backups and writes files.
// 64-bit file offsets and inode numbers on 32-bit targets too (readdir, stat).
#define _FILE_OFFSET_BITS 64
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "flashvars.h"
#include "tool_common.h"

using namespace fieldkit::tools;

namespace {

constexpr const char* kDefaultBackupDir = "/var/lib/flashvars";
constexpr const char* kBackupPrefix = "flashvars-";
constexpr const char* kBackupSuffix = ".img";
constexpr size_t kNameBuf = CONFIG_NAME_MAX + 2;
constexpr size_t kValueBuf = 512;  // the largest slot

const char kUsage[] =
    "Usage: flashvars [--image FILE] [--backup-dir DIR | --no-backup] COMMAND [ARGS]\n"
    "Reads and changes the bootloader configuration on " CONFIG_DEVICE " or in an image file.\n"
    "\n"
    "Commands:\n"
    "  list                      every object as: name (type[, if [!]KEY]) = value\n"
    "  get NAME                  the bare value\n"
    "  set NAME VALUE            parse VALUE by the object's type; '-' reads it from stdin\n"
    "  add NAME TYPE VALUE [--enable [!]KEY]\n"
    "                            add an object; TYPE is bool, int, string, script, ip, esa,\n"
    "                            netport or 1-7; KEY is the bool object that enables it\n"
    "  remove NAME               remove an object\n"
    "  dump                      the library's dump of every record\n"
    "  check                     say whether the image is a valid configuration\n"
    "  new [--order be|le]       make an empty configuration (default be)\n"
    "  backup FILE               save the (valid) image to FILE\n"
    "  restore [FILE]            write a checked image from FILE (default: the latest backup)\n"
    "\n"
    "Options:\n"
    "  --image FILE              work on an image file instead of " CONFIG_DEVICE "\n"
    "  --backup-dir DIR          where the partition's image is saved before each change\n"
    "                            (default /var/lib/flashvars)\n"
    "  --no-backup               change the partition without saving it first\n"
    "  -h, --help                show this help\n"
    "\n"
    "Values: bool true|false, int decimal (or 0x hex), ip a.b.c.d, esa aa:bb:cc:dd:ee:ff,\n"
    "strings as text. Exit status: 0 done, 1 no such object or an invalid image,\n"
    "2 usage error, 3 I/O failure.\n";

struct Options {
  const char* image = nullptr;
  const char* backup_dir = kDefaultBackupDir;
  bool no_backup = false;
  const char* order = nullptr;
  const char* enable = nullptr;
  const char* arg[4] = {};
  int args = 0;
};

Options opt;

// The image as loaded, before any change: what a backup saves.
unsigned char g_loaded[CONFIG_SIZE];
bool g_loaded_valid = false;

// ---- types and values ----------------------------------------------------

struct TypeName {
  int type;
  const char* name;
};
constexpr TypeName kTypes[] = {
    {CONFIG_WORD_1, "bool"}, {CONFIG_WORD_2, "int"},      {CONFIG_TEXT_3, "string"}, {CONFIG_LONG_TEXT_4, "script"},
    {CONFIG_WORD_5, "ip"},   {CONFIG_SIX_BYTES_6, "esa"}, {CONFIG_TEXT_7, "netport"},
};

const char* type_name(int type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  return nullptr;
}

int parse_type(const char* text) {
  for (const TypeName& t : kTypes)
    if (same(t.name, text)) return t.type;
  long n;
  if (parse_long(text, 1, 7, &n)) return static_cast<int>(n);
  return -1;
}

bool is_string_type(int type) { return type == CONFIG_TEXT_3 || type == CONFIG_LONG_TEXT_4 || type == CONFIG_TEXT_7; }

// A value in the library's form for its type.
struct Value {
  unsigned char bytes[kValueBuf];
  uint32_t word;  // types 1 and 2, in host order
};

bool hex_digit(char c, unsigned* out) {
  if (c >= '0' && c <= '9') *out = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f') *out = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *out = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return true;
}

bool parse_esa(const char* text, unsigned char out[6]) {
  for (int i = 0; i < 6; ++i) {
    unsigned hi, lo;
    if (!hex_digit(text[0], &hi) || !hex_digit(text[1], &lo)) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
    text += 2;
    if (i < 5 && *text++ != ':') return false;
  }
  return *text == '\0';
}

// A 32-bit signed number in decimal, or in hex after 0x; a leading 0 is no octal.
bool parse_int(const char* text, long* out) {
  const char* digits = text + (*text == '-');
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return parse_long(text, INT32_MIN, INT32_MAX, out);
  if (!*digits || *digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (*end || errno || v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

// Parses text as a value of type for the object name; a bad value is a usage error.
void parse_value(const char* name, int type, const char* text, Value* v) {
  memset(v, 0, sizeof *v);
  switch (type) {
    case CONFIG_WORD_1:
      if (same(text, "true") || same(text, "1")) v->word = 1;
      else if (same(text, "false") || same(text, "0")) v->word = 0;
      else fail(kExitUsage, "bad value for %s (bool): '%s' (want true or false)", name, text);
      return;
    case CONFIG_WORD_2: {
      long n;
      if (!parse_int(text, &n))
        fail(kExitUsage, "bad value for %s (int): '%s' (want a 32-bit signed number)", name, text);
      v->word = static_cast<uint32_t>(static_cast<int32_t>(n));
      return;
    }
    case CONFIG_WORD_5:
      if (inet_pton(AF_INET, text, v->bytes) != 1)
        fail(kExitUsage, "bad value for %s (ip): '%s' (want a.b.c.d)", name, text);
      return;
    case CONFIG_SIX_BYTES_6:
      if (!parse_esa(text, v->bytes))
        fail(kExitUsage, "bad value for %s (esa): '%s' (want aa:bb:cc:dd:ee:ff)", name, text);
      return;
    default: {
      const size_t max = static_cast<size_t>(config_length(type)) - 1;
      const size_t n = strlen(text);
      if (n > max) fail(kExitUsage, "bad value for %s (%s): %zu characters, at most %zu fit", name, type_name(type), n, max);
      memcpy(v->bytes, text, n + 1);
      return;
    }
  }
}

// The value of set NAME -: all of stdin, without one trailing newline.
const char* read_stdin_value(const char* name) {
  static char buf[kValueBuf + 2];
  size_t n = 0;
  for (;;) {
    if (n == sizeof buf - 1) fail(kExitUsage, "bad value for %s: more than %zu bytes on stdin", name, kValueBuf - 1);
    const ssize_t r = read(STDIN_FILENO, buf + n, sizeof buf - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail(kExitIo, "cannot read stdin: %s", strerror(errno));
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  if (memchr(buf, '\0', n)) fail(kExitUsage, "bad value for %s: stdin holds a NUL byte", name);
  if (n && buf[n - 1] == '\n') --n;
  buf[n] = '\0';
  return buf;
}

// The object's value as text into out; false for a type without a value.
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
      if (!is_string_type(type) || config_get(name, raw) != 0) return false;
      snprintf(out, size, "%s", reinterpret_cast<const char*>(raw));
      return true;
  }
}

// Prints text with control characters escaped, so that each object is one line.
void print_escaped(const char* s) {
  for (; *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '\n') fputs("\\n", stdout);
    else if (c == '\t') fputs("\\t", stdout);
    else if (c == '\\') fputs("\\\\", stdout);
    else if (c < 0x20 || c == 0x7f) printf("\\x%02x", c);
    else putchar(c);
  }
}

// ---- the library's own messages ------------------------------------------

// What the library printed during the last quietly() call, its lines joined by "; ".
char g_said[1024];

// Runs a library call whose failure messages go to stdout and keeps them in
// g_said instead, so that stdout carries only the command's output and an
// error is one line on stderr.
template <class Call>
int quietly(Call call) {
  g_said[0] = '\0';
  int p[2];
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  if (saved < 0 || pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
    if (saved >= 0) close(saved);
    return call();
  }
  dup2(p[1], STDOUT_FILENO);
  close(p[1]);
  const int rc = call();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  char text[sizeof g_said];
  ssize_t n = read(p[0], text, sizeof text - 1);
  close(p[0]);
  if (n < 0) n = 0;
  text[n] = '\0';
  size_t used = 0;
  for (char* line = strtok(text, "\n"); line; line = strtok(nullptr, "\n")) {
    const int w = snprintf(g_said + used, sizeof g_said - used, "%s%s", used ? "; " : "", line);
    if (w < 0 || static_cast<size_t>(w) >= sizeof g_said - used) break;
    used += static_cast<size_t>(w);
  }
  return rc;
}

// Ends the program after a failed library call, with what the library said.
[[noreturn]] void library_failed(const char* what) {
  if (g_said[0]) fail(kExitIo, "%s %s: %s", what, CONFIG_DEVICE, g_said);
  fail(kExitIo, "%s %s", what, CONFIG_DEVICE);
}

// ---- image files ----------------------------------------------------------

enum class Load { ok, missing };

// Loads the first CONFIG_SIZE bytes of path. A file that is missing or too
// short for an image returns Load::missing when missing_ok (a file to be made
// anew); otherwise a short file is an invalid image.
Load load_file(const char* path, bool missing_ok) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && missing_ok) return Load::missing;
  if (fd < 0) fail(kExitIo, "cannot open %s: %s", path, strerror(errno));
  static unsigned char buf[CONFIG_SIZE];
  size_t n = 0;
  while (n < sizeof buf) {
    const ssize_t r = read(fd, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail(kExitIo, "cannot read %s: %s", path, strerror(errno));
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  if (n < sizeof buf && missing_ok) return Load::missing;
  if (n < sizeof buf) fail(kExitFailed, "%s: not an image: %zu bytes, an image has %d", path, n, CONFIG_SIZE);
  config_load_image(buf, sizeof buf);
  return Load::ok;
}

bool write_all(int fd, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies what in holds from CONFIG_SIZE on to out.
bool copy_tail(int in, int out) {
  if (lseek(in, CONFIG_SIZE, SEEK_SET) != CONFIG_SIZE) return false;
  unsigned char chunk[65536];
  for (;;) {
    const ssize_t r = read(in, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0;
    if (!write_all(out, chunk, static_cast<size_t>(r))) return false;
  }
}

// Writes image as the first CONFIG_SIZE bytes of path, keeping whatever the
// file holds behind them (a partition dump) and its mode, through a
// temporary file in the same directory and a rename: the file is never half
// written. On failure *what and errno say what failed, and path is as it was.
bool replace_file(const char* path, const unsigned char* image, const char** what) {
  char tmp[PATH_MAX];
  *what = "cannot create a temporary file for";
  if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int out = mkostemp(tmp, O_CLOEXEC);
  if (out < 0) return false;
  *what = "cannot write";
  bool ok = write_all(out, image, CONFIG_SIZE);
  int err = ok ? 0 : errno;
  const int in = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (ok && in >= 0 && fstat(in, &st) == 0) {
    ok = fchmod(out, st.st_mode & 07777) == 0 && copy_tail(in, out);
  } else if (ok) {
    const mode_t mask = umask(0);
    umask(mask);
    ok = fchmod(out, 0666 & ~mask) == 0;
  }
  if (!ok && !err) err = errno;
  if (in >= 0) close(in);
  if (ok && fsync(out) != 0) {
    ok = false;
    err = errno;
  }
  if (close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp, path) != 0) {
    ok = false;
    err = errno;
    *what = "cannot replace";
  }
  if (!ok) {
    unlink(tmp);
    errno = err;
    return false;
  }
  // The rename itself reaches the disk with its directory.
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  if (slash == dir) slash[1] = '\0';
  else if (slash) *slash = '\0';
  else snprintf(dir, sizeof dir, ".");
  const int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
  return true;
}

void save_file(const char* path, const unsigned char* image) {
  const char* what = "";
  if (!replace_file(path, image, &what)) fail(kExitIo, "%s %s: %s", what, path, strerror(errno));
}

// ---- backups --------------------------------------------------------------

bool make_dirs(const char* dir) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s", dir) >= static_cast<int>(sizeof path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  for (char* p = path + 1;; ++p) {
    const bool end = *p == '\0';
    if (*p == '/' || end) {
      *p = '\0';
      if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
      if (end) return true;
      *p = '/';
    }
  }
}

// Saves the image as it was loaded to a new file in the backup directory,
// named by the time so that the latest sorts last.
void backup_loaded() {
  if (opt.no_backup || !g_loaded_valid) return;
  if (!make_dirs(opt.backup_dir))
    fail(kExitIo, "cannot make the backup directory %s: %s (or give --no-backup)", opt.backup_dir, strerror(errno));
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char path[PATH_MAX];
  for (int tries = 0;; ++tries, ++now.tv_nsec) {
    struct tm tm;
    gmtime_r(&now.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    snprintf(path, sizeof path, "%s/%s%s-%09ld%s", opt.backup_dir, kBackupPrefix, stamp, now.tv_nsec % 1000000000,
             kBackupSuffix);
    if (access(path, F_OK) != 0 || tries > 100) break;
  }
  const char* what = "";
  if (!replace_file(path, g_loaded, &what))
    fail(kExitIo, "%s the backup %s: %s (or give --no-backup)", what, path, strerror(errno));
}

bool is_backup_name(const char* name) {
  const size_t n = strlen(name), p = strlen(kBackupPrefix), s = strlen(kBackupSuffix);
  return n > p + s && strncmp(name, kBackupPrefix, p) == 0 && strcmp(name + n - s, kBackupSuffix) == 0;
}

// The latest backup in the backup directory into path.
void latest_backup(char* path, size_t size) {
  DIR* d = opendir(opt.backup_dir);
  if (!d) fail(errno == ENOENT ? kExitFailed : kExitIo, "no backups in %s: %s", opt.backup_dir, strerror(errno));
  char best[NAME_MAX + 1] = "";
  while (const dirent* e = readdir(d))
    if (is_backup_name(e->d_name) && strcmp(e->d_name, best) > 0) snprintf(best, sizeof best, "%s", e->d_name);
  closedir(d);
  if (!*best) fail(kExitFailed, "no backups in %s", opt.backup_dir);
  snprintf(path, size, "%s/%s", opt.backup_dir, best);
}

// ---- the image worked on --------------------------------------------------

const char* target() { return opt.image ? opt.image : CONFIG_DEVICE; }

const char* verdict(int check) {
  switch (check) {
    case CONFIG_CHECK_OK: return "valid";
    case CONFIG_CHECK_ERASED: return "erased flash (all 0xFF)";
    case CONFIG_CHECK_NO_MAGIC: return "no magic";
    case CONFIG_CHECK_BAD_LENGTH: return "bad length";
    case CONFIG_CHECK_BAD_TRAILER: return "bad trailer";
    case CONFIG_CHECK_BAD_CHECKSUM: return "bad checksum";
    default: return "unknown verdict";
  }
}

void remember_loaded() {
  g_loaded_valid = config_check() == CONFIG_CHECK_OK;
  if (g_loaded_valid) config_save_image(g_loaded, sizeof g_loaded);  // sealing a valid image changes nothing
}

// Loads the partition or the image file; a failure ends the program, unless
// optional (new, restore), where nothing loaded only means nothing to back up.
void load(bool optional = false) {
  if (opt.image) {
    if (load_file(opt.image, optional) == Load::missing) return;
  } else if (quietly([] { return config_init(); }) != 0) {
    if (!optional) library_failed("cannot load");
    return;
  }
  remember_loaded();
}

void load_valid() {
  load();
  const int check = config_check();
  if (check != CONFIG_CHECK_OK)
    fail(kExitFailed, "%s: invalid image: %s (see 'flashvars check', 'flashvars new')", target(), verdict(check));
}

// Puts the image in memory back: through config_write on the partition,
// after a backup; as a whole new file for an image file.
void store() {
  if (opt.image) {
    static unsigned char out[CONFIG_SIZE];
    if (config_save_image(out, sizeof out) != 0) fail(kExitIo, "nothing to write");
    save_file(opt.image, out);
    return;
  }
  backup_loaded();
  if (quietly([] { return config_write(); }) != 0) library_failed("cannot write");
}

// ---- commands -------------------------------------------------------------

void need_args(int n, const char* usage) {
  if (opt.args != n) usage_error("usage: flashvars %s", usage);
}

int object_type(const char* name) {
  const int type = config_type(name);
  if (type < 0) fail(kExitFailed, "no such object: %s", name);
  return type;
}

int cmd_list() {
  need_args(1, "list");
  load_valid();
  char name[kNameBuf], key[kNameBuf], value[kValueBuf + 32];
  for (int i = 0; config_name(i, name, sizeof name) == 0; ++i) {
    const int type = config_type(name);
    const char* tn = type_name(type);
    int sense = 0;
    print_escaped(name);
    if (tn) printf(" (%s", tn);
    else printf(" (type %d", type);
    if (config_enable(name, key, sizeof key, &sense) == 0 && *key) {
      printf(", if %s", sense ? "" : "!");
      print_escaped(key);
    }
    putchar(')');
    if (format_value(name, type, value, sizeof value)) {
      fputs(" = ", stdout);
      print_escaped(value);
    }
    putchar('\n');
  }
  return kExitOk;
}

int cmd_get() {
  need_args(2, "get NAME");
  load_valid();
  const char* name = opt.arg[1];
  const int type = object_type(name);
  char value[kValueBuf + 32];
  if (!format_value(name, type, value, sizeof value)) fail(kExitFailed, "%s has type %d, which holds no value", name, type);
  printf("%s\n", value);
  return kExitOk;
}

// Puts a parsed value into the object, by its type.
bool put_value(const char* name, int type, const Value& v) {
  if (type == CONFIG_WORD_1 || type == CONFIG_WORD_2) return config_set_u32(name, v.word) == 0;
  return config_set(name, v.bytes) == 0;
}

int cmd_set() {
  need_args(3, "set NAME VALUE|-");
  const char* name = opt.arg[1];
  const char* text = same(opt.arg[2], "-") ? read_stdin_value(name) : opt.arg[2];
  load_valid();
  const int type = object_type(name);
  if (!type_name(type)) fail(kExitFailed, "%s has type %d, which holds no value", name, type);
  Value v;
  parse_value(name, type, text, &v);
  if (!put_value(name, type, v)) fail(kExitFailed, "cannot set %s", name);
  store();
  return kExitOk;
}

int cmd_add() {
  need_args(4, "add NAME TYPE VALUE [--enable [!]KEY]");
  const char* name = opt.arg[1];
  const int type = parse_type(opt.arg[2]);
  if (type < 0) usage_error("unknown type '%s' (want bool, int, string, script, ip, esa, netport or 1-7)", opt.arg[2]);
  if (!*name || strlen(name) > CONFIG_NAME_MAX) usage_error("a name has 1 to %d characters", CONFIG_NAME_MAX);
  const char* key = opt.enable;
  int sense = 1;
  if (key && *key == '!') ++key, sense = 0;
  if (key && (!*key || strlen(key) > CONFIG_NAME_MAX)) usage_error("an enable key has 1 to %d characters", CONFIG_NAME_MAX);
  Value v;
  parse_value(name, type, opt.arg[3], &v);
  load_valid();
  if (config_type(name) >= 0) fail(kExitFailed, "%s exists already", name);
  if (key && config_type(key) != CONFIG_WORD_1) fail(kExitFailed, "no such bool object: %s", key);
  // Words go in through the u32 call, in the image's byte order.
  if (config_add_enabled(name, type, v.bytes, key, sense) != 0) fail(kExitFailed, "no room for %s in the image", name);
  if ((type == CONFIG_WORD_1 || type == CONFIG_WORD_2) && config_set_u32(name, v.word) != 0)
    fail(kExitFailed, "cannot set %s", name);
  store();
  return kExitOk;
}

int cmd_remove() {
  need_args(2, "remove NAME");
  load_valid();
  object_type(opt.arg[1]);
  if (config_remove(opt.arg[1]) != 0) fail(kExitFailed, "cannot remove %s", opt.arg[1]);
  store();
  return kExitOk;
}

int cmd_dump() {
  need_args(1, "dump");
  load();
  config_dumpall();
  return kExitOk;
}

int cmd_check() {
  need_args(1, "check");
  load();
  const int check = config_check();
  if (check == CONFIG_CHECK_OK) printf("valid (%s)\n", config_big_endian() ? "big-endian" : "little-endian");
  else printf("invalid: %s\n", verdict(check));
  return check == CONFIG_CHECK_OK ? kExitOk : kExitFailed;
}

int cmd_new() {
  need_args(1, "new [--order be|le]");
  const bool big = !opt.order || same(opt.order, "be");
  if (opt.order && !big && !same(opt.order, "le")) usage_error("--order takes be or le, not '%s'", opt.order);
  load(true);
  config_format(big ? 1 : 0);
  store();
  return kExitOk;
}

int cmd_backup() {
  need_args(2, "backup FILE");
  load_valid();
  save_file(opt.arg[1], g_loaded);
  return kExitOk;
}

int cmd_restore() {
  if (opt.args > 2) usage_error("usage: flashvars restore [FILE]");
  char path[PATH_MAX];
  if (opt.args == 2) snprintf(path, sizeof path, "%s", opt.arg[1]);
  else latest_backup(path, sizeof path);
  load(true);  // what is there now, for the backup
  // The restored image replaces the loaded one in memory, so it is checked
  // before anything else happens; the loaded image's copy stays in g_loaded.
  load_file(path, false);
  const int check = config_check();
  if (check != CONFIG_CHECK_OK) fail(kExitFailed, "%s: invalid image: %s; nothing restored", path, verdict(check));
  store();
  return kExitOk;
}

struct Command {
  const char* name;
  int (*run)();
};
constexpr Command kCommands[] = {
    {"list", cmd_list},   {"get", cmd_get},     {"set", cmd_set},     {"add", cmd_add},         {"remove", cmd_remove},
    {"dump", cmd_dump},   {"check", cmd_check}, {"new", cmd_new},     {"backup", cmd_backup},   {"restore", cmd_restore},
};

// Options may stand anywhere; "--" ends them.
void parse_args(int argc, char** argv) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && (same(a, "-h") || same(a, "--help"))) {
      fputs(kUsage, stdout);
      exit(kExitOk);
    }
    if (options && same(a, "--")) {
      options = false;
      continue;
    }
    if (options && strncmp(a, "--", 2) == 0) {
      const char* eq = strchr(a, '=');
      const size_t len = eq ? static_cast<size_t>(eq - a) : strlen(a);
      auto is = [&](const char* o) { return strlen(o) == len && strncmp(a, o, len) == 0; };
      if (is("--no-backup") && !eq) {
        opt.no_backup = true;
        continue;
      }
      const char** slot = is("--image") ? &opt.image : is("--backup-dir") ? &opt.backup_dir
                        : is("--order") ? &opt.order : is("--enable") ? &opt.enable : nullptr;
      if (!slot) usage_error("unknown option '%s'", a);
      const char* value = eq ? eq + 1 : i + 1 < argc ? argv[++i] : nullptr;
      if (!value || !*value) usage_error("%.*s needs a value", static_cast<int>(len), a);
      *slot = value;
      continue;
    }
    if (opt.args == 4) usage_error("too many arguments");
    opt.arg[opt.args++] = a;
  }
}

}  // namespace

int main(int argc, char** argv) {
  set_program_name("flashvars");
  parse_args(argc, argv);
  if (opt.args == 0) usage_error("no command given");
  for (const Command& c : kCommands) {
    if (!same(c.name, opt.arg[0])) continue;
    if (opt.order && c.run != cmd_new) usage_error("--order goes with new only");
    if (opt.enable && c.run != cmd_add) usage_error("--enable goes with add only");
    const int rc = c.run();
    if (fflush(stdout) != 0) fail(kExitIo, "cannot write the output: %s", strerror(errno));
    return rc;
  }
  usage_error("unknown command '%s'", opt.arg[0]);
}
