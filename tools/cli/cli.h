// What the command-line tools share: exit statuses, messages on stderr (one
// line each, led by the tool's name), a command line read with getopt_long
// from one table that also makes the help, strict number parsing, full reads
// and writes, and replacing a file so that no reader sees it half written.
// The tools use only the libraries' public headers and this.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace fieldkit::cli {

enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,  // the device or the data said no (each tool says what that means)
  kExitUsage = 2,   // the command line was wrong
  kExitIo = 3,      // reading or writing failed
};

// ---- messages ---------------------------------------------------------------

// The tool's name for messages; set once at the start of main.
void set_program_name(const char* name);
const char* program_name();

// Prints "NAME: message" on stderr.
void message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the message and "Try 'NAME --help'." on stderr, then exits with kExitUsage.
[[noreturn]] void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the message, then exits with status.
[[noreturn]] void fail(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Prints "NAME VERSION" (the project's version) on stdout and exits 0.
[[noreturn]] void print_version();

// Makes stdout line-buffered, so that a pipe or a log sees each line at once.
void line_buffer_stdout();

// ---- the command line -------------------------------------------------------

// One option. Its id goes to the tool's handler: the short letter where
// there is one, else any number from 256 on.
struct Option {
  const char* name;   // the long name, without "--"; null ends a table
  int id;
  const char* arg;    // its argument's name for the help ("FILE"); null for a switch
  const char* help;   // what it does; "\n" continues on an indented line
};

// One command: its name, the arguments for the help, and what it does.
struct Command {
  const char* name;   // null ends a table
  const char* args;   // "NAME VALUE", or "" for none
  const char* help;   // "\n" continues on an indented line
  int (*run)(int argc, char** argv);  // argv[0] is the command; returns the exit status
};

struct Tool {
  const char* synopsis;       // after "Usage: NAME ", e.g. "[OPTIONS] COMMAND [ARGS]"
  const char* about;          // the paragraph below the usage line
  const Option* options;      // may be null; --help (-h) and --version come on their own
  const Command* commands;    // may be null
  const char* footer;         // printed last; may be null
  // True: options stand before the first operand only, so that what follows
  // (a program and its arguments) is passed on untouched. False: options
  // stand anywhere among the operands.
  bool options_first;
};

// Prints the help made from the tool's table to out.
void print_help(const Tool& tool, FILE* out);

// Reads argv with getopt_long: each option goes to on_option (id and its
// argument, or null), --help and --version are answered here, and an unknown
// option or a missing argument is a usage error. "-", a negative number and
// everything after "--" are operands. Moves the operands, in order, to the
// front of argv and returns their count.
int parse_command_line(const Tool& tool, int argc, char** argv, void (*on_option)(int id, const char* arg));

// The command named name, or null.
const Command* find_command(const Command* commands, const char* name);

// Runs the command that operands[0] names with the operands; no command or
// an unknown one is a usage error.
int run_command(const Tool& tool, int count, char** operands);

// ---- numbers ----------------------------------------------------------------

// Parses a whole decimal (or 0x hex) number within [min, max]; false for
// anything else (empty, trailing text, out of range).
bool parse_long(const char* text, long min, long max, long* out);
bool parse_u32(const char* text, uint32_t* out);
// Same as parse_long, in plain decimal only (an optional '-', then digits),
// for numbers people count in: "010" is ten, "0x3" is refused.
bool parse_decimal(const char* text, long min, long max, long* out);

// True when the two strings are equal.
bool same(const char* a, const char* b);

// ---- full reads and writes --------------------------------------------------

// Reads until size bytes are in or the file ends, going on after EINTR and
// short reads. Returns the count read (below size only at the end), or -1
// with errno.
ssize_t read_full(int fd, void* buf, size_t size);
// Writes all size bytes, going on after EINTR and short writes. Returns 0,
// or -1 with errno (ENOSPC when the file takes no more).
int write_full(int fd, const void* data, size_t size);

// ---- replacing a file -------------------------------------------------------

// Follows path through symbolic links to the file they end at (which may not
// exist yet) into out. Returns 0, or -1 with errno (ELOOP, ENAMETOOLONG, or
// what lstat says of a directory on the way).
int resolve_links(const char* path, char* out, size_t size);

// What st is, in words ("a directory", "a device node", "a FIFO",
// "a socket"), or null for a regular file.
const char* not_regular(const struct stat& st);

// A new version of a regular file, written beside it and put in its place
// at once by commit(): a reader sees the old file or the new one, never a
// part, and a process killed on the way leaves the old file as it was.
//
// The new file lives as an O_TMPFILE without a name until commit() links it
// in under a temporary name and renames that over the file. Where the
// filesystem has no O_TMPFILE it has that temporary name from the start.
// Either way the temporary name is ".BASE.tmp-XXXXXX" and the file is
// locked (flock) while it is written: open() removes the ones of the same
// file whose writer is gone, so a kill leaves nothing behind for long.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();  // removes the new file unless committed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts the new version of path, which must name a regular file or
  // nothing (resolve symbolic links first). It gets the old file's mode, or
  // 0666 less the umask. Returns 0, or -1 with errno.
  int open(const char* path);
  // Where to write the new contents (open() leaves it empty).
  int fd() const { return fd_; }
  // Syncs the new file, puts it in place of the old and syncs the
  // directory. Returns 0, or -1 with errno, the old file then unchanged.
  int commit();
  // What the last failure was doing, e.g. "cannot create a temporary file for".
  const char* failed_step() const { return step_; }

 private:
  int fd_ = -1;
  bool named_ = false;  // the temporary name exists
  char path_[4096] = "";
  char temp_[4096] = "";
  const char* step_ = "";
};

}  // namespace fieldkit::cli
