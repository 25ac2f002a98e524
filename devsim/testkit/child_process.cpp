/*
 * Starts programs for tests with an environment the caller spells out in full, either left running
 * in the background or run to the end with their output collected, and builds that environment
 * from the test's own.
 */
#include "child_process.h"

#include "program.h"

#include <cstdio>
#include <cstring>

namespace devsim::testkit {
namespace {

// The result borrows each string's buffer, so the strings must outlive it unchanged; the closing
// null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string env_or_die(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) {
    fprintf(stderr, "testkit: %s is not set; run the test through ctest\n", name);
    abort();
  }
  return v;
}

std::vector<std::string> sim_environment() {
  std::vector<std::string> env;
  // An unset variable is left out, while one set to nothing is passed on as "NAME=".
  for (const char* name :
       {"LD_PRELOAD", "DEVSIM_DIR", "FLASHVARS_BACKUP_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH", "FIELDKIT_EMULATOR"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Copies, because posix_spawn wants pointers to non-const char; they need to live only until it
  // returns.
  std::vector<std::string> a = argv, e = env;
  auto ap = pointers(a), ep = pointers(e);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdin is redirected: the child shares the test's stdout and stderr.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a path.
  int rc = posix_spawn(&pid, ap[0], &fa, nullptr, ap.data(), ep.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  return pid;
}

Output run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Program p(argv, &env);
  if (!p.started()) {
    fprintf(stderr, "testkit: cannot start %s: %s\n", argv.empty() ? "" : argv[0].c_str(), strerror(errno));
    abort();
  }
  Program::Result r = p.finish(std::chrono::minutes(10));
  // The status stays encoded: take it apart with WIFEXITED and WEXITSTATUS, since on Linux an exit
  // code of 3 reads as 768.
  return {std::move(r.out), std::move(r.err), r.wait_status};
}

}  // namespace devsim::testkit
