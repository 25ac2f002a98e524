// devsim commands for the simulated lcm driver.
#include <cerrno>
#include <climits>
#include <cstring>

#include "command.h"

namespace devsim::tool {
namespace {

struct ErrnoName {
  const char* name;
  int value;
};

constexpr ErrnoName kErrnoNames[] = {
    {"EIO", EIO},     {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"EBUSY", EBUSY},   {"EFAULT", EFAULT},
    {"ENODEV", ENODEV}, {"ENXIO", ENXIO}, {"EPERM", EPERM},   {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
};

const char* errno_name(int e) {
  for (const auto& n : kErrnoNames)
    if (n.value == e) return n.name;
  return nullptr;
}

int parse_errno(const char* text) {
  for (const auto& n : kErrnoNames)
    if (text && !strcmp(text, n.name)) return n.value;
  return static_cast<int>(parse_long(text, 1, 4095, "the errno (a number or EIO, EINVAL, ENOTTY, ...)"));
}

int parse_point(const char* text) {
  return static_cast<int>(parse_long(text, 0, kLcmPoints - 1, "the point number"));
}

int parse_command(const char* text) {
  static constexpr const char* kNames[kLcmCommands] = {"set-dout", "get-dout", "get-din"};
  for (int i = 0; i < kLcmCommands; ++i)
    if (text && !strcmp(text, kNames[i])) return i;
  long n = parse_long(text, static_cast<long>(kLcmSetDout), static_cast<long>(kLcmGetDin),
                      "the lcm command (15 set-dout, 16 get-dout, 17 get-din)");
  return lcm_command_index(static_cast<unsigned long>(n));
}

void print_points(FILE* out, const char* label, const std::atomic<int32_t>* values) {
  fprintf(out, "  %s", label);
  for (int p = 0; p < kLcmPoints; ++p) fprintf(out, " %d", values[p].load());
  fputc('\n', out);
}

// devsim di [N [VALUE]]
int di_command(Context& ctx, int argc, char** argv) {
  if (argc > 3) usage_error("usage: devsim di [N [VALUE]]");
  int point = argc > 1 ? parse_point(argv[1]) : -1;
  int32_t value = argc > 2 ? static_cast<int32_t>(parse_long(argv[2], INT32_MIN, INT32_MAX, "the DI value")) : 0;
  State& st = ctx.need_state();
  if (argc == 1) {
    for (int p = 0; p < kLcmPoints; ++p) printf("DI%d %d\n", p, st.lcm.din[p].load());
  } else if (argc == 2) {
    printf("%d\n", st.lcm.din[point].load());
  } else {
    st.lcm.din[point].store(value);
  }
  return 0;
}

// devsim do [N]
int do_command(Context& ctx, int argc, char** argv) {
  if (argc > 2) usage_error("usage: devsim do [N]");
  int point = argc > 1 ? parse_point(argv[1]) : -1;
  State& st = ctx.need_state();
  if (point < 0) {
    for (int p = 0; p < kLcmPoints; ++p) printf("DO%d %d\n", p, st.lcm.dout[p].load());
  } else {
    printf("%d\n", st.lcm.dout[point].load());
  }
  return 0;
}

// "fault" itself is a core command, which hands "fault lcm ..." to
// lcm_fault below; this entry only puts the lcm faults in the help text.
int fault_help_only(Context&, int, char**) { usage_error("use: devsim fault lcm ..."); }

const Command kCommands[] = {
    {"di", "[N [VALUE]]", "show the DIs, or one; or set DI N (0-7) to VALUE (any int32)", di_command},
    {"do", "[N]", "show the DOs as the program set them, or one", do_command},
    {"fault", "lcm cmd C [point N] WHAT",
     "lcm command C (15, 16, 17) on one or all points: WHAT is fail [ERRNO], return N (> 0) or off",
     fault_help_only},
    {nullptr, nullptr, nullptr, nullptr},
};

void lcm_status(Context& ctx, FILE* out) {
  State& st = ctx.need_state();
  LcmState& lcm = st.lcm;
  fprintf(out, "lcm: /dev/lcm, %llu opens, %llu commands%s%s\n",
          static_cast<unsigned long long>(lcm.opens.load()), static_cast<unsigned long long>(lcm.commands.load()),
          lcm.faults.on(kNodeMissing) ? ", missing" : "", lcm.faults.on(kNodeReadonly) ? ", read-only" : "");
  print_points(out, "DI", lcm.din);
  print_points(out, "DO", lcm.dout);
  for (int c = 0; c < kLcmCommands; ++c) {
    for (int p = 0; p < kLcmPoints; ++p) {
      int32_t f = lcm.fault[c][p].load();
      if (f == 0) continue;
      fprintf(out, "  fault: cmd %lu point %d ", lcm_command_number(c), p);
      if (f > 0) {
        fprintf(out, "return %d\n", f);
      } else if (const char* name = errno_name(-f)) {
        fprintf(out, "fail %s\n", name);
      } else {
        fprintf(out, "fail %d\n", -f);
      }
    }
  }
}

// devsim fault lcm cmd C [point P] fail [ERRNO] | return N | off
// devsim fault lcm clear
int lcm_fault(Context& ctx, int, int argc, char** argv) {
  constexpr const char* kUsage = "usage: devsim fault lcm cmd 15|16|17 [point N] fail [ERRNO]|return N|off";
  if (!strcmp(argv[0], "clear") && argc == 1) {
    for (auto& cmd : ctx.need_state().lcm.fault)
      for (auto& f : cmd) f.store(0);
    return 0;
  }
  if (strcmp(argv[0], "cmd") != 0) return -1;
  if (argc < 3) usage_error("%s", kUsage);
  int cmd = parse_command(argv[1]);
  int i = 2;
  int first = 0, last = kLcmPoints - 1;
  if (!strcmp(argv[i], "point")) {
    if (argc < 5) usage_error("%s", kUsage);
    first = last = parse_point(argv[i + 1]);
    i += 2;
  }
  int32_t value = 0;
  const char* what = argv[i];
  if (!strcmp(what, "fail") && argc - i <= 2) {
    value = -(argc - i == 2 ? parse_errno(argv[i + 1]) : EIO);
  } else if (!strcmp(what, "return") && argc - i == 2) {
    value = static_cast<int32_t>(parse_long(argv[i + 1], 1, INT32_MAX, "the returned number"));
  } else if (!strcmp(what, "off") && argc - i == 1) {
    value = 0;
  } else {
    usage_error("%s", kUsage);
  }
  State& st = ctx.need_state();
  for (int p = first; p <= last; ++p) st.lcm.fault[cmd][p].store(value);
  return 0;
}

}  // namespace

const Module lcm_module = {
    .name = "lcm",
    .commands = kCommands,
    .up = nullptr,
    .down = nullptr,
    .status = lcm_status,
    .fault = lcm_fault,
};

}  // namespace devsim::tool
