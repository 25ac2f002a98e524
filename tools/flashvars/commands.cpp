// The flashvars tool: reads and changes the bootloader's configuration from
// a shell, on the device's partition or on an image file. Its commands, and
// the table that the command line and the help are made from.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tool.h"

namespace fvtool {
namespace {

// The change functions hand a refusal back instead of ending the program, so that apply can add a
// line number to it; the commands that need no such addition end here with its own status. The
// text goes through "%s" because it can quote a name or value that holds a '%'.
[[noreturn]] void refused(const Refusal& why) { fail(why.status, "%s", why.text); }

// argc counts the command word too: list wants 1, and add with its NAME, TYPE and VALUE wants 4.
// Options are not counted.
void need_args(int argc, int want, const char* usage) {
  if (argc != want) usage_error("usage: flashvars %s", usage);
}

// Ends the program for an unknown name, so a caller gets a type of 0 or more. That type may still
// be one without a value, which the caller has to test with type_name.
int object_type(const char* name) {
  const int type = config_type(name);
  if (type < 0) fail(kExitFailed, "no such object: %s", esc(name));
  return type;
}

int cmd_list(int argc, char**) {
  need_args(argc, 1, "list");
  open_target(false, false);
  need_valid();
  char name[kNameBuf], key[kNameBuf], value[kValueBuf + 32];
  for (int i = 0; config_name(i, name, sizeof name) == 0; ++i) {
    const int type = config_type(name);
    const char* tn = type_name(type);
    int sense = 0;
    print_escaped(stdout, name);
    // A type without a name is shown by its number, so list goes on past an object that get and
    // export refuse.
    if (tn) printf(" (%s", tn);
    else printf(" (type %d", type);
    // An empty key means that the object follows no bool. Sense 0 is the inverted key: an object
    // added with --enable !safe is listed as "(int, if !safe)".
    if (config_enable(name, key, sizeof key, &sense) == 0 && *key) {
      printf(", if %s", sense ? "" : "!");
      print_escaped(stdout, key);
    }
    putchar(')');
    if (format_value(name, type, value, sizeof value)) {
      fputs(" = ", stdout);
      print_escaped(stdout, value);
    }
    putchar('\n');
  }
  return kExitOk;
}

int cmd_get(int argc, char** argv) {
  if (argc < 2) usage_error("usage: flashvars get NAME...");
  open_target(false, false);
  need_valid();
  // All or nothing: a script reads one line per name or none.
  for (int i = 1; i < argc; ++i) {
    const int type = object_type(argv[i]);
    if (!type_name(type)) fail(kExitFailed, "%s has type %d, which holds no value", esc(argv[i]), type);
  }
  char value[kValueBuf + 32];
  for (int i = 1; i < argc; ++i) {
    // The result needs no test here, as the loop above has ended the program for a name that is
    // unknown or whose type holds no value.
    format_value(argv[i], config_type(argv[i]), value, sizeof value);
    printf("%s\n", value);
  }
  return kExitOk;
}

// set NAME VALUE|- (one object), or set NAME=VALUE... (several in one write).
int cmd_set(int argc, char** argv) {
  // Two operands fit both forms, so the '=' in the first one decides: "set a 1" sets one object,
  // "set a=1 b=2" goes on to the loop below. In the first form VALUE may itself contain '='.
  if (argc == 3 && !strchr(argv[1], '=')) {
    // Standard input is read before open_target, so the target is not held open while the value is
    // awaited.
    const char* text = same(argv[2], "-") ? read_stdin_value(argv[1]) : argv[2];
    open_target(true, false);
    need_changeable();
    Refusal why;
    // The change is made in memory only. A refusal ends the program before store_target, which
    // leaves the target as it was; the other changing commands rely on the same order.
    if (!change_set(argv[1], text, &why)) refused(why);
    store_target();
    return kExitOk;
  }
  if (argc < 2) usage_error("usage: flashvars set NAME VALUE|- or set NAME=VALUE...");
  // Every pair is checked for its form before the target is opened. A leading '=' would mean an
  // empty name.
  for (int i = 1; i < argc; ++i)
    if (!strchr(argv[i], '=') || argv[i][0] == '=')
      usage_error("'%s' is no NAME=VALUE (usage: flashvars set NAME=VALUE...)", esc(argv[i]));
  open_target(true, false);
  need_changeable();
  for (int i = 1; i < argc; ++i) {
    // Cuts the argument in place at its first '=', so later ones belong to the value: "a=b=c" sets
    // a to "b=c". Pairs are applied in order, so the last one wins where a name is repeated.
    char* eq = strchr(argv[i], '=');
    *eq = '\0';
    Refusal why;
    // Earlier pairs may have changed the image in memory by now, but nothing has been stored.
    if (!change_set(argv[i], eq + 1, &why)) fail(kExitUsage, "%s; nothing changed", why.text);
  }
  store_target();
  return kExitOk;
}

int cmd_add(int argc, char** argv) {
  need_args(argc, 4, "add NAME TYPE VALUE|- [--enable [!]KEY]");
  const char* text = same(argv[3], "-") ? read_stdin_value(argv[1]) : argv[3];
  open_target(true, false);
  need_changeable();
  Refusal why;
  // The true has the enable key checked at once: it must already name a bool object, so an object
  // cannot be its own key. Apply passes false instead and checks the keys after its last line.
  if (!change_add(argv[1], argv[2], text, g_opt.enable, true, &why)) refused(why);
  store_target();
  return kExitOk;
}

int cmd_remove(int argc, char** argv) {
  need_args(argc, 2, "remove NAME");
  open_target(true, false);
  need_changeable();
  Refusal why;
  // Removing a bool that other objects name as their enable key is allowed: it brings a warning
  // for each of them, and they keep the key.
  if (!change_remove(argv[1], &why)) refused(why);
  store_target();
  return kExitOk;
}

int cmd_dump(int argc, char**) {
  need_args(argc, 1, "dump");
  open_target(false, false);
  need_loaded();
  config_dumpall();
  return kExitOk;
}

int cmd_check(int argc, char**) {
  need_args(argc, 1, "check");
  open_target(false, false);
  // The verdict is the command's exit status, so validity is not demanded beforehand as list and
  // get do.
  return print_check();
}

int cmd_new(int argc, char**) {
  need_args(argc, 1, "new [--order be|le]");
  // Checked before the target is opened. A bad order is the one thing change_new refuses, so its
  // result can be ignored below; without --order it takes be.
  if (g_opt.order && !same(g_opt.order, "be") && !same(g_opt.order, "le"))
    usage_error("--order takes be or le, not '%s'", esc(g_opt.order));
  open_target(true, true);
  Refusal why;
  // The old contents are discarded, so they need not be a valid configuration as need_changeable
  // would ask; new asks only for the safe copy.
  need_safe_copy();
  change_new(g_opt.order, &why);
  store_target();
  return kExitOk;
}

int cmd_backup(int argc, char** argv) {
  need_args(argc, 2, "backup FILE");
  char path[kPathMax];
  check_file_path(argv[1], path, sizeof path, "backup");
  open_target(false, false);
  need_valid();
  save_loaded_to(path);
  return kExitOk;
}

int cmd_restore(int argc, char** argv) {
  if (argc > 2) usage_error("usage: flashvars restore [FILE]");
  char path[kPathMax];
  // Without FILE the backup whose name sorts last is taken, which is the one with the highest
  // running number.
  if (argc == 2) snprintf(path, sizeof path, "%s", argv[1]);
  else if (!latest_backup(path, sizeof path)) fail(kExitFailed, "no backups in %s", backup_dir());
  open_target(true, true);
  need_safe_copy();
  bool was_big = false;
  // Has to come before load_image_file, after which config_big_endian tells the byte order of the
  // restored image and no longer that of the replaced one.
  const bool was_valid = loaded_valid(&was_big);
  // The restored image replaces the loaded one in memory; the loaded one's
  // copy is kept for the backup.
  load_image_file(path);
  // The orders are compared only if the replaced image was valid, since otherwise it has no order
  // to go by. With a big-endian image loaded and a little-endian file, true differs from false and
  // the restore is refused unless --force is given.
  if (was_valid && was_big != (config_big_endian() != 0) && !g_opt.force)
    fail(kExitFailed, "%s is %s, the image it would replace %s; nothing restored (--force restores it anyway)",
         path, was_big ? "little-endian" : "big-endian", was_big ? "big-endian" : "little-endian");
  store_target();
  printf("restored %s\n", path);
  return kExitOk;
}

// Whether the image in memory is valid for a change that is not new.
bool valid_for_change(Refusal* why) { return image_valid(why); }

// Before apply's first change that is not new: the image as loaded must be
// one to change (or the program ends, saying why).
bool changeable(Refusal*) {
  // Ends the program itself if the image cannot be changed, so the Refusal is left unused and a
  // return means yes.
  need_changeable();
  return true;
}

int cmd_apply(int argc, char** argv) {
  if (argc > 2) usage_error("usage: flashvars apply [FILE|-]");
  const bool from_stdin = argc == 1 || same(argv[1], "-");
  // Opened before the target, so a wrong file name ends the run early. The "e" closes the file in
  // any program started from here.
  FILE* in = from_stdin ? stdin : fopen(argv[1], "re");
  if (!in) fail(kExitIo, "cannot open %s: %s", argv[1], strerror(errno));
  open_target(true, true);
  Refusal why;
  long line = 0;
  // All lines work on the image in memory, and the first refusal stops the script. The line
  // reported can be an earlier add, when the check at the end finds that its enable key names no
  // bool.
  if (!apply_script(in, changeable, &why, &line)) {
    // A read error is no fault of a line, so it is reported without a line number and keeps its
    // I/O status.
    if (why.status == kExitIo) refused(why);
    fail(kExitUsage, "%s, line %ld: %s; nothing changed", from_stdin ? "stdin" : argv[1], line, why.text);
  }
  // A script that starts with new never calls changeable, so the safe copy is asked for here,
  // whatever the script did.
  need_safe_copy();
  store_target();
  return kExitOk;
}

// The script goes out only once it is known to rebuild the image: it is
// replayed in memory and the bytes compared.
int cmd_export(int argc, char**) {
  need_args(argc, 1, "export");
  open_target(false, false);
  need_valid();
  static unsigned char before[CONFIG_SIZE], after[CONFIG_SIZE];
  config_save_image(before, sizeof before);
  char* script = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&script, &len);
  if (!out) fail(kExitIo, "cannot make the script: %s", strerror(errno));
  Refusal why;
  const bool made = export_script(out, &why);
  // Closing the stream completes script and len; they must not be used before this.
  fclose(out);
  if (!made) refused(why);
  FILE* replay = fmemopen(script, len, "r");
  long line = 0;
  // A script that adds a missing key's bool and removes it again would warn about every object
  // that names it, though nothing is lost in a replay.
  set_warnings(false);
  // The script's first line is new, so the replay starts from an empty image and overwrites the
  // loaded one.
  const bool replayed = replay && apply_script(replay, valid_for_change, &why, &line);
  set_warnings(true);
  const bool same_bytes =
      replayed && config_save_image(after, sizeof after) == 0 && memcmp(before, after, CONFIG_SIZE) == 0;
  if (replay) fclose(replay);
  // Puts the loaded image back in memory in place of the replayed one.
  config_load_image(before, sizeof before);
  fwrite(script, 1, len, stdout);
  free(script);
  if (!replayed) fail(kExitFailed, "the script does not replay: line %ld: %s", line, why.text);
  if (!same_bytes)
    fail(kExitFailed, "the script rebuilds the objects but not every byte of the image (bytes outside them differ)");
  return kExitOk;
}

// Each row holds the command word, its operands, its help text and its function; the row of nulls
// ends the table. Options such as --order are described in the help text, not among the operands.
constexpr Command kCommands[] = {
    {"list", "", "every object as: name (type[, if [!]KEY]) = value", cmd_list},
    {"get", "NAME...", "the bare values, one per line", cmd_get},
    {"set", "NAME=VALUE...", "change objects, parsed by their types, in one write;\nset NAME VALUE|- takes one value ('-': from stdin)", cmd_set},
    {"add", "NAME TYPE VALUE|-", "add an object (--enable [!]KEY: the bool that enables it);\nTYPE is bool, int, string, script, ip, esa, netport or 1-7", cmd_add},
    {"remove", "NAME", "remove an object", cmd_remove},
    {"apply", "[FILE|-]", "make the changes of a script in one write: lines of set NAME VALUE,\nadd NAME TYPE VALUE [--enable [!]KEY], remove NAME, new [--order be|le]", cmd_apply},
    {"export", "", "the configuration as an apply script that rebuilds it", cmd_export},
    {"dump", "", "the library's dump of every record", cmd_dump},
    {"check", "", "say whether the image is a valid configuration", cmd_check},
    {"new", "", "make an empty configuration (--order be|le, default be)", cmd_new},
    {"backup", "FILE", "save the (valid) image to FILE", cmd_backup},
    {"restore", "[FILE]", "write a checked image from FILE (default: the latest backup)", cmd_restore},
    {nullptr, nullptr, nullptr, nullptr},
};

// Numbering from 256 keeps the ids clear of every single-character value.
enum OptionId : int { kImage = 256, kBackupDir, kNoBackup, kKeep, kWait, kForce, kOrder, kEnable };

// A null in the third place marks an option that takes no value; on_option ignores arg for those.
constexpr Option kOptions[] = {
    {"image", kImage, "FILE", "work on an image file instead of " CONFIG_DEVICE},
    {"backup-dir", kBackupDir, "DIR", "where the partition's image is saved before each change\n($FLASHVARS_BACKUP_DIR, else /var/lib/flashvars)"},
    {"no-backup", kNoBackup, nullptr, "change the partition without saving it first"},
    {"keep", kKeep, "N", "keep the newest N backups (default 20)"},
    {"wait", kWait, "SECONDS", "wait this long for another flashvars to finish (default 10)"},
    {"force", kForce, nullptr, "change what cannot be backed up; restore another byte order"},
    {"order", kOrder, "be|le", "the byte order of new"},
    {"enable", kEnable, "[!]KEY", "the bool object that enables what add adds"},
    {nullptr, 0, nullptr, nullptr},
};

constexpr Tool kTool = {
    "[OPTIONS] COMMAND [ARGS]",
    "Reads and changes the bootloader configuration on " CONFIG_DEVICE " or in an image file.\n",
    kOptions,
    kCommands,
    "Values: bool true|false (any case, also on/off, 1/0), int -2147483648 to\n"
    "4294967295 (or 0x hex), ip a.b.c.d, esa aa:bb:cc:dd:ee:ff, netport a.b.c.d:PORT,\n"
    "strings as text. Exit status: 0 done, 1 no such object or an invalid image,\n"
    "2 usage error, 3 I/O failure (or no safe copy).\n",
    false,
};

// Only stores what was given. Whether an option suits the command is checked in main, once the
// whole command line has been read.
void on_option(int id, const char* arg) {
  // With empty values refused, a null pointer in g_opt can mean only that the option was not
  // given; backup_dir tests for just that.
  if (arg && !*arg) usage_error("an option needs a value, not ''");
  switch (id) {
    case kImage: g_opt.image = arg; break;
    case kBackupDir: g_opt.backup_dir = arg; break;
    case kNoBackup: g_opt.no_backup = true; break;
    case kForce: g_opt.force = true; break;
    case kOrder: g_opt.order = arg; break;
    case kEnable: g_opt.enable = arg; break;
    case kKeep:
      // The least is 1, since prune_backups with 0 would delete every backup. With five files and
      // --keep 2 it deletes the three oldest.
      if (!parse_decimal(arg, 1, 100000, &g_opt.keep)) usage_error("--keep takes a count from 1, not '%s'", esc(arg));
      break;
    case kWait:
      if (!parse_decimal(arg, 0, 86400, &g_opt.wait)) usage_error("--wait takes seconds from 0, not '%s'", esc(arg));
      break;
    default: break;
  }
}

}  // namespace
}  // namespace fvtool

int main(int argc, char** argv) {
  using namespace fvtool;
  set_program_name("flashvars");
  const int n = parse_command_line(kTool, argc, argv, on_option);
  // After parsing, argv[0] is the command word and not the program's name; it may be looked at
  // only if n is above 0.
  if (n > 0 && g_opt.order && !same(argv[0], "new")) usage_error("--order goes with new only");
  if (n > 0 && g_opt.enable && !same(argv[0], "add")) usage_error("--enable goes with add only");
  if (g_opt.image) check_file_path(g_opt.image, g_opt.image_path, sizeof g_opt.image_path, "--image");
  return run_command(kTool, n, argv);
}
