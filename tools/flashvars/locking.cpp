// Locking: one writer at a time, and no reader while a write is on. The
// partition has a lock file, as fw_printenv keeps one; an image file is
// locked itself (flock), on the file its path names once the lock is held,
// since a write replaces the file by another.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "tool.h"

namespace fvtool {
namespace {

constexpr const char* kLockFile = "/run/lock/flashvars.lock";

// An image file this run made (empty) to lock it, removed again unless a
// write replaced it.
char g_made[kPathMax] = "";
struct stat g_made_st;

void remove_made() {
  struct stat st;
  if (*g_made && stat(g_made, &st) == 0 && st.st_ino == g_made_st.st_ino && st.st_dev == g_made_st.st_dev &&
      st.st_size == 0)
    unlink(g_made);
}

void on_alarm(int) {}

// flock, waiting up to --wait seconds: a timer breaks the wait off.
int lock_waiting(int fd, int op) {
  if (g_opt.wait == 0) return flock(fd, op | LOCK_NB);
  struct sigaction sa = {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: the timer ends flock with EINTR
  sigaction(SIGALRM, &sa, nullptr);
  itimerval t = {};
  t.it_value.tv_sec = g_opt.wait;
  setitimer(ITIMER_REAL, &t, nullptr);
  const int rc = flock(fd, op);
  const int err = errno;
  t = {};
  setitimer(ITIMER_REAL, &t, nullptr);
  errno = err == EINTR ? EWOULDBLOCK : err;
  return rc;
}

// Who holds a lock on the file fd names, from /proc/locks: "process 1234
// (flashvars)", or empty where the system does not tell.
void holder_of(int fd, char* out, size_t size) {
  *out = '\0';
  struct stat st;
  FILE* locks = fopen("/proc/locks", "re");
  if (!locks || fstat(fd, &st) != 0) {
    if (locks) fclose(locks);
    return;
  }
  char line[256];
  while (fgets(line, sizeof line, locks)) {
    if (strstr(line, "->")) continue;  // a waiter, not a holder
    long pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%llu", &pid, &maj, &min, &ino) != 4) continue;
    if (ino != st.st_ino || pid == getpid()) continue;
    char comm[64] = "";
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    if (FILE* c = fopen(path, "re")) {
      if (fgets(comm, sizeof comm, c)) comm[strcspn(comm, "\n")] = '\0';
      fclose(c);
    }
    snprintf(out, size, ", held by process %ld%s%s%s", pid, *comm ? " (" : "", esc(comm), *comm ? ")" : "");
    break;
  }
  fclose(locks);
}

[[noreturn]] void busy(int fd, const char* what) {
  char holder[128];
  holder_of(fd, holder, sizeof holder);
  fail(kExitIo, "%s is busy: no lock on %s within %ld s%s", target(), what, g_opt.wait, holder);
}

void lock_or_fail(int fd, int op, const char* what) {
  if (lock_waiting(fd, op) == 0) return;
  if (errno == EWOULDBLOCK) busy(fd, what);
  fail(kExitIo, "cannot lock %s: %s", what, strerror(errno));
}

int lock_partition(int op) {
  int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == EACCES) fd = open(kLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // another user's: flock works
  if (fd < 0) fail(kExitIo, "cannot open the lock file %s: %s", kLockFile, strerror(errno));
  lock_or_fail(fd, op, kLockFile);
  return -1;  // held until the program ends
}

int lock_image(int op, bool create) {
  const char* path = g_opt.image_path;
  for (int tries = 0;; ++tries) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT && create) {
      fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_CREAT | O_EXCL, 0666);
      if (fd >= 0 && !*g_made) {
        snprintf(g_made, sizeof g_made, "%s", path);
        fstat(fd, &g_made_st);
        atexit(remove_made);
      }
      if (fd < 0 && errno == EEXIST) continue;  // made by another run just now
    }
    if (fd < 0) fail(kExitIo, "cannot open %s: %s", g_opt.image, strerror(errno));
    struct stat held, named;
    if (fstat(fd, &held) != 0) fail(kExitIo, "cannot reach %s: %s", g_opt.image, strerror(errno));
    if (const char* kind = not_regular(held)) fail(kExitUsage, "%s is %s, no image file", g_opt.image, kind);
    lock_or_fail(fd, op, g_opt.image);
    // The file may have been replaced while this run waited: lock the new one.
    if (stat(path, &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) return fd;
    close(fd);
    if (tries == 100) fail(kExitIo, "cannot lock %s: it keeps being replaced", g_opt.image);
  }
}

}  // namespace

int lock_target(bool exclusive, bool create) {
  const int op = exclusive ? LOCK_EX : LOCK_SH;
  return g_opt.image ? lock_image(op, create) : lock_partition(op);
}

}  // namespace fvtool
