/*
 * Translates line settings between three forms: typed text, the library's mode and flow integers,
 * and a port's termios. The integers are the meeting point: the parsers produce them from text,
 * the termios readers produce them from driver flags, and the text functions print either. All of
 * it works from constant tables and arguments, with no state kept between calls, so the order of
 * calls does not matter.
 */
#include "line_text.h"

#include <stdio.h>

#include "sio.h"

namespace siotool {
namespace {

// library_rates() spells out the same list by hand, so a change here must be made there too.
constexpr long kLibraryRates[] = {50,   75,   110,   134,   150,   300,   600,    1200,   1800,   2400,
                                  4800, 7200, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

struct SpeedCode {
  speed_t code;
  long baud;
};

// Every rate Linux has a code for, so that a port set by another program
// shows what it holds, also where the library could not set it.
constexpr SpeedCode kSpeedCodes[] = {
    {B0, 0},           {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},       {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
    {B4000000, 4000000},
};

// Letter i belongs to value i in the next array. The loops stop at the string's terminator, so
// both must keep the same order and length.
constexpr char kParityLetters[] = "NOEMS";
constexpr int kParityValues[] = {SIO_PARITY_NONE, SIO_PARITY_ODD, SIO_PARITY_EVEN, SIO_PARITY_MARK,
                                 SIO_PARITY_SPACE};

}  // namespace

bool library_rate(long baud) {
  for (long r : kLibraryRates)
    if (r == baud) return true;
  return false;
}

const char* library_rates() {
  return "50 75 110 134 150 300 600 1200 1800 2400 4800 7200 9600 19200 38400 57600 115200 230400 460800 921600";
}

bool parse_format(const char* text, int* mode) {
  // The tests run left to right, so text[3] is read only once the three characters before it are
  // known to exist.
  if (!text || text[0] < '5' || text[0] > '8' || !text[1] || !text[2] || text[3]) return false;
  const char p = text[1] >= 'a' && text[1] <= 'z' ? static_cast<char>(text[1] - 'a' + 'A') : text[1];
  int parity = -1;
  for (int i = 0; kParityLetters[i]; ++i)
    if (kParityLetters[i] == p) parity = kParityValues[i];
  // *mode is written only after this last test, so refused text leaves it unchanged. "7E2" gives
  // '7' - '5' = 2, joined with the two-stop-bit and even-parity values; format_text adds the 5
  // back.
  if (parity < 0 || (text[2] != '1' && text[2] != '2')) return false;
  *mode = (text[0] - '5') | (text[2] == '2' ? SIO_STOP_BITS_2 : SIO_STOP_BITS_1) | parity;
  return true;
}

void format_text(int mode, char* out, size_t size) {
  char parity = 'N';
  // Parity is compared as a whole field under the mask 0x38, not bit by bit. A field that matches
  // no entry is shown as N.
  for (int i = 0; kParityLetters[i]; ++i)
    if (kParityValues[i] == (mode & 0x38)) parity = kParityLetters[i];
  snprintf(out, size, "%d%c%d", 5 + (mode & 0x03), parity, (mode & SIO_STOP_BITS_2) ? 2 : 1);
}

bool parse_flow(const char* text, int* flow) {
  if (!text) return false;
  struct Name {
    const char* name;
    int flow;
  };
  static constexpr Name kNames[] = {{"none", SIO_FLOW_NONE}, {"hw", SIO_FLOW_HARDWARE}, {"sw", SIO_FLOW_SOFTWARE}};
  for (const Name& n : kNames) {
    const char* a = n.name;
    const char* b = text;
    while (*a && *a == *b) ++a, ++b;
    // Both strings must end together, so neither "h" nor "hwx" passes for "hw". Case matters here,
    // unlike in parse_format.
    if (!*a && !*b) {
      *flow = n.flow;
      return true;
    }
  }
  return false;
}

const char* flow_text(int flow) {
  const bool hw = flow & SIO_FLOW_HARDWARE, sw = flow & SIO_FLOW_SOFTWARE;
  return hw && sw ? "hw+sw" : hw ? "hw" : sw ? "sw" : "none";
}

long termios_baud(const termios& tio) {
  // The extended bit must be part of the comparison: on common Linux platforms B57600 is B50 with
  // CBAUDEX added, and would otherwise read as 50 baud.
  const speed_t code = tio.c_cflag & (CBAUD | CBAUDEX);
  for (const SpeedCode& s : kSpeedCodes)
    if (s.code == code) return s.baud;
  // B0 is in the table and gives 0, so -1 is left for codes such as BOTHER, which name no fixed
  // rate.
  return -1;
}

int termios_mode(const termios& tio) {
  int mode = 0;
  switch (tio.c_cflag & CSIZE) {
    case CS6: mode = SIO_DATA_BITS_6; break;
    case CS7: mode = SIO_DATA_BITS_7; break;
    case CS8: mode = SIO_DATA_BITS_8; break;
    default: mode = SIO_DATA_BITS_5; break;
  }
  if (tio.c_cflag & CSTOPB) mode |= SIO_STOP_BITS_2;
  // PARODD and CMSPAR count only while PARENB is on; with it off the mode carries no parity. With
  // CMSPAR, odd means mark and even means space.
  if (tio.c_cflag & PARENB) {
    const bool odd = tio.c_cflag & PARODD;
    if (tio.c_cflag & CMSPAR)
      mode |= odd ? SIO_PARITY_MARK : SIO_PARITY_SPACE;
    else
      mode |= odd ? SIO_PARITY_ODD : SIO_PARITY_EVEN;
  }
  return mode;
}

int termios_flow(const termios& tio) {
  int flow = SIO_FLOW_NONE;
  if (tio.c_cflag & CRTSCTS) flow |= SIO_FLOW_HARDWARE;
  // Software flow control in just one direction is already reported as SIO_FLOW_SOFTWARE.
  if (tio.c_iflag & (IXON | IXOFF)) flow |= SIO_FLOW_SOFTWARE;
  return flow;
}

}  // namespace siotool
