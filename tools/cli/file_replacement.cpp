// Replacing a file at once: the new version is written as a file of its own
// beside the old one and renamed over it, so that the old file stays whole
// until the new one is complete and synced.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"

namespace fieldkit::cli {
namespace {

constexpr const char kTempMark[] = ".tmp-";
constexpr size_t kTempSuffix = 6;  // the XXXXXX

// Splits path into its directory ("." for none) and its last component.
bool split_path(const char* path, char* dir, size_t size, const char** base) {
  const char* slash = strrchr(path, '/');
  *base = slash ? slash + 1 : path;
  const size_t n = slash ? (slash == path ? 1 : static_cast<size_t>(slash - path)) : 0;
  if (n + 2 > size) return false;
  if (n) memcpy(dir, path, n);
  else dir[0] = '.';
  dir[n ? n : 1] = '\0';
  return **base != '\0';
}

// The temporary name of base in dir with suffix ("XXXXXX" for mkostemp).
bool temp_name(char* out, size_t size, const char* dir, const char* base, const char* suffix) {
  const int n = snprintf(out, size, "%s/.%s%s%s", dir, base, kTempMark, suffix);
  return n > 0 && static_cast<size_t>(n) < size;
}

bool is_temp_of(const char* name, const char* base) {
  const size_t b = strlen(base), m = sizeof kTempMark - 1;
  return name[0] == '.' && strncmp(name + 1, base, b) == 0 && strncmp(name + 1 + b, kTempMark, m) == 0 &&
         strlen(name + 1 + b + m) == kTempSuffix;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary files of base in dir that no writer holds any more:
// a writer keeps its temporary file locked until it is renamed into place.
void remove_stale(const char* dir, const char* base) {
  DIR* d = opendir(dir);
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    if (!is_temp_of(e->d_name, base)) continue;
    const int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held, named;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirfd(d), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      unlinkat(dirfd(d), e->d_name, 0);
    close(fd);
  }
  closedir(d);
}

// Six letters or digits for a new temporary name.
void random_suffix(char out[kTempSuffix + 1]) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned long long state = 0;
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  state ^= static_cast<unsigned long long>(t.tv_nsec) ^ static_cast<unsigned long long>(getpid()) << 32;
  for (size_t i = 0; i < kTempSuffix; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = kChars[(state >> 33) % (sizeof kChars - 1)];
  }
  out[kTempSuffix] = '\0';
}

// Gives the unnamed file fd the name path (which must not exist).
int link_unnamed(int fd, const char* path) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  return linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);  // without /proc
}

}  // namespace

int resolve_links(const char* path, char* out, size_t size) {
  if (strlen(path) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(out, path);
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(out, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISLNK(st.st_mode)) return 0;
    if (hops == 40) {
      errno = ELOOP;
      return -1;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(out, link, sizeof link - 1);
    if (n < 0) return -1;
    link[n] = '\0';
    // A relative target is relative to the link's directory.
    char* slash = strrchr(out, '/');
    const size_t keep = link[0] == '/' || !slash ? 0 : static_cast<size_t>(slash - out) + 1;
    if (keep + static_cast<size_t>(n) >= size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(out + keep, link, static_cast<size_t>(n) + 1);
  }
}

const char* not_regular(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: return nullptr;
    case S_IFDIR: return "a directory";
    case S_IFCHR:
    case S_IFBLK: return "a device node";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) close(fd_);
  if (named_) unlink(temp_);
}

int FileReplacement::open(const char* path) {
  step_ = "cannot create a temporary file for";
  char dir[sizeof path_];
  const char* base = nullptr;
  if (strlen(path) >= sizeof path_ || !split_path(path, dir, sizeof dir, &base)) {
    errno = strlen(path) >= sizeof path_ ? ENAMETOOLONG : EISDIR;
    return -1;
  }
  strcpy(path_, path);
  remove_stale(dir, base);

  struct stat st;
  mode_t mode;
  if (stat(path, &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fd_ = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    flock(fd_, LOCK_EX);
  } else {
    // No O_TMPFILE here: a named temporary file, locked, and still the one
    // made once locked (a cleaner of another run may have taken it first).
    for (int tries = 0; fd_ < 0 && tries < 10; ++tries) {
      if (!temp_name(temp_, sizeof temp_, dir, base, "XXXXXX")) {
        errno = ENAMETOOLONG;
        return -1;
      }
      fd_ = mkostemp(temp_, O_CLOEXEC);
      if (fd_ < 0) return -1;
      struct stat held, named;
      if (flock(fd_, LOCK_EX) == 0 && fstat(fd_, &held) == 0 && stat(temp_, &named) == 0 && same_file(held, named))
        break;
      close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) {
      errno = EAGAIN;
      return -1;
    }
    named_ = true;
  }
  step_ = "cannot write";
  return fchmod(fd_, mode);
}

int FileReplacement::commit() {
  step_ = "cannot write";
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (fsync(fd_) != 0) return -1;
  char dir[sizeof path_];
  const char* base = nullptr;
  split_path(path_, dir, sizeof dir, &base);
  if (!named_) {
    step_ = "cannot link a temporary file for";
    for (int tries = 0; !named_; ++tries) {
      char suffix[kTempSuffix + 1];
      random_suffix(suffix);
      if (!temp_name(temp_, sizeof temp_, dir, base, suffix)) {
        errno = ENAMETOOLONG;
        return -1;
      }
      if (link_unnamed(fd_, temp_) == 0) named_ = true;
      else if (errno != EEXIST || tries == 100) return -1;
    }
  }
  step_ = "cannot replace";
  if (rename(temp_, path_) != 0) return -1;
  named_ = false;
  // The rename reaches the disk with its directory.
  const int d = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
  close(fd_);  // after fsync and rename, nothing is left to fail
  fd_ = -1;
  return 0;
}

}  // namespace fieldkit::cli
