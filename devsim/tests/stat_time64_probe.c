/* stat of each path given, from a program built with 64-bit times and
 * offsets, as a 32-bit glibc takes it in entries of its own
 * (__stat64_time64, ...); on a 64-bit machine these are the plain calls.
 * Prints a line per path: "PATH char-device", "PATH other" or
 * "PATH error ERRNO", and "PATH disagree" when stat, lstat and fstatat
 * differ. A C program of its own, so that no library built without
 * 64-bit time shares its stat record. */
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

_Static_assert(sizeof(time_t) == 8 && sizeof(off_t) == 8, "64-bit time and offsets");

static int same(const struct stat* a, const struct stat* b) {
  return a->st_mode == b->st_mode && a->st_rdev == b->st_rdev && a->st_size == b->st_size &&
         a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_uid == b->st_uid;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    struct stat s, l, at;
    memset(&s, 0, sizeof s);
    memset(&l, 0xff, sizeof l);
    memset(&at, 0x55, sizeof at);
    const int rs = stat(argv[i], &s);
    const int err = errno;
    const int rl = lstat(argv[i], &l);
    const int rat = fstatat(AT_FDCWD, argv[i], &at, AT_SYMLINK_NOFOLLOW);
    if (rs != rl || rs != rat || (rs == 0 && (!same(&s, &l) || !same(&s, &at))))
      printf("%s disagree\n", argv[i]);
    else if (rs != 0)
      printf("%s error %d\n", argv[i], err);
    else
      printf("%s %s\n", argv[i], S_ISCHR(s.st_mode) && s.st_size == 0 && s.st_mtim.tv_sec > 0 ? "char-device" : "other");
  }
  return 0;
}
