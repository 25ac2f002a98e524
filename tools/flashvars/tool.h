// What the parts of the flashvars tool share: its options, the image it
// works on (the partition or an image file) and how each part is reached.
// The parts: values (types, parsing, printing, escapes), changes (edits in
// memory, apply and export), image files and backups (load, safe copy,
// store), locking, and the commands.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "cli.h"
#include "flashvars.h"

namespace fvtool {

using namespace fieldkit::cli;

inline constexpr size_t kNameBuf = CONFIG_NAME_MAX + 2;
inline constexpr size_t kValueBuf = 512;  // the largest slot
inline constexpr size_t kPathMax = 4096;

struct Options {
  const char* image = nullptr;      // --image as given
  char image_path[kPathMax] = "";   // the file it names, through symbolic links
  const char* backup_dir = nullptr; // --backup-dir, else $FLASHVARS_BACKUP_DIR, else the default
  bool no_backup = false;
  bool force = false;
  long keep = 20;                   // backups kept
  long wait = 10;                   // seconds to wait for the lock
  const char* order = nullptr;      // new --order
  const char* enable = nullptr;     // add --enable
};
extern Options g_opt;

// The partition or the image file, for messages.
const char* target();

// ---- values.cpp -------------------------------------------------------------

// A value in the library's form for its type.
struct Value {
  unsigned char bytes[kValueBuf];
  uint32_t word;  // types 1 and 2, in host order
};

// The tool's name of a type (bool, int, ...), or null for one outside 1 to 7.
const char* type_name(int type);
// The type a name or number means, or -1. *checked is false for a bare 7,
// a type-7 string whose text is not checked as a netport.
int parse_type(const char* text, bool* checked);
bool is_string_type(int type);

// Parses text as a value of type; false with why set to what it wants.
bool parse_value(int type, bool checked, const char* text, Value* v, const char** why);
// Puts a parsed value into the object, by its type.
bool put_value(const char* name, int type, const Value& v);
// The object's value as text into out; false for a type without a value.
bool format_value(const char* name, int type, char* out, size_t size);

// Text with control characters and backslashes escaped, as list prints it
// (\n, \t, \\, \xNN): one line whatever it holds. esc() keeps its result in
// one of a few static buffers, so that a message can hold several.
void print_escaped(FILE* out, const char* s);
const char* esc(const char* s);
// Undoes those escapes; false with why for a bad one.
bool unescape(const char* in, char* out, size_t size, const char** why);

// All of stdin, without one trailing newline, as a value of name.
const char* read_stdin_value(const char* name);

// ---- changes.cpp ------------------------------------------------------------

// Why a change was refused: its message (names and values escaped) and
// the exit status it asks for.
struct Refusal {
  int status = kExitUsage;
  char text[2048] = "";
};

// Edits of the image in memory; each returns true, or false with why.
// enable is "[!]KEY" or null. check_enable: the key must name a bool now
// (apply checks its keys once all its lines are done).
bool change_set(const char* name, const char* text, Refusal* why);
bool change_add(const char* name, const char* type, const char* text, const char* enable, bool check_enable,
                Refusal* why);
bool change_remove(const char* name, Refusal* why);
bool change_new(const char* order, Refusal* why);

// Applies a script of changes (set, add, remove, new, # comments) from in
// to the image in memory. *line is the line that failed. needs_valid(): the
// image is to be valid before a line other than new changes it.
bool apply_script(FILE* in, bool (*needs_valid)(Refusal*), Refusal* why, long* line);
// Prints the image as a script that rebuilds it byte for byte; false with
// why when it cannot (an object the script cannot express).
bool export_script(FILE* out, Refusal* why);
// Whether changes warn on stderr (export's replay of its own script does not).
void set_warnings(bool on);

// ---- image files and backups (image_files.cpp, backups.cpp) -----------------

// Refuses (exit 2) an --image that is not a regular file or nothing, and
// fills g_opt.image_path; also for backup FILE (what: "backup FILE").
void check_file_path(const char* path, char* resolved, size_t size, const char* what);

// Takes the lock (lock_target) and loads the partition or the image file
// into memory, remembering what was there.
void open_target(bool exclusive, bool create);
// Ends the program unless the loaded image is valid (1, or 3 when it could
// not be read), with a message that leads to restore.
void need_valid();
// Ends the program unless an image was loaded, valid or not (dump).
void need_loaded();
// Prints whether the loaded image is valid (check) and returns the exit status.
int print_check();
// Loads an image file for restore into memory; it must be a valid image.
void load_image_file(const char* path);
// Returns false with why unless the image in memory is valid.
bool image_valid(Refusal* why);
// The rule before a change that may replace an invalid image: a valid one
// is backed up by store_target(), erased flash needs none; anything else
// (unreadable, short, invalid but not erased) stops the change (exit 3)
// unless --force.
void need_safe_copy();
// The rule before set, add, remove and an apply that does not start with
// new: the image must be valid; one that is invalid but not erased is
// changed only with --force, and what could not be read never.
void need_changeable();
// True when the loaded image was valid, and its byte order.
bool loaded_valid(bool* big_endian);
// Writes the image in memory back: a backup first (partition), signals held
// until the write is read back, and what failed said in words.
void store_target();
// Writes the loaded image to a regular file (backup FILE).
void save_loaded_to(const char* path);

// The backup folder in use.
const char* backup_dir();
// Saves image as a new backup; its path into path. Exits 3 on failure.
void make_backup(const unsigned char* image, char* path, size_t size);
// Removes all but the newest keep backups.
void prune_backups(long keep);
// The newest backup into path; false when there is none.
bool latest_backup(char* path, size_t size);
// A hint for an invalid image: how to bring the latest backup back.
void restore_hint(char* out, size_t size);

// ---- locking.cpp ------------------------------------------------------------

// Takes the lock of the partition or the image file, shared for reading
// or exclusive for a change, waiting up to --wait seconds (then exit 3,
// naming the holder). For an image file, returns its descriptor (open for
// reading, on the file the path names once the lock is held; -1 when the
// file is missing and create is false); for the partition, -1.
int lock_target(bool exclusive, bool create);

}  // namespace fvtool
