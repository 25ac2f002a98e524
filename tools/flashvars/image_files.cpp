// The image worked on: the partition (through the library) or an image file
// (an 8192-byte image or a whole partition dump). Loading remembers what was
// there, so that a change goes ahead only with a safe copy of it; storing
// backs the partition up, holds the signals that would cut a write short and
// says what failed in words.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.h"

namespace fvtool {
namespace {

enum class Loaded { valid, erased, invalid, short_file, empty, unreadable };

Loaded g_loaded = Loaded::unreadable;
int g_check = CONFIG_CHECK_OK;
// The image as loaded, before any change: what a backup saves.
unsigned char g_image[CONFIG_SIZE];
size_t g_image_len = 0;      // bytes read (image files)
char g_load_error[512] = "";  // why it could not be read, in words
int g_fd = -1;               // the image file, held under its lock

// The library's last message, in words.
char g_said[512] = "";

void take_message(const char* text) {
  const int err = errno;
  int n = 0, len = 0;
  const char* dev = CONFIG_DEVICE;
  if (sscanf(text, "Open node [%*[^]]] fail [%d]", &n) == 1)
    snprintf(g_said, sizeof g_said, "cannot open %s: %s", dev, strerror(n));
  else if (sscanf(text, "Read configuration fail [%d], len=%d", &n, &len) == 2 && n != 0)
    snprintf(g_said, sizeof g_said, "cannot read %s: %s", dev, strerror(n));
  else if (sscanf(text, "Read configuration fail [%d], len=%d", &n, &len) == 2)
    snprintf(g_said, sizeof g_said, "cannot read %s: the read ended after %d of %d bytes", dev, len, CONFIG_SIZE);
  else if (strncmp(text, "Unlock block fail", 17) == 0)
    snprintf(g_said, sizeof g_said, "cannot unlock %s: %s", dev, strerror(err));
  else if (strncmp(text, "Erase block fail", 16) == 0)
    snprintf(g_said, sizeof g_said, "cannot erase %s: %s", dev, strerror(err));
  else if (sscanf(text, "Write configuration fail [%d]", &n) == 1)
    snprintf(g_said, sizeof g_said, "cannot write %s: %s", dev, strerror(n));
  else if (strncmp(text, "Verify configuration fail", 25) == 0)
    snprintf(g_said, sizeof g_said, "cannot write %s: what was written read back different, twice", dev);
  else
    snprintf(g_said, sizeof g_said, "%s: %s", dev, esc(text));
}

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

// Reads from the start of the file, whatever its offset.
ssize_t read_full_at(int fd, void* buf, size_t size) {
  if (lseek(fd, 0, SEEK_SET) != 0) return -1;
  return read_full(fd, buf, size);
}

void remember_loaded() {
  g_check = config_check();
  g_loaded = g_check == CONFIG_CHECK_OK ? Loaded::valid : g_check == CONFIG_CHECK_ERASED ? Loaded::erased
                                                                                           : Loaded::invalid;
}

void load_partition() {
  g_said[0] = '\0';
  if (config_init() != 0) {
    g_loaded = Loaded::unreadable;
    snprintf(g_load_error, sizeof g_load_error, "%s", g_said);
    return;
  }
  remember_loaded();
  // A valid image is copied for its backup; saving it stores its checksum,
  // which it has already (an invalid one is left as it was read).
  if (g_loaded == Loaded::valid) config_save_image(g_image, sizeof g_image);
}

void load_file() {
  g_image_len = 0;
  const ssize_t n = read_full_at(g_fd, g_image, sizeof g_image);
  if (n < 0) {
    g_loaded = Loaded::unreadable;
    snprintf(g_load_error, sizeof g_load_error, "cannot read %s: %s", g_opt.image, strerror(errno));
    return;
  }
  g_image_len = static_cast<size_t>(n);
  if (g_image_len == 0) {
    g_loaded = Loaded::empty;
  } else if (g_image_len < CONFIG_SIZE) {
    g_loaded = Loaded::short_file;
    snprintf(g_load_error, sizeof g_load_error, "%s: not an image: %zu bytes, an image has %d", g_opt.image,
             g_image_len, CONFIG_SIZE);
  } else {
    config_load_image(g_image, sizeof g_image);
    remember_loaded();
  }
}

// Whether the partition, after a failed write, still holds what was
// loaded; *erased tells whether it is erased now.
bool partition_as_loaded(bool* erased) {
  static unsigned char now[CONFIG_SIZE];
  *erased = false;
  if (config_init() != 0) return false;
  *erased = config_check() == CONFIG_CHECK_ERASED;
  if (g_loaded == Loaded::erased) return *erased;
  return g_loaded == Loaded::valid && config_check() == CONFIG_CHECK_OK && config_save_image(now, sizeof now) == 0 &&
         memcmp(now, g_image, CONFIG_SIZE) == 0;
}

// Blocks the signals that would end the program in the middle of a write
// until it is back; they take effect then.
struct HeldSignals {
  sigset_t old;
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigprocmask(SIG_BLOCK, &set, &old);
  }
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Writes image as the first CONFIG_SIZE bytes of path, keeping whatever the
// file holds behind them (a partition dump, read from tail) and its mode.
void replace_file(const char* path, const unsigned char* image, int tail) {
  FileReplacement out;
  bool ok = out.open(path) == 0 && write_full(out.fd(), image, CONFIG_SIZE) == 0;
  if (ok && tail >= 0) {
    unsigned char chunk[65536];
    for (off_t at = CONFIG_SIZE;;) {
      const ssize_t r = pread(tail, chunk, sizeof chunk, at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      if (write_full(out.fd(), chunk, static_cast<size_t>(r)) != 0) {
        ok = false;
        break;
      }
      at += r;
    }
  }
  if (ok && out.commit() == 0) return;
  fail(kExitIo, "%s %s: %s; it is unchanged", out.failed_step(), path, strerror(errno));
}

}  // namespace

Options g_opt;

const char* target() { return g_opt.image ? g_opt.image : CONFIG_DEVICE; }

void check_file_path(const char* path, char* resolved, size_t size, const char* what) {
  if (resolve_links(path, resolved, size) != 0) fail(kExitUsage, "%s %s: %s", what, path, strerror(errno));
  struct stat st;
  if (stat(resolved, &st) != 0) {
    if (errno == ENOENT) return;
    fail(kExitIo, "cannot reach %s: %s", path, strerror(errno));
  }
  const char* kind = not_regular(st);
  if (!kind) return;
  if (g_opt.image == path)
    fail(kExitUsage, "%s is %s: --image takes an image file; leave out --image to work on the partition %s", path,
         kind, CONFIG_DEVICE);
  fail(kExitUsage, "%s is %s: %s writes a regular file", path, kind, what);
}

void open_target(bool exclusive, bool create) {
  config_set_message_handler(take_message);
  g_fd = lock_target(exclusive, create);
  if (g_opt.image) load_file();
  else load_partition();
}

bool loaded_valid(bool* big_endian) {
  if (g_loaded != Loaded::valid) return false;
  const unsigned char* m = g_image + CONFIG_MAGIC_OFFSET;
  *big_endian = !(m[0] == (CONFIG_MAGIC & 0xFF) && m[3] == CONFIG_MAGIC >> 24);
  return true;
}

void restore_hint(char* out, size_t size) {
  char latest[kPathMax];
  if (!g_opt.image && latest_backup(latest, sizeof latest))
    snprintf(out, size, "the latest backup brings it back: flashvars %srestore %s",
             g_loaded == Loaded::erased ? "" : "--force ", latest);
  else
    snprintf(out, size, "see 'flashvars restore FILE' for a saved image, 'flashvars new' for an empty one");
}

void need_valid() {
  switch (g_loaded) {
    case Loaded::valid: return;
    case Loaded::unreadable: fail(kExitIo, "%s", g_load_error);
    case Loaded::short_file: fail(kExitFailed, "%s", g_load_error);
    case Loaded::empty: fail(kExitFailed, "%s: not an image: 0 bytes, an image has %d", target(), CONFIG_SIZE);
    default: {
      char hint[kPathMax + 100];
      restore_hint(hint, sizeof hint);
      fail(kExitFailed, "%s: invalid image: %s; %s", target(), verdict(g_check), hint);
    }
  }
}

void need_loaded() {
  if (g_loaded == Loaded::unreadable) fail(kExitIo, "%s", g_load_error);
  if (g_loaded == Loaded::short_file) fail(kExitFailed, "%s", g_load_error);
  if (g_loaded == Loaded::empty) fail(kExitFailed, "%s: not an image: 0 bytes, an image has %d", target(), CONFIG_SIZE);
}

int print_check() {
  need_loaded();
  if (g_loaded == Loaded::valid) {
    printf("valid (%s)\n", config_big_endian() ? "big-endian" : "little-endian");
    return kExitOk;
  }
  printf("invalid: %s\n", verdict(g_check));
  char latest[kPathMax];
  if (!g_opt.image && latest_backup(latest, sizeof latest))
    message("the latest backup brings it back: flashvars %srestore %s", g_loaded == Loaded::erased ? "" : "--force ",
            latest);
  return kExitFailed;
}

void load_image_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(errno == ENOENT ? kExitFailed : kExitIo, "cannot open %s: %s", path, strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) fail(kExitIo, "cannot reach %s: %s", path, strerror(errno));
  if (const char* kind = not_regular(st)) fail(kExitUsage, "%s is %s: restore reads an image file", path, kind);
  static unsigned char buf[CONFIG_SIZE];
  const ssize_t n = read_full(fd, buf, sizeof buf);
  if (n < 0) fail(kExitIo, "cannot read %s: %s", path, strerror(errno));
  close(fd);
  if (n < static_cast<ssize_t>(sizeof buf))
    fail(kExitFailed, "%s: not an image: %zd bytes, an image has %d; nothing restored", path, n, CONFIG_SIZE);
  config_load_image(buf, sizeof buf);
  const int check = config_check();
  if (check != CONFIG_CHECK_OK) fail(kExitFailed, "%s: invalid image: %s; nothing restored", path, verdict(check));
}

bool image_valid(Refusal* why) {
  const int check = config_check();
  if (check == CONFIG_CHECK_OK) return true;
  why->status = kExitFailed;
  snprintf(why->text, sizeof why->text, "%s: invalid image: %s (a script on it starts with new)", target(),
           verdict(check));
  return false;
}

// An MTD character device hands the whole image over in one read. The
// library carries on after a shorter one, so the image may well be whole;
// but a driver that reads short is not one to erase on, unless --force.
void need_whole_reads() {
  if (g_opt.image || g_opt.force) return;
  static unsigned char probe[CONFIG_SIZE];
  const int fd = open(CONFIG_DEVICE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the load has said what failed
  const ssize_t n = read(fd, probe, sizeof probe);
  close(fd);
  if (n >= 0 && n < static_cast<ssize_t>(sizeof probe))
    fail(kExitIo,
         "cannot read %s: a short read (%zd of %d bytes in one read); nothing changed, since a driver that reads "
         "short is not one to erase on (--force changes it anyway)",
         CONFIG_DEVICE, n, CONFIG_SIZE);
}

void need_safe_copy() {
  if (g_opt.force) return;
  need_whole_reads();
  const char* force = "nothing changed, since no backup of it can be made (--force changes it anyway)";
  switch (g_loaded) {
    case Loaded::valid:
    case Loaded::erased:
    case Loaded::empty: return;
    case Loaded::unreadable:
    case Loaded::short_file: fail(kExitIo, "%s; %s", g_load_error, force);
    case Loaded::invalid: {
      char hint[kPathMax + 100];
      restore_hint(hint, sizeof hint);
      fail(kExitIo, "%s: invalid image: %s, but not erased: it may still hold values; %s; %s", target(),
           verdict(g_check), force, hint);
    }
  }
}

void need_changeable() {
  need_whole_reads();
  if (g_loaded == Loaded::unreadable)
    fail(kExitIo, "%s; nothing changed (--force lets only new and restore replace what cannot be read)", g_load_error);
  if (g_loaded == Loaded::invalid) {
    if (g_opt.force) return;  // changed as it is, without a backup
    need_safe_copy();
  }
  need_valid();
}

void store_target() {
  static unsigned char out[CONFIG_SIZE];
  if (g_opt.image) {
    if (config_save_image(out, sizeof out) != 0) fail(kExitIo, "nothing to write");
    HeldSignals held;
    replace_file(g_opt.image_path, out, g_fd);
    return;
  }
  char backup[kPathMax] = "";
  if (g_loaded == Loaded::valid && !g_opt.no_backup) make_backup(g_image, backup, sizeof backup);
  g_said[0] = '\0';
  bool ok;
  {
    HeldSignals held;
    ok = config_write() == 0;
    if (!ok) {
      char said[sizeof g_said];
      snprintf(said, sizeof said, "%s", g_said);
      bool erased = false;
      if (partition_as_loaded(&erased)) {
        if (*backup) unlink(backup);  // not needed: nothing changed
        fail(kExitIo, "%s; the partition is unchanged", said);
      }
      // A half-written image is no safe copy either, so its restore is forced.
      if (*backup)
        fail(kExitIo, "%s; the partition may now be erased or half written: flashvars %srestore %s brings it back",
             said, erased ? "" : "--force ", backup);
      fail(kExitIo, "%s; the partition may now be erased or half written, and no backup was made", said);
    }
  }
  prune_backups(g_opt.keep);
}

void save_loaded_to(const char* path) { replace_file(path, g_image, -1); }

}  // namespace fvtool
