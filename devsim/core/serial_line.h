// What a serial line does over time, shared by the preload (the program's
// side), the daemon and the testkit (the far end's side): the speed table,
// the character time, the transmit buffer and its pump, and a break as the
// receiving line discipline takes it.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "serial_state.h"

namespace devsim {

// The baud rate of a termios speed code (B0 gives 0); -1 for none.
int baud_of_code(speed_t code);
// The speed code of a baud rate; false if the driver knows no such rate.
bool code_of_baud(int baud, speed_t* code);

// Nanoseconds one character takes on the line: a start bit, the data bits,
// the parity bit if any, and the stop bits. 0 when the speed is B0 or unknown.
uint64_t char_time_ns(const termios& tio);

// True while the program's output must wait: CRTSCTS on and CTS low.
bool tx_held(const SerialState& s, int port);

// Appends up to n bytes to the port's transmit buffer; returns how many fit.
size_t tx_push(PortState& p, const void* buf, size_t n);

// Moves what the line may carry by now from the transmit buffer to fd, a
// non-blocking descriptor of the port's pty: nothing while held, all of it
// when not paced, else the characters whose time has passed. Returns the
// bytes moved; a pty that was hung up loses the buffer.
size_t tx_pump(SerialState& s, int port, int fd, uint64_t now_ns);

// Drops whatever the transmit buffer holds.
void tx_clear(PortState& p);

// What a pty carries of the settings tio: a pty keeps neither data bits nor
// parity (and may refuse a request for them), and runs without PARMRK, so
// that the far end's side can mark a break and double \377 itself.
termios pty_settings(const termios& tio);

// A break reaching a receiver whose settings are tio, through the pty whose
// master is master (slave: any descriptor of its slave side): nothing with
// IGNBRK; SIGINT to its foreground process group with BRKINT (queues flushed
// unless NOFLSH); else \377 \0 \0 with PARMRK, or a NUL.
void deliver_break(int master, int slave, const termios& tio);

// Writes data to the master of a pty whose receiver has settings tio, as a
// line discipline with PARMRK would take it (a \377 is doubled); the pty
// itself runs without PARMRK, so that a break can be marked. Returns what
// write returned for the last piece.
long write_received(int master, const termios* tio, const unsigned char* data, size_t n);

}  // namespace devsim
