// devsim commands for the simulated lcm driver.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "command.h"

namespace devsim::tool {
namespace {

// Shows and sets the lcm driver's points and makes its commands fail or return chosen numbers.
// Everything works on atomics in the shared state: di reads or stores an input, do only reads
// outputs, and lcm_fault fills a table indexed by command and point, which lcm_status turns back
// into text. In that table 0 is no fault, a negative value is a negated errno and a positive one
// is the number to return. Points are 1-8 in text but 0-7 as indexes. Arguments are parsed before
// the state is asked for, so a mistyped one is reported first.
struct ErrnoName {
  const char* name;
  int value;
};

// Serves both directions, from name to number in parse_errno and back in errno_name. An errno that
// is not listed can still be given and is shown as a number.
constexpr ErrnoName kErrnoNames[] = {
    {"EIO", EIO},     {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"EBUSY", EBUSY},   {"EFAULT", EFAULT},
    {"ENODEV", ENODEV}, {"ENXIO", ENXIO}, {"EPERM", EPERM},   {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
};

// Null for an unlisted errno, which tells lcm_status to print the number instead.
const char* errno_name(int e) {
  for (const auto& n : kErrnoNames)
    if (n.value == e) return n.name;
  return nullptr;
}

int parse_errno(const char* text) {
  for (const auto& n : kErrnoNames)
    if (text && !strcmp(text, n.name)) return n.value;
  // The range starts at 1 because an errno of 0 would be stored as 0, which means no fault.
  return static_cast<int>(parse_long(text, 1, 4095, "the errno (a number or EIO, EINVAL, ENOTTY, ...)"));
}

// Points are typed as the panel and dio(1) number them: 1-8, or DI5 / DO1
// in any case. kind is "DI" or "DO", the points the command addresses.
// Returns the library's number, 0-7.
int parse_point(const char* text, const char* kind) {
  const char* digits = text ? text : "";
  if (strlen(digits) >= 2 && toupper(static_cast<unsigned char>(digits[0])) == 'D') {
    // The second letter of kind tells the two sorts apart. For kind "DO", "do3" loses its prefix
    // and ends as index 2, while "di3" is refused as the wrong sort. With any other second letter
    // the text stays whole and fails the length test below.
    const char other = kind[1] == 'I' ? 'O' : 'I';
    const char letter = static_cast<char>(toupper(static_cast<unsigned char>(digits[1])));
    if (letter == other) usage_error("'%s' is no %s: this takes %s1-%s8 or 1-8", digits, kind, kind, kind);
    if (letter == kind[1]) digits += 2;
  }
  // Also catches "DI0" and "DO0", whose prefix is gone by now.
  if (!strcmp(digits, "0"))
    usage_error("there is no %s 0: points are numbered 1-8 (%s1-%s8), as on the panel and in dio(1), "
                "no longer 0-7 (what was point 0 is now 1)",
                kind, kind, kind);
  // Exactly one digit may remain, so "12" and "05" are refused and the result always fits the
  // point arrays.
  if (strlen(digits) != 1 || digits[0] < '1' || digits[0] > '8')
    usage_error("the point must be 1-8 or %s1-%s8, not '%s'", kind, kind, text ? text : "");
  return digits[0] - '1';
}

// A DI's level: on/off, 1/0, or any other int32, which the driver hands on
// as it is (a misbehaving driver reports neither 0 nor 1).
int32_t parse_level(const char* text) {
  // Only the two words go to parse_switch; 1 and 0 pass through parse_long as ordinary numbers.
  if (text && (!strcmp(text, "on") || !strcmp(text, "off"))) return parse_switch(text, "the DI value");
  return static_cast<int32_t>(parse_long(text, INT32_MIN, INT32_MAX, "the DI value (on, off or a number)"));
}

// A point as the panel, the device's labels and the dio tool name it, with
// the library's number beside it: "DI5 (point 4)".
void print_point_name(FILE* out, const char* kind, int point) { fprintf(out, "%s%d (point %d)", kind, point + 1, point); }

// Which points a command addresses: the DOs for 15 and 16, the DIs for 17.
const char* command_points(int cmd) { return lcm_command_number(cmd) == kLcmGetDin ? "DI" : "DO"; }

// Returns an index into the fault table, not the command's number. A name gives its position in
// kNames, so that array has to keep the order lcm_command_index uses.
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
  if (argc > 3) usage_error("usage: devsim di [N [on|off|VALUE]]");
  // -1 remains only when no point was given, and the first branch below handles that case, so it
  // never indexes din.
  int point = argc > 1 ? parse_point(argv[1], "DI") : -1;
  int32_t value = argc > 2 ? parse_level(argv[2]) : 0;
  State& st = ctx.need_state();
  if (argc == 1) {
    for (int p = 0; p < kLcmPoints; ++p) {
      print_point_name(stdout, "DI", p);
      printf(" %d\n", st.lcm.din[p].load());
    }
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
  // -1 selects the full list.
  int point = argc > 1 ? parse_point(argv[1], "DO") : -1;
  State& st = ctx.need_state();
  if (point < 0) {
    for (int p = 0; p < kLcmPoints; ++p) {
      print_point_name(stdout, "DO", p);
      printf(" %d\n", st.lcm.dout[p].load());
    }
  } else {
    printf("%d\n", st.lcm.dout[point].load());
  }
  return 0;
}

// The entry with a null name ends the table.
const Command kCommands[] = {
    {"di", "[N [on|off|VALUE]]", "show the DIs, or DI N (1-8 or DI1-DI8); or set it (VALUE: any int32)",
     di_command},
    {"do", "[N]", "show the DOs as the program set them, or DO N (1-8 or DO1-DO8)", do_command},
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
      // A healthy pair of command and point gets no line, so a device without faults shows only
      // the counters and the two rows of levels.
      if (f == 0) continue;
      fprintf(out, "  fault: cmd %lu on ", lcm_command_number(c));
      print_point_name(out, command_points(c), p);
      fputs(": ", out);
      // Undoes lcm_fault's encoding: 5 prints "return 5", and a stored -EINVAL prints "fail
      // EINVAL". parse_errno stops at 4095, so negating the value cannot overflow.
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
  constexpr const char* kUsage = "usage: devsim fault lcm cmd 15|16|17 [point 1-8] fail [ERRNO]|return N|off";
  // Clears only the table of command faults. The node's other faults are slots that fault_command
  // sets to 0 before it calls this.
  if (!strcmp(argv[0], "clear") && argc == 1) {
    for (auto& cmd : ctx.need_state().lcm.fault)
      for (auto& f : cmd) f.store(0);
    return 0;
  }
  // -1 leaves it to fault_command to report the unknown fault with the node's name.
  if (strcmp(argv[0], "cmd") != 0) return -1;
  if (argc < 3) usage_error("%s", kUsage);
  // Comes before the point, because the command decides whether DI or DO is accepted there.
  int cmd = parse_command(argv[1]);
  int i = 2;
  // Without "point", the fault applies to every point of the command.
  int first = 0, last = kLcmPoints - 1;
  if (!strcmp(argv[i], "point")) {
    // "cmd C point P" takes four words and an action must follow, so five are needed for argv[i]
    // to exist after i moves on by 2.
    if (argc < 5) usage_error("%s", kUsage);
    first = last = parse_point(argv[i + 1], command_points(cmd));
    i += 2;
  }
  int32_t value = 0;
  const char* what = argv[i];
  // argc - i counts the words from the action on: 1 is a bare "fail", which means EIO, and 2 adds
  // an errno.
  if (!strcmp(what, "fail") && argc - i <= 2) {
    value = -(argc - i == 2 ? parse_errno(argv[i + 1]) : EIO);
  } else if (!strcmp(what, "return") && argc - i == 2) {
    // Starts at 1, since 0 would switch the fault off and a negative number would read as a
    // failure.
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

// There are no up and down hooks because what these commands use lies in the shared state, which
// up_command creates and take_down removes.
const Module lcm_module = {
    .name = "lcm",
    .commands = kCommands,
    .up = nullptr,
    .down = nullptr,
    .status = lcm_status,
    .fault = lcm_fault,
};

}  // namespace devsim::tool
