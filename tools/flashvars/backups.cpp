// Backups: the partition's image as it was before each change, one file
// each in the backup folder, named by a running number (then the time), so
// that the newest sorts last even where the clock starts anew at each boot;
// only the newest --keep are kept. Runs that change the partition hold its
// lock, so they number their backups one at a time.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tool.h"

namespace fvtool {
namespace {

constexpr const char* kDefaultBackupDir = "/var/lib/flashvars";
constexpr const char* kPrefix = "flashvars-";
constexpr const char* kSuffix = ".img";
constexpr size_t kMaxBackups = 4096;  // looked at when pruning

bool is_backup_name(const char* name) {
  const size_t n = strlen(name), p = strlen(kPrefix), s = strlen(kSuffix);
  return n > p + s && strncmp(name, kPrefix, p) == 0 && strcmp(name + n - s, kSuffix) == 0;
}

bool make_dirs(const char* dir) {
  char path[kPathMax];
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

int by_name(const void* a, const void* b) {
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

}  // namespace

const char* backup_dir() {
  if (g_opt.backup_dir) return g_opt.backup_dir;
  const char* env = getenv("FLASHVARS_BACKUP_DIR");
  return env && *env ? env : kDefaultBackupDir;
}

void make_backup(const unsigned char* image, char* path, size_t size) {
  const char* dir = backup_dir();
  if (!make_dirs(dir))
    fail(kExitIo, "cannot make the backup folder %s: %s; nothing changed (or give --no-backup)", dir, strerror(errno));
  char latest[kPathMax];
  unsigned long number = 0;
  if (latest_backup(latest, sizeof latest)) number = strtoul(strrchr(latest, '/') + 1 + strlen(kPrefix), nullptr, 10);
  const time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  snprintf(path, size, "%s/%s%08lu-%s%s", dir, kPrefix, (number + 1) % 100000000, stamp, kSuffix);
  FileReplacement out;
  if (out.open(path) != 0 || write_full(out.fd(), image, CONFIG_SIZE) != 0 || out.commit() != 0)
    fail(kExitIo, "%s the backup %s: %s; nothing changed (or give --no-backup)", out.failed_step(), path,
         strerror(errno));
}

void prune_backups(long keep) {
  const char* dir = backup_dir();
  DIR* d = opendir(dir);
  if (!d) return;
  static char names[kMaxBackups][NAME_MAX + 1];
  static char* order[kMaxBackups];
  size_t n = 0;
  while (const dirent* e = readdir(d))
    if (is_backup_name(e->d_name) && n < kMaxBackups) {
      snprintf(names[n], sizeof names[n], "%s", e->d_name);
      order[n] = names[n];
      ++n;
    }
  closedir(d);
  qsort(order, n, sizeof order[0], by_name);
  for (size_t i = 0; i + static_cast<size_t>(keep) < n; ++i) {
    char path[kPathMax];
    snprintf(path, sizeof path, "%s/%s", dir, order[i]);
    unlink(path);
  }
}

bool latest_backup(char* path, size_t size) {
  const char* dir = backup_dir();
  DIR* d = opendir(dir);
  if (!d) return false;
  char best[NAME_MAX + 1] = "";
  while (const dirent* e = readdir(d))
    if (is_backup_name(e->d_name) && strcmp(e->d_name, best) > 0) snprintf(best, sizeof best, "%s", e->d_name);
  closedir(d);
  if (!*best) return false;
  snprintf(path, size, "%s/%s", dir, best);
  return true;
}

}  // namespace fvtool
