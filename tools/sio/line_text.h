// Line settings as people type and read them: a speed in baud, a character
// format in the usual "8N1" form, a flow-control name. Both ways: from the
// library's mode and flow values and from a port's termios.
#pragma once

#include <termios.h>

#include <cstddef>

namespace siotool {

// The library's rates (sio.h lists them): true when baud is one of them.
bool library_rate(long baud);
// The accepted rates in a line, for messages: "50 75 ... 921600".
const char* library_rates();

// "8N1", "7E2": 5-8 data bits, N/O/E/M/S parity (either case), 1 or 2 stop
// bits. Gives the library's mode value; false for anything else.
bool parse_format(const char* text, int* mode);
// The mode value as text, into out (at least 4 bytes).
void format_text(int mode, char* out, size_t size);

// "none", "hw", "sw": the library's flow value; false for anything else.
bool parse_flow(const char* text, int* flow);
// The flow value as text: "none", "hw", "sw" or "hw+sw".
const char* flow_text(int flow);

// What a port's termios holds, as the library's encodings read it: the
// speed in baud (-1 for a code that names no rate), the mode value and the
// flow value.
long termios_baud(const termios& tio);
int termios_mode(const termios& tio);
int termios_flow(const termios& tio);

}  // namespace siotool
