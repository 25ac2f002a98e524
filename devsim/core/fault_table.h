// Faults, declared once. Each kind of simulated node has one table of
// FaultSpec; its state holds one slot per entry, in the same order (0 is
// off). The preload reads the slots by index, the tool parses, shows and
// lists them from the table (devsim fault, status, help), and the testkit
// switches them by name. Adding a fault is one table entry plus its effect in
// the preload (see devsim/README.md).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace devsim {

// What follows the fault's name in "devsim fault NODE NAME ARG".
enum class FaultArg : uint8_t {
  toggle,  // on|off (1|0): the slot holds on_value while on
  count,   // N|off: the slot holds N + 1 while on, so that 0 stays off
  custom,  // parsed by the node's own module (the table entry is for help only)
};

struct FaultSpec {
  const char* name;   // as typed: "tcsetattr", "unlock", "short-read"
  FaultArg arg;
  int32_t on_value;   // toggle: the slot's value while on (an errno, or 1)
  int32_t max;        // count: the largest N
  const char* usage;  // the argument as help shows it: "on|off", "BYTES|off"
  const char* help;   // one line: what the driver then does
};

// A node's fault slots, in shared state.
template <size_t N>
struct FaultSlots {
  std::atomic<int32_t> slot[N];

  // The slot's raw value: 0 off; a toggle's on_value; a count's N + 1.
  int32_t raw(size_t i) const { return slot[i].load(std::memory_order_acquire); }
  bool on(size_t i) const { return raw(i) != 0; }
  // A count fault's N (only meaningful while on).
  int32_t count(size_t i) const { return raw(i) - 1; }
  void clear() {
    for (auto& s : slot) s.store(0, std::memory_order_release);
  }
};

// The index of name in table, or -1.
constexpr int find_fault(const FaultSpec* table, size_t n, const char* name) {
  for (size_t i = 0; i < n; ++i) {
    const char* a = table[i].name;
    const char* b = name;
    while (*a && *a == *b) ++a, ++b;
    if (!*a && !*b) return static_cast<int>(i);
  }
  return -1;
}

// The slot value for a fault switched on with argument n (n unused for a toggle).
constexpr int32_t fault_slot_value(const FaultSpec& spec, int32_t n) {
  return spec.arg == FaultArg::count ? n + 1 : spec.on_value;
}

template <size_t N>
constexpr size_t fault_count(const FaultSpec (&)[N]) {
  return N;
}

// Reached only when fault_index is given a name its table lacks; being no
// constant expression, it turns that slip into a compile error.
void no_such_fault_in_table();

// The slot index of a fault by name, at compile time: the preload reads its
// slots as slot[fault_index(kMtdFaults, "unlock")], so a name exists once.
template <size_t N>
consteval size_t fault_index(const FaultSpec (&table)[N], const char* name) {
  const int i = find_fault(table, N, name);
  if (i < 0) no_such_fault_in_table();
  return static_cast<size_t>(i);
}

}  // namespace devsim

namespace devsim {

struct State;

// The most faults one node has, its common ones (missing, readonly) included.
inline constexpr size_t kMaxNodeFaults = 24;

// One kind of node and its faults, as core/faults.cpp registers it.
struct FaultKind {
  const char* name;       // "ttyM" (numbered: ttyM0, ttyM1 ...), "lcm", "mtd5"
  const char* shown;      // as help names it: "ttyM<N>"
  bool numbered;
  const FaultSpec* table;  // the kind's own faults (the common ones not included)
  size_t count;
};

// The node kinds, for listing every fault (help) and every node (status).
size_t fault_kind_count();
const FaultKind& fault_kind(size_t i);

// Every fault of one node of a device: the common node faults first, then
// the node kind's own table, each with a pointer to its slot in the state.
struct FaultView {
  char node[16] = {};  // "ttyM3", "lcm", "mtd5"
  const FaultKind* kind = nullptr;
  int unit = 0;        // the port number; 0 for lcm, 5 for mtd5
  size_t count = 0;
  const FaultSpec* spec[kMaxNodeFaults] = {};
  std::atomic<int32_t>* slot[kMaxNodeFaults] = {};
};

// Fills *view with the faults of the node named by text ("ttyM3",
// "/dev/ttyM3", "lcm", "mtd5") in st. Returns 0, ENOENT for a name that is no
// node kind, or ENODEV for a node this device does not have (a port above
// its last, or one that is not up). Implemented in core/faults.cpp, which
// lists each node kind's table; no C++ runtime (the preload links it).
int fault_view(State& st, const char* text, FaultView* view);

// The index of name in view, or -1.
int find_fault(const FaultView& view, const char* name);

}  // namespace devsim
