// CPU time of one thread, for tests that show a wait costs nothing: a thread
// blocked in poll or on a condition variable gathers almost none.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace devsim::testkit {

// Seconds of CPU (user + system) the calling thread has used.
inline double this_thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds of CPU (user + system) that thread tid of this process has used,
// from /proc/self/task/<tid>/stat; -1 if it cannot be read.
inline double thread_cpu_seconds(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The command name in parentheses may hold spaces: fields count from its end.
  const char* p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace devsim::testkit

#include <dirent.h>

#include <cstdlib>
#include <vector>

namespace devsim::testkit {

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

}  // namespace devsim::testkit
