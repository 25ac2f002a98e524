// The command line: getopt_long over the tool's option table, and the help
// made from the same tables as the options and commands.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"

namespace fieldkit::cli {
namespace {

// The Option and Command tables feed two paths: print_help lays them out as text, and
// parse_command_line turns the options into getopt_long's form, passes each hit to on_option and
// packs the operands at the front of argv. A tool then gives those operands to run_command, which
// looks up the first one and runs its handler. Mistakes on the command line end the process
// through usage_error, so callers see only valid results.
constexpr int kHelp = 'h';
constexpr int kVersion = 0x7fff0001;  // above any id a tool gives
constexpr int kHelpColumn = 28;
constexpr size_t kMaxOptions = 62;

constexpr Option kBuiltin[] = {
    {"help", kHelp, nullptr, "show this help"},
    {"version", kVersion, nullptr, "show the version"},
};

// Prints "  head" and the help text from the help column, continuation
// lines ("\n" in text) indented to it.
void print_entry(FILE* out, const char* head, const char* text) {
  // n counts the two leading spaces too. A head of 25 characters gives 27 and one space of
  // padding; from 26 on, the help text moves to a line of its own.
  const int n = fprintf(out, "  %s", head);
  if (n >= kHelpColumn) fprintf(out, "\n%*s", kHelpColumn, "");
  else fprintf(out, "%*s", kHelpColumn - n, "");
  for (const char* c = text; *c; ++c) {
    fputc(*c, out);
    if (*c == '\n') fprintf(out, "%*s", kHelpColumn, "");
  }
  fputc('\n', out);
}

void print_option(FILE* out, const Option& o) {
  char head[128];
  char letter[8] = "    ";  // lines up with "-h, "
  if (o.id < 128 && o.id > ' ') snprintf(letter, sizeof letter, "-%c, ", o.id);
  snprintf(head, sizeof head, "%s--%s%s%s", letter, o.name, o.arg ? " " : "", o.arg ? o.arg : "");
  print_entry(out, head, o.help);
}

// "-", a negative number and text that is no option at all are operands.
bool is_operand(const char* a) {
  // Since a dash followed by a digit counts as an operand, "-5" reaches the tool as a value and a
  // digit cannot serve as an option letter.
  if (a[0] != '-' || a[1] == '\0') return true;
  return a[1] >= '0' && a[1] <= '9';
}

}  // namespace

void print_help(const Tool& tool, FILE* out) {
  fprintf(out, "Usage: %s %s\n", program_name(), tool.synopsis);
  if (tool.about) fprintf(out, "%s", tool.about);
  if (tool.commands) {
    fputs("\nCommands:\n", out);
    for (const Command* c = tool.commands; c->name; ++c) {
      char head[160];
      snprintf(head, sizeof head, "%s%s%s", c->name, *c->args ? " " : "", c->args);
      print_entry(out, head, c->help);
    }
  }
  fputs("\nOptions:\n", out);
  for (const Option* o = tool.options; o && o->name; ++o) print_option(out, *o);
  for (const Option& o : kBuiltin) print_option(out, o);
  if (tool.footer) fprintf(out, "\n%s", tool.footer);
}

int parse_command_line(const Tool& tool, int argc, char** argv, void (*on_option)(int id, const char* arg)) {
  // Room for 62 tool options, the two built-in ones and the zero entry that ends the list.
  static option longs[kMaxOptions + 3];
  // The '+' stops getopt_long from reordering argv, which the loop below does itself. The ':'
  // makes a missing argument come back as ':' instead of '?', so the two errors can be told apart.
  char shorts[2 * kMaxOptions + 8] = "+:h";
  size_t n = 0, s = strlen(shorts);
  for (const Option* o = tool.options; o && o->name && n < kMaxOptions; ++o, ++n) {
    // With a null flag pointer getopt_long returns the id itself, which is what on_option
    // receives. An id of '?' or ':' would be mistaken for an error.
    longs[n] = {o->name, o->arg ? required_argument : no_argument, nullptr, o->id};
    if (o->id < 128 && o->id > ' ') {
      shorts[s++] = static_cast<char>(o->id);
      if (o->arg) shorts[s++] = ':';
    }
  }
  for (const Option& o : kBuiltin) longs[n++] = {o.name, no_argument, nullptr, o.id};
  longs[n] = {nullptr, 0, nullptr, 0};
  shorts[s] = '\0';

  // Silences getopt_long's own messages; usage_error words them instead.
  opterr = 0;
  optind = 1;
  int count = 0;
  bool options = true;
  while (optind < argc) {
    char* a = argv[optind];
    if (!options || is_operand(a)) {
      // count never passes optind, so packing in place overwrites only arguments already handled.
      // For "tool a -v b", with -v a switch, argv begins with "a", "b" and the result is 2.
      argv[count++] = a;
      ++optind;
      if (tool.options_first) options = false;
      continue;
    }
    if (same(a, "--")) {
      ++optind;
      options = false;
      continue;
    }
    const int c = getopt_long(argc, argv, shorts, longs, nullptr);
    if (c == -1) break;  // not reached: operands are taken above
    if (c == '?' || c == ':') {
      const char* what = c == '?' ? "unknown option" : "a value is needed after";
      // A long option is cut at its '=', so "--foo=3" is reported as '--foo'. Short ones use
      // optopt, because a may hold several letters run together.
      if (a[1] == '-') usage_error("%s '%.*s'", what, static_cast<int>(strcspn(a, "=")), a);
      usage_error("%s '-%c'", what, optopt);
    }
    if (c == kHelp) {
      print_help(tool, stdout);
      exit(fflush(stdout) == 0 ? kExitOk : kExitIo);
    }
    if (c == kVersion) print_version();
    on_option(c, optarg);
  }
  return count;
}

const Command* find_command(const Command* commands, const char* name) {
  for (const Command* c = commands; c && c->name; ++c)
    if (same(c->name, name)) return c;
  return nullptr;
}

int run_command(const Tool& tool, int count, char** operands) {
  if (count == 0) usage_error("no command given");
  const Command* c = find_command(tool.commands, operands[0]);
  if (!c) usage_error("unknown command '%s'", operands[0]);
  const int rc = c->run(count, operands);
  // Buffered output may fail only when it is flushed, so this check can replace a command's
  // success with kExitIo.
  if (fflush(stdout) != 0) fail(kExitIo, "cannot write the output: %s", strerror(errno));
  return rc;
}

}  // namespace fieldkit::cli
