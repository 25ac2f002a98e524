/* qemu-run PROGRAM [ARGS...]
 *
 * Runs a program built for the device under qemu-user: the emulator of a
 * cross build (CTest runs every test binary through it) and the prefix that
 * tests put before each device program they start (FIELDKIT_EMULATOR), since
 * no binfmt handler is assumed on the build machine.
 *
 * A guest's LD_PRELOAD names a library of the guest's architecture. qemu
 * itself is a host program, so the variable is taken out of its environment
 * and handed to the guest with -E instead. This wrapper is linked statically
 * so that the host's loader never sees the guest's preload either: a guest
 * test that starts a guest program goes through here with the preload in its
 * environment, and must not get a loader warning on its stderr.
 *
 * Built on the host at configure time with FIELDKIT_QEMU (qemu-arm, qemu-ppc)
 * and FIELDKIT_SYSROOT (/usr/<triple>) defined.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if !defined(FIELDKIT_QEMU) || !defined(FIELDKIT_SYSROOT)
#error "build with -DFIELDKIT_QEMU=\"qemu-ARCH\" -DFIELDKIT_SYSROOT=\"/usr/TRIPLE\""
#endif

/* qemu-user opens the program by its path; look a bare name up in PATH the
   way execvp would for a native program. */
static const char *find_program(const char *name, char *buf, size_t size) {
  if (strchr(name, '/')) return name;
  const char *path = getenv("PATH");
  if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
  for (const char *p = path;; ++p) {
    const char *end = strchr(p, ':');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    int n = snprintf(buf, size, "%.*s%s%s", (int)len, p, len ? "/" : "", name);
    if (n > 0 && (size_t)n < size && access(buf, X_OK) == 0) return buf;
    if (!end) break;
    p = end;
  }
  return name;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n"
                    "runs a " FIELDKIT_SYSROOT " program under " FIELDKIT_QEMU "\n", argv[0]);
    return 127;
  }

  /* qemu, -L sysroot, -E LD_PRELOAD=..., -0 argv0, program, args, NULL */
  char **args = calloc((size_t)argc + 8, sizeof *args);
  if (!args) return 127;
  int n = 0;
  args[n++] = FIELDKIT_QEMU;
  args[n++] = "-L";
  args[n++] = FIELDKIT_SYSROOT;

  const char *preload = getenv("LD_PRELOAD");
  char *preload_arg = NULL;
  if (preload) {
    /* qemu splits -E at commas; a path with one cannot be passed. */
    if (strchr(preload, ',')) {
      fprintf(stderr, "qemu-run: LD_PRELOAD must not contain a comma: %s\n", preload);
      return 127;
    }
    size_t len = strlen("LD_PRELOAD=") + strlen(preload) + 1;
    preload_arg = malloc(len);
    if (!preload_arg) return 127;
    snprintf(preload_arg, len, "LD_PRELOAD=%s", preload);
    args[n++] = "-E";
    args[n++] = preload_arg;
    unsetenv("LD_PRELOAD");
  }

  char path[4096];
  const char *program = find_program(argv[1], path, sizeof path);
  /* The guest sees the name it was started by, as a native program would. */
  args[n++] = "-0";
  args[n++] = argv[1];
  args[n++] = (char *)program;
  for (int i = 2; i < argc; ++i) args[n++] = argv[i];
  args[n] = NULL;

  execvp(args[0], args);
  fprintf(stderr, "qemu-run: cannot run %s: %s\n", args[0], strerror(errno));
  return 127;
}
