// Every node kind's faults in one list: to give a node kind a table, add its
// line to kKinds. Built into the preload too, so no C++ runtime.
#include <cerrno>
#include <cstring>

#include "state.h"

namespace devsim {
namespace {

// A node kind and where its slots live in the state.
struct KindEntry {
  FaultKind kind;
  int unit;  // the unit of a node that is not numbered
  bool (*exists)(State& st, int unit);
  NodeFaults* (*node)(State& st, int unit);
  std::atomic<int32_t>* (*own)(State& st, int unit);  // the kind's own slots; null with no table
};

using Slots = std::atomic<int32_t>*;

constexpr KindEntry kKinds[] = {
    {{"ttyM", "ttyM<N>", true, kSerialFaults, fault_count(kSerialFaults)}, 0,
     [](State& st, int u) { return st.serial.port[u].present.load(std::memory_order_acquire) != 0; },
     [](State& st, int u) { return &st.serial.port[u].faults; },
     [](State& st, int u) -> Slots { return st.serial.port[u].fault_slots.slot; }},
    // The lcm's per-command faults are parsed by its module.
    {{"lcm", "lcm", false, nullptr, 0}, 0, [](State&, int) { return true; },
     [](State& st, int) { return &st.lcm.faults; }, nullptr},
    {{"mtd5", "mtd5", false, kMtdFaults, fault_count(kMtdFaults)}, 5, [](State&, int) { return true; },
     [](State& st, int) { return &st.mtd.faults; }, [](State& st, int) -> Slots { return st.mtd.mtd_faults.slot; }},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

constexpr bool tables_fit() {
  for (const KindEntry& k : kKinds)
    if (fault_count(kNodeFaults) + k.kind.count > kMaxNodeFaults) return false;
  return true;
}
static_assert(tables_fit(), "raise kMaxNodeFaults");

// "3" as a port number: decimal, no sign, no leading zero; -1 if not, or
// kMaxPorts if it is a number at or past the last port.
int parse_unit(const char* text) {
  if (!*text || (text[0] == '0' && text[1])) return -1;
  int n = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return -1;
    if (n < kMaxPorts) n = n * 10 + (*c - '0');
  }
  return n < kMaxPorts ? n : kMaxPorts;
}

}  // namespace

size_t fault_kind_count() { return kKindCount; }
const FaultKind& fault_kind(size_t i) { return kKinds[i].kind; }

int fault_view(State& st, const char* text, FaultView* view) {
  if (!text) return ENOENT;
  if (!strncmp(text, "/dev/", 5)) text += 5;
  for (const KindEntry& k : kKinds) {
    const size_t len = strlen(k.kind.name);
    int unit = k.unit;
    if (k.kind.numbered) {
      if (strncmp(text, k.kind.name, len) != 0) continue;
      unit = parse_unit(text + len);
      if (unit < 0) return ENOENT;
      if (unit >= kMaxPorts) return ENODEV;
    } else {
      if (strcmp(text, k.kind.name) != 0) continue;
    }
    if (!k.exists(st, unit)) return ENODEV;
    const size_t n = strlen(text);
    if (n >= sizeof view->node) return ENOENT;
    memcpy(view->node, text, n + 1);
    view->kind = &k.kind;
    view->unit = unit;
    view->count = 0;
    NodeFaults* common = k.node(st, unit);
    for (size_t i = 0; i < fault_count(kNodeFaults); ++i) {
      view->spec[view->count] = &kNodeFaults[i];
      view->slot[view->count++] = &common->slot[i];
    }
    std::atomic<int32_t>* own = k.own ? k.own(st, unit) : nullptr;
    for (size_t i = 0; own && i < k.kind.count; ++i) {
      view->spec[view->count] = &k.kind.table[i];
      view->slot[view->count++] = &own[i];
    }
    return 0;
  }
  return ENOENT;
}

int find_fault(const FaultView& view, const char* name) {
  for (size_t i = 0; i < view.count; ++i)
    if (!strcmp(view.spec[i]->name, name)) return static_cast<int>(i);
  return -1;
}

}  // namespace devsim
