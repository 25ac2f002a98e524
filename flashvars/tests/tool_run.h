// The flashvars tool as a process for the tool's tests: run to its end, or
// started to be signalled while it works.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "helpers.h"
#include "program.h"

namespace fvtest {

struct FvRun {
  int status;
  std::string out;
  std::string err;
};

inline std::string fv_path() {
  const char* tool = getenv("FLASHVARS_TOOL");
  return tool ? tool : "flashvars";
}

// The tool's command line; cross builds run it under $FIELDKIT_EMULATOR.
inline std::vector<std::string> fv_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const char* emu = getenv("FIELDKIT_EMULATOR"); emu && *emu) argv.push_back(emu);
  argv.push_back(fv_path());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline FvRun fv_run(const std::vector<std::string>& args) {
  devsim::testkit::Program p(fv_argv(args));
  const auto r = p.finish(std::chrono::seconds(60));
  return {r.status, r.out, r.err};
}

// A bash line (for input from a pipe or a file); $FV runs the tool, and so
// does the function flashvars, also in scripts that bash starts.
// Under an emulator the preload is the target's, so only the tool gets it.
inline FvRun fv_shell(const std::string& line) {
  const char* emu = getenv("FIELDKIT_EMULATOR");
  const char* preload = getenv("LD_PRELOAD");
  const bool cross = emu && *emu;
  std::string fv = fv_path();
  if (cross) fv = "env LD_PRELOAD=" + std::string(preload ? preload : "") + " " + emu + " " + fv;
  std::vector<std::string> env = {"FV=" + fv};
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "FV=", 3) != 0 && (!cross || strncmp(*e, "LD_PRELOAD=", 11) != 0)) env.emplace_back(*e);
  devsim::testkit::Program p({"/bin/bash", "-c", "flashvars() { $FV \"$@\"; }; export -f flashvars; " + line}, {.env = env});
  const auto r = p.finish(std::chrono::seconds(60));
  return {r.status, r.out, r.err};
}

inline Bytes file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void put_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void put_text(const std::string& path, const std::string& s) { put_file(path, Bytes(s.begin(), s.end())); }

// The names in dir, "." and ".." left out, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fvtest
