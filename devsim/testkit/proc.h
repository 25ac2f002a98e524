// What tests read of processes through /proc: a thread's CPU time (a wait
// that costs nothing gathers almost none), the controlling terminal, and a
// child that leads a session of its own (as a daemon started from inittab).
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace devsim::testkit {

// The fields of a /proc/.../stat file after the command name (which may hold
// spaces and parentheses, so fields count from its closing one); empty if
// the file cannot be read.
inline std::string stat_fields(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return {};
  char buf[1024] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  return p && p[1] ? std::string(p + 2) : std::string();
}

// Seconds of CPU (user + system) the calling thread has used.
inline double this_thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds of CPU (user + system) that thread tid of this process has used,
// from /proc/self/task/<tid>/stat; -1 if it cannot be read.
inline double thread_cpu_seconds(pid_t tid) {
  const std::string f = stat_fields("/proc/self/task/" + std::to_string(tid) + "/stat");
  unsigned long utime = 0, stime = 0;
  if (sscanf(f.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The ids of this process's threads, from /proc/self/task. A test that
// lists them before and after a library starts its thread finds that one.
inline std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(atoi(e->d_name)));
  closedir(d);
  return ids;
}

// The tty_nr field of /proc/self/stat: the device number of the process's
// controlling terminal, 0 for none, -1 if it cannot be read.
inline long controlling_tty() {
  long tty = -1;
  if (sscanf(stat_fields("/proc/self/stat").c_str(), "%*c %*d %*d %*d %ld", &tty) != 1) return -1;
  return tty;
}

// Runs body in a forked child that leads a session of its own, and returns
// what body returned ("setsid" if the child could not lead one).
inline std::string in_new_session(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const std::string said = setsid() < 0 ? std::string("setsid") : body();
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return said;
}

}  // namespace devsim::testkit
