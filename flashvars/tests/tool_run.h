// The flashvars tool as a process for the tool's tests: run to its end, or
// started to be signalled while it works.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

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

inline std::vector<std::string> fv_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {fv_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline FvRun fv_run(const std::vector<std::string>& args) {
  devsim::testkit::Program p(fv_argv(args));
  const auto r = p.finish(std::chrono::seconds(60));
  return {r.status, r.out, r.err};
}

// A shell line (for input from a pipe or a file); $FV is the tool.
inline FvRun fv_shell(const std::string& line) {
  setenv("FV", fv_path().c_str(), 1);
  devsim::testkit::Program p({"/bin/sh", "-c", line});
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
