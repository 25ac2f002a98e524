/* The flashvars tool, as installed, on the real MTD driver: --image on the
 * partition's device node is refused and leaves the node alone, and two
 * changes in one set are one erase and one write of the partition, counted
 * at the system calls (ptrace). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <flashvars.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

#define TOOL "/bin/flashvars"
#define BACKUPS "/tmp/flashvars-backups"

/* What a run of the tool did to the partition. */
struct tool_run {
  int status;   /* exit status, -1 if it did not exit */
  int erases;   /* ioctl MEMERASE calls */
  int writes;   /* write calls on /dev/mtd5 */
  long long window_us;  /* from the erase's entry to the last write's return */
};

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* Whether the descriptor fd of process pid is the partition. */
static int is_partition(pid_t pid, unsigned long long fd) {
  char link[64], target[64];
  snprintf(link, sizeof link, "/proc/%d/fd/%llu", (int)pid, fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return strcmp(target, "/dev/mtd5") == 0;
}

/* Runs the tool with argv, its output to /dev/null, counting its erases and
 * partition writes at each system call's entry. */
static int run_tool(char *const argv[], struct tool_run *r) {
  memset(r, 0, sizeof *r);
  r->status = -1;
#if defined(__x86_64__)
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    raise(SIGSTOP);
    execv(TOOL, argv);
    _exit(127);
  }
  int status = 0, entering = 1, on_partition = 0;
  long long erase_at = 0;
  waitpid(pid, &status, 0);
  ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACESYSGOOD);
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, NULL, NULL) != 0) break;
    if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    if (entering) {
      struct user_regs_struct regs;
      ptrace(PTRACE_GETREGS, pid, NULL, &regs);
      on_partition = 0;
      if (regs.orig_rax == SYS_ioctl && regs.rsi == MEMERASE) r->erases++, erase_at = now_us();
      if (regs.orig_rax == SYS_write && is_partition(pid, regs.rdi)) r->writes++, on_partition = 1;
    } else if (on_partition && erase_at) {
      r->window_us = now_us() - erase_at;
    }
    entering = !entering;
  }
  if (WIFEXITED(status)) r->status = WEXITSTATUS(status);
  return 0;
#else
  (void)argv;
  return -1;
#endif
}

static int files_in(const char *dir) {
  DIR *d = opendir(dir);
  int n = 0;
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

/* A valid, empty configuration on the partition, and the tool's lock
 * folder, as the device's own start-up makes it. */
static int prepare(const char *name) {
  mkdir("/run", 0755);
  mkdir("/run/lock", 01777);
  setenv("FLASHVARS_BACKUP_DIR", BACKUPS, 1);
  if (config_format(1) != 0 || config_add("a", CONFIG_WORD_2, "\0\0\0\0") != 0 ||
      config_add("b", CONFIG_WORD_2, "\0\0\0\0") != 0 || config_write() != 0) {
    vc_fail(name, "could not write a configuration with a and b");
    return -1;
  }
  return 0;
}

static void image_on_the_node(const char *name) {
  if (prepare(name) != 0) return;
  struct stat before, after;
  stat("/dev/mtd5", &before);
  int in_dev = files_in("/dev");
  char *argv[] = {"flashvars", "--image", "/dev/mtd5", "set", "a", "1", NULL};
  struct tool_run r;
  if (run_tool(argv, &r) != 0) {
    vc_skip(name, "system call counting is written for x86_64 guests");
    return;
  }
  int intact = stat("/dev/mtd5", &after) == 0 && S_ISCHR(after.st_mode) && after.st_rdev == before.st_rdev;
  uint32_t a = 7;
  int unchanged = config_init() == 0 && config_get_u32("a", &a) == 0 && a == 0;
  vc_check(r.status == 2 && intact && unchanged && r.erases == 0 && files_in("/dev") == in_dev, name,
           "exit %d (want 2), node %s, a=%u on flash, %d erases, /dev entries %d -> %d", r.status,
           intact ? "intact" : "replaced", (unsigned)a, r.erases, in_dev, files_in("/dev"));
}

static void two_changes_one_write(const char *name) {
  if (prepare(name) != 0) return;
  char *argv[] = {"flashvars", "set", "a=1", "b=2", NULL};
  struct tool_run r;
  if (run_tool(argv, &r) != 0) {
    vc_skip(name, "system call counting is written for x86_64 guests");
    return;
  }
  uint32_t a = 0, b = 0;
  int both = config_init() == 0 && config_check() == CONFIG_CHECK_OK && config_get_u32("a", &a) == 0 &&
             config_get_u32("b", &b) == 0 && a == 1 && b == 2;
  vc_check(r.status == 0 && both && r.erases == 1 && r.writes == 1, name,
           "exit %d, a=%u b=%u, %d MEMERASE and %d writes on the partition (want 1 and 1), %d backups; "
           "erase to end of write %lld us (traced)",
           r.status, (unsigned)a, (unsigned)b, r.erases, r.writes, files_in(BACKUPS) - 2, r.window_us);
}

const struct vm_case flashvars_tool_cases[] = {
    {"flashvars_tool_image_on_the_device_node", image_on_the_node, 20},
    {"flashvars_tool_two_changes_one_erase_one_write", two_changes_one_write, 20},
    {NULL, NULL, 0},
};
