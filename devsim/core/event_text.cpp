/*
 * Turns a recorded event into a short line of text. describe_event looks the event's kind up in
 * kTexts and hands over to the function paired with it, or to describe_raw when the kind has no
 * entry. The describers here keep no state: each reads a, b and c in the sense its kind gives them
 * and writes through snprintf, so the caller's size bounds the output.
 */
#include "event_text.h"

#include "lcm_state.h"
#include "serial_events.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace devsim {

void describe_raw(const Event& e, char* buf, size_t size) {
  snprintf(buf, size, "a=%" PRId64 " b=%" PRId64, e.a, e.b);
}

namespace {

void describe_open(const Event& e, char* buf, size_t size) {
  const int flags = static_cast<int>(e.a);
  const int mode = flags & O_ACCMODE;
  // The access mode is a two-bit value on Linux, not a set of flags, so it is compared whole; the
  // value 3 matches none of the three modes and shows as O_ACCMODE.
  std::string text = mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : mode == O_RDWR ? "O_RDWR" : "O_ACCMODE";
  const struct {
    int bit;
    const char* name;
  } kFlags[] = {{O_NONBLOCK, "O_NONBLOCK"}, {O_NOCTTY, "O_NOCTTY"}, {O_SYNC, "O_SYNC"},
                {O_CLOEXEC, "O_CLOEXEC"},   {O_APPEND, "O_APPEND"}, {O_CREAT, "O_CREAT"},
                {O_TRUNC, "O_TRUNC"},       {O_EXCL, "O_EXCL"}};
  // Collects the bits that have a name, starting with the access mode, so that what is left over
  // can be shown in hex below.
  int known = O_ACCMODE;
  for (const auto& f : kFlags) {
    known |= f.bit;
    // All bits of the mask must be set: O_SYNC has more than one on Linux, and a plain non-zero
    // test would also name it for O_DSYNC alone.
    if ((flags & f.bit) == f.bit) text += std::string("|") + f.name;
  }
  if (flags & ~known) {
    // The longest text is "|0x" and eight hex digits, 12 bytes with the NUL.
    char rest[16];
    snprintf(rest, sizeof rest, "|0x%x", static_cast<unsigned>(flags & ~known));
    text += rest;
  }
  snprintf(buf, size, "open %s", text.c_str());
}

void describe_close(const Event&, char* buf, size_t size) { snprintf(buf, size, "close"); }

// The MTD requests carry an erase_info_user; reads and writes an offset and
// the bytes moved.
void describe_request(const char* what, const Event& e, char* buf, size_t size) {
  snprintf(buf, size, "%s start=0x%" PRIx64 " length=0x%" PRIx64, what, static_cast<uint64_t>(e.a),
           static_cast<uint64_t>(e.b));
}
void describe_transfer(const char* what, const Event& e, char* buf, size_t size) {
  snprintf(buf, size, "%s offset=0x%" PRIx64 " bytes=%" PRId64, what, static_cast<uint64_t>(e.a), e.b);
}
void describe_unlock(const Event& e, char* buf, size_t size) { describe_request("MEMUNLOCK", e, buf, size); }
void describe_erase(const Event& e, char* buf, size_t size) { describe_request("MEMERASE", e, buf, size); }
void describe_write(const Event& e, char* buf, size_t size) { describe_transfer("write", e, buf, size); }
void describe_read(const Event& e, char* buf, size_t size) { describe_transfer("read", e, buf, size); }

// The commands by what they do, with the point as the panel names it:
// "set-do DO1 1", "get-di DI5".
void describe_lcm(const Event& e, char* buf, size_t size) {
  // Requests 15 to 17 give 0 to 2; for others the index is -1 and only the request number is
  // printed.
  const int cmd = lcm_command_index(static_cast<unsigned long>(e.a));
  if (cmd < 0) {
    snprintf(buf, size, "request 0x%" PRIx64 " (not a command)", static_cast<uint64_t>(e.a));
    return;
  }
  const char* name = lcm_command_name(cmd);
  const char* points = lcm_command_number(cmd) == kLcmGetDin ? "DI" : "DO";
  char point[48];
  // Points are recorded from 0 but shown from 1, so b = 0 with command 15 reads "DO1". A point
  // outside 0 to 7 is shown as recorded, without the shift.
  if (e.b >= 0 && e.b < kLcmPoints)
    snprintf(point, sizeof point, "%s%" PRId64, points, e.b + 1);
  else
    snprintf(point, sizeof point, "point %" PRId64 " (no such point)", e.b);
  // Only the set command prints c, the value asked for; the two get commands end after the point.
  if (lcm_command_number(cmd) == kLcmSetDout)
    snprintf(buf, size, "%s %s %" PRId64, name, point, e.c);
  else
    snprintf(buf, size, "%s %s", name, point);
}

struct KindText {
  EventKind kind;
  EventDescriber describe;
};

// One line per kind that has words of its own.
constexpr KindText kTexts[] = {
    {EventKind::open, describe_open},
    {EventKind::close, describe_close},
    {EventKind::termios, describe_termios},
    {EventKind::break_on, describe_break_on},
    {EventKind::break_off, describe_break_off},
    {EventKind::iface, describe_iface},
    {EventKind::modem, describe_modem},
    {EventKind::lcm_command, describe_lcm},
    {EventKind::mtd_unlock, describe_unlock},
    {EventKind::mtd_erase, describe_erase},
    {EventKind::mtd_write, describe_write},
    {EventKind::mtd_read, describe_read},
};

}  // namespace

void describe_event(const Event& e, char* buf, size_t size) {
  // The event holds its kind as a plain integer, so a number outside the enum simply matches no
  // entry and falls through to the raw words.
  for (const KindText& t : kTexts)
    if (static_cast<uint32_t>(t.kind) == e.kind) return t.describe(e, buf, size);
  describe_raw(e, buf, size);
}

}  // namespace devsim
