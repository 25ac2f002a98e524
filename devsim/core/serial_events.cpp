/*
 * Turns the packed numbers of a serial event into a line of text. The termios and modem
 * descriptions start the line with snprintf, then add_bits appends the names of the set bits in
 * table order. The appenders find the end with strlen, so buf must already hold a terminated
 * string and size must be at least 1.
 */
#include "serial_events.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cstdio>
#include <cstring>

#include "serial_line.h"

namespace devsim {
namespace {

struct Bit {
  unsigned value;
  const char* name;
};

constexpr Bit kCflag[] = {{CSTOPB, "CSTOPB"}, {PARENB, "PARENB"}, {PARODD, "PARODD"},   {CMSPAR, "CMSPAR"},
                          {CREAD, "CREAD"},   {CLOCAL, "CLOCAL"}, {HUPCL, "HUPCL"},     {CRTSCTS, "CRTSCTS"}};
constexpr Bit kIflag[] = {{IGNBRK, "IGNBRK"}, {BRKINT, "BRKINT"}, {IGNPAR, "IGNPAR"}, {PARMRK, "PARMRK"},
                          {INPCK, "INPCK"},   {ISTRIP, "ISTRIP"}, {INLCR, "INLCR"},   {IGNCR, "IGNCR"},
                          {ICRNL, "ICRNL"},   {IXON, "IXON"},     {IXANY, "IXANY"},   {IXOFF, "IXOFF"}};
constexpr Bit kLines[] = {{TIOCM_DTR, "DTR"},   {TIOCM_RTS, "RTS"},   {TIOCM_OUT1, "OUT1"},
                          {TIOCM_OUT2, "OUT2"}, {TIOCM_LOOP, "LOOP"}};

// Appends " NAME" for each bit of the table set in value.
void add_bits(char* buf, size_t size, unsigned value, const Bit* bits, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!(value & bits[i].value)) continue;
    const size_t used = strlen(buf);
    // snprintf gets only the space left and terminates what it cuts; once the buffer is full,
    // further names are dropped.
    if (used + 1 < size) snprintf(buf + used, size - used, " %s", bits[i].name);
  }
}

template <size_t N>
void add_bits(char* buf, size_t size, unsigned value, const Bit (&bits)[N]) {
  add_bits(buf, size, value, bits, N);
}

void add_lines(char* buf, size_t size, unsigned word) {
  add_bits(buf, size, word, kLines);
  // Bits outside kLines, such as TIOCM_CTS, are not printed, so they must not suppress "none"
  // either.
  if (!(word & (TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP))) {
    const size_t used = strlen(buf);
    if (used + 1 < size) snprintf(buf + used, size - used, " none");
  }
}

}  // namespace

void describe_termios(const Event& e, char* buf, size_t size) {
  const auto cflag = static_cast<unsigned>(e.a);
  const auto iflag = static_cast<unsigned>(e.b);
  const int baud = baud_of_code(cflag & CBAUD);
  const int bits = (cflag & CSIZE) == CS5 ? 5 : (cflag & CSIZE) == CS6 ? 6 : (cflag & CSIZE) == CS7 ? 7 : 8;
  // B0 gives 0 and prints as B0; a code missing from the speed table gives -1 and is shown raw in
  // hex.
  if (baud >= 0)
    snprintf(buf, size, "tcsetattr B%d CS%d", baud, bits);
  else
    snprintf(buf, size, "tcsetattr speed 0x%x CS%d", cflag & CBAUD, bits);
  add_bits(buf, size, cflag, kCflag);
  add_bits(buf, size, iflag, kIflag);
}

void describe_modem(const Event& e, char* buf, size_t size) {
  // Undoes modem_event_b: the request's low 16 bits sit in bits 16 to 31, the bits it was given
  // below them.
  const auto request = static_cast<unsigned long>(static_cast<uint64_t>(e.b) >> 16 & 0xffffu);
  const auto given = static_cast<unsigned>(e.b & 0xffff);
  const auto word = static_cast<unsigned>(e.a);
  if (request == TIOCMSET) {
    snprintf(buf, size, "TIOCMSET");
    add_lines(buf, size, word);
    return;
  }
  if (request == TIOCMBIS || request == TIOCMBIC) {
    snprintf(buf, size, "%s", request == TIOCMBIS ? "TIOCMBIS" : "TIOCMBIC");
    // Setting DTR while RTS is already up reads "TIOCMBIS DTR, lines now DTR RTS".
    add_lines(buf, size, given);
  } else {
    // A request of 0 ends here; with no line up the text becomes "driver, lines now none".
    snprintf(buf, size, "driver");
  }
  const size_t used = strlen(buf);
  if (used + 1 < size) snprintf(buf + used, size - used, ", lines now");
  add_lines(buf, size, word);
}

void describe_break_on(const Event&, char* buf, size_t size) { snprintf(buf, size, "TIOCSBRK (break on)"); }
void describe_break_off(const Event&, char* buf, size_t size) { snprintf(buf, size, "TIOCCBRK (break off)"); }

void describe_iface(const Event& e, char* buf, size_t size) {
  // b is 0 for an accepted code, else a negated errno: a = 3 with b = -22 gives "interface 3
  // refused (EINVAL)".
  if (e.b == 0)
    snprintf(buf, size, "interface %lld", static_cast<long long>(e.a));
  else
    snprintf(buf, size, "interface %lld refused (%s)", static_cast<long long>(e.a),
             -e.b == 22 ? "EINVAL" : "error");
}

}  // namespace devsim
