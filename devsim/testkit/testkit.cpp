/*
 * Gives a test its own simulated device: construction makes a temporary directory, maps a new
 * state in it and exports the path in DEVSIM_DIR, and destruction removes both. Faults are
 * switched by storing into atomic slots of that state, looked up by node and fault name. Failed
 * setup and unknown names abort the process instead of returning an error. Each new device
 * overwrites the exported path, so the latest one is in effect.
 */
#include "testkit.h"

#include "program.h"

#include <dlfcn.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devsim::testkit {
namespace {

// Prints errno, so it has to be called straight after the failing call.
[[noreturn]] void die(const char* what) {
  fprintf(stderr, "testkit: %s: %s\n", what, strerror(errno));
  abort();
}

FaultView view_or_die(State& st, const char* node) {
  FaultView view;
  if (fault_view(st, node, &view) != 0) {
    fprintf(stderr, "testkit: no node '%s' with faults on this device\n", node);
    abort();
  }
  return view;
}

// The result refers to the slot in the state itself, so storing through it switches the fault.
// spec is set only once the name has been accepted.
std::atomic<int32_t>& slot_or_die(State& st, const char* node, const char* name, const FaultSpec** spec) {
  FaultView view = view_or_die(st, node);
  const int i = find_fault(view, name);
  if (i < 0 || view.spec[i]->arg == FaultArg::custom) {
    fprintf(stderr, "testkit: %s has no fault '%s' in its table\n", node, name);
    abort();
  }
  *spec = view.spec[i];
  return *view.slot[i];
}

}  // namespace

void set_fault(State& st, const char* node, const char* name, int32_t n) {
  const FaultSpec* spec = nullptr;
  std::atomic<int32_t>& slot = slot_or_die(st, node, name, &spec);
  // A count of 0 is a real setting, so only a negative n means off: 7 stores 8, 0 stores 1, -1
  // stores 0.
  const bool on = spec->arg == FaultArg::count ? n >= 0 : n != 0;
  if (spec->arg == FaultArg::count && n > spec->max) {
    fprintf(stderr, "testkit: %s %s takes at most %d\n", node, name, spec->max);
    abort();
  }
  slot.store(on ? fault_slot_value(*spec, n) : 0);
}

void set_fault(SimDevice& dev, const char* node, const char* name, int32_t n) {
  set_fault(dev.state(), node, name, n);
}

void clear_faults(State& st, const char* node) {
  FaultView view = view_or_die(st, node);
  for (size_t i = 0; i < view.count; ++i) view.slot[i]->store(0);
}

void clear_faults(SimDevice& dev, const char* node) { clear_faults(dev.state(), node); }

int32_t fault_slot(State& st, const char* node, const char* name) {
  const FaultSpec* spec = nullptr;
  return slot_or_die(st, node, name, &spec).load();
}

bool preload_active() { return dlsym(RTLD_DEFAULT, "devsim_preload_active") != nullptr; }

std::string tool_path() { return env_or_die("DEVSIM_TOOL"); }
std::string preload_path() { return env_or_die("DEVSIM_PRELOAD"); }

ToolRun run_tool(const std::string& args) {
  const char* emu = getenv("FIELDKIT_EMULATOR");
  // Appended piece by piece: GCC 12 at -O3 reads "literal" + std::string
  // as an overlapping copy (a false -Wrestrict).
  std::string cmd;
  if (emu && *emu) cmd.append("'").append(emu).append("' ");
  // The paths are quoted but args is not, so the shell splits it into words.
  cmd.append("'").append(tool_path()).append("' ").append(args).append(" 2>&1");
  Program p({"/bin/sh", "-c", cmd});
  if (!p.started()) return {-1, {}};
  Program::Result r = p.finish(std::chrono::minutes(10));
  return {r.status, std::move(r.out)};
}

SimDevice::SimDevice() {
  if (!preload_active()) {
    fprintf(stderr, "testkit: the devsim preload library is not loaded; run the test through ctest\n");
    abort();
  }
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/devsim-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) die("mkdtemp");
  dir_ = buf.data();
  state_ = map_state(dir_.c_str(), true);
  if (!state_) die("map_state");
  setenv("DEVSIM_DIR", dir_.c_str(), 1);
  // As devsim run: the flashvars tool's backups stay with the device.
  setenv("FLASHVARS_BACKUP_DIR", (dir_ + "/flashvars-backups").c_str(), 1);
}

SimDevice::~SimDevice() {
  unmap_state(state_);
  remove_state(dir_.c_str());
  // FTW_DEPTH visits a directory after its contents, since remove fails on one that is not empty;
  // FTW_PHYS keeps the walk from following symbolic links out of the tree.
  nftw(
      dir_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::vector<EventRecord> SimDevice::events(EventKind kind) const {
  std::vector<EventRecord> out;
  for_each_event(state_->events, 0, [&](const Event& e) {
    auto k = static_cast<EventKind>(e.kind);
    if (kind == EventKind::none || k == kind)
      out.push_back({e.seq.load() - 1, e.mono_ns, k, e.unit, e.a, e.b, e.c});
  });
  return out;
}

}  // namespace devsim::testkit
