// "devsim fault", the fault lines of "devsim status" and of "devsim help",
// all read from the node kinds' fault tables (core/faults.cpp).
#include <cerrno>
#include <cstring>
#include <string>

#include "command.h"

namespace devsim::tool {
namespace {

// The module that parses a node kind's custom faults and clears what they set.
const Module* module_of(const FaultKind& kind) {
  // Only kinds with a module listed here can have custom faults; for any other kind, call_custom
  // answers -1.
  if (!strcmp(kind.name, "ttyM")) return &serial_module;
  if (!strcmp(kind.name, "lcm")) return &lcm_module;
  if (!strcmp(kind.name, "mtd5")) return &mtd_module;
  return nullptr;
}

FaultView need_view(Context& ctx, const char* node) {
  if (!node) usage_error("fault needs a node: ttyM<N>, lcm or mtd5");
  FaultView view;
  int e = fault_view(ctx.need_state(), node, &view);
  // ENODEV is kept apart from the other errors: the name is a proper one but this device lacks the
  // node, so it is no usage error.
  if (e == ENODEV) fail("%s is not a node of this device", node);
  if (e) usage_error("unknown node '%s': use ttyM<N>, lcm or mtd5", node);
  return view;
}

// Returns what the slot is to hold, where 0 means off. A count of 0 must differ from off, so the
// stored number is one higher than the count, and fault_summary takes the 1 away again.
int32_t parse_slot(const FaultSpec& spec, const char* arg) {
  if (spec.arg == FaultArg::count) {
    if (arg && !strcmp(arg, "off")) return 0;
    return fault_slot_value(spec, static_cast<int32_t>(parse_long(arg, 0, spec.max, spec.name)));
  }
  return parse_switch(arg, spec.name) ? spec.on_value : 0;
}

// -1 means that nobody knows the fault: the kind has no module, the module has no fault hook, or
// the hook did not recognise the name.
int call_custom(Context& ctx, const FaultView& view, int argc, char** argv) {
  const Module* m = module_of(*view.kind);
  return m && m->fault ? m->fault(ctx, view.unit, argc, argv) : -1;
}

}  // namespace

int fault_command(Context& ctx, int argc, char** argv) {
  FaultView view = need_view(ctx, argc > 1 ? argv[1] : nullptr);
  if (argc < 3) usage_error("fault %s needs a fault name, or clear", argv[1]);
  const char* name = argv[2];
  if (!strcmp(name, "clear") && argc == 3) {
    for (size_t i = 0; i < view.count; ++i) view.slot[i]->store(0);
    // The slots cover only the table's faults; what a custom fault set is cleared by the module,
    // which is sent the one word "clear". Its result is ignored, because -1 from a kind without a
    // hook is no error here.
    char clear[] = "clear";
    char* args[] = {clear, nullptr};
    call_custom(ctx, view, 1, args);
    return 0;
  }
  // Negative when the tables lack the name. Such names, and entries marked custom, go on to the
  // module.
  const int i = find_fault(view, name);
  if (i >= 0 && view.spec[i]->arg != FaultArg::custom) {
    const FaultSpec& spec = *view.spec[i];
    if (argc != 4) usage_error("usage: devsim fault %s %s %s", argv[1], spec.name, spec.usage);
    view.slot[i]->store(parse_slot(spec, argv[3]));
    return 0;
  }
  // Drops "fault" and the node, so the hook sees the fault's name as argv[0]: "fault lcm cmd 15
  // fail" arrives as the three words "cmd 15 fail".
  const int rc = call_custom(ctx, view, argc - 2, argv + 2);
  if (rc >= 0) return rc;
  usage_error("unknown fault '%s' for %s", name, argv[1]);
}

std::string fault_summary(const FaultView& view) {
  std::string out;
  for (size_t i = 0; i < view.count; ++i) {
    const FaultSpec& spec = *view.spec[i];
    const int32_t v = view.slot[i]->load();
    // Zero is off, so a node without active faults gives an empty string, for which
    // print_fault_status prints no line.
    if (!v) continue;
    if (!out.empty()) out += ", ";
    out += spec.name;
    if (spec.arg == FaultArg::count) out.append(" ").append(std::to_string(v - 1));
  }
  return out;
}

void print_fault_status(Context& ctx, FILE* out) {
  State& st = ctx.need_state();
  for (size_t k = 0; k < fault_kind_count(); ++k) {
    const FaultKind& kind = fault_kind(k);
    // A numbered kind is tried at every possible port number; fault_view refuses those this device
    // does not have, and they are skipped.
    const int units = kind.numbered ? kMaxPorts : 1;
    for (int u = 0; u < units; ++u) {
      const std::string node = kind.numbered ? kind.name + std::to_string(u) : kind.name;
      FaultView view;
      if (fault_view(st, node.c_str(), &view) != 0) continue;
      const std::string on = fault_summary(view);
      if (!on.empty()) fprintf(out, "%s faults: %s\n", node.c_str(), on.c_str());
    }
  }
}

void print_fault_help(FILE* out) {
  fputs("\nFaults, switched with \"devsim fault NODE NAME ARG\" (NODE is ttyM<N>, lcm or mtd5):\n", out);
  auto line = [out](const char* node, const FaultSpec& spec) {
    print_help_line(out, std::string(node) + " " + spec.name + " " + spec.usage, spec.help);
  };
  // Faults common to the nodes are listed once under NODE, ahead of those that belong to one kind.
  for (const FaultSpec& spec : kNodeFaults) line("NODE", spec);
  for (size_t k = 0; k < fault_kind_count(); ++k) {
    const FaultKind& kind = fault_kind(k);
    for (size_t i = 0; i < kind.count; ++i) line(kind.shown, kind.table[i]);
  }
  print_help_line(out, "NODE clear", "switch every fault of the node off");
}

}  // namespace devsim::tool
