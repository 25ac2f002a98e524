/*
 * Runs a command to its end with three temporary files as its standard streams. With files instead
 * of pipes neither side can block on a full pipe, so the parent just waits for the exit and reads
 * the outputs afterwards. There is no time limit: a program that hangs holds the test.
 */
#include "process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devsim::testkit {
namespace {

std::string slurp(FILE* f) {
  std::string s;
  // The child wrote through a shared file offset, which now stands at the end.
  rewind(f);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  fclose(f);
  return s;
}

}  // namespace

ProcessRun run_program(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessRun r{-1, {}, {}};
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  if (!in || !out || !err) {
    perror("testkit: tmpfile");
    abort();
  }
  fwrite(options.input.data(), 1, options.input.size(), in);
  fflush(in);
  rewind(in);

  std::vector<std::string> words;
  const char* emu = getenv("FIELDKIT_EMULATOR");
  if (emu && *emu) words.emplace_back(emu);
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These point into words, which must not change from here to the exec.
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);

  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(in), STDIN_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    if (options.file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
      // The captured outputs are regular files, so the limit cuts them too.
      const rlimit lim{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    execvp(args[0], args.data());
    // stderr is already redirected, so this message lands in r.err, with status 127.
    fprintf(stderr, "testkit: cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  fclose(in);
  r.out = slurp(out);
  r.err = slurp(err);
  if (pid > 0 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

}  // namespace devsim::testkit
