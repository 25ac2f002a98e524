// Test-side helpers for the simulated serial ports of a SimDevice.
//
//   SimDevice dev;
//   int far = add_port(dev, 0);       // /dev/ttyM0 now opens; far is its other end
//   ... program opens /dev/ttyM0, writes "hi" ...
//   read(far, buf, 2);                // the bytes the program sent
//   set_modem_inputs(dev, 0, TIOCM_CTS | TIOCM_CAR);
//   last_termios(dev, 0)->c_cflag;    // what the program handed the driver
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program.h"
#include "testkit.h"

namespace devsim::testkit {

// Makes port N (0 to kMaxPorts-1) exist, backed by a fresh raw pty, and
// returns the pty master: the far end of the port's line, non-blocking,
// owned by the caller. Adding a port that exists replaces its pty. Aborts
// the test program on failure.
int add_port(SimDevice& dev, int port);

// Makes port N absent again (its node is then missing); descriptors the
// program still holds keep working.
void remove_port(SimDevice& dev, int port);

// Hangs the port's line up as a driver does (the device gone, a carrier
// lost with CLOCAL clear): gives the port a fresh line for later opens and
// closes far (the master add_port returned), so the program's descriptors
// on the port see POLLHUP, read 0 and fail writes with EIO; returns the
// fresh line's master. Settings and faults stay. Closing far by hand does
// the same to the descriptors, without the fresh line.
int hang_up(SimDevice& dev, int port, int far);

// Bytes the test writes to far reach the program as a pty carries them:
// with PARMRK set, a \377 is not doubled here (the daemon's relay doubles
// it; the pty itself runs without PARMRK so that breaks can be marked).

// The far end's program goes away (far: the master add_port returned): its
// lines drop, and with them the port's CTS, DSR and DCD (set_modem_inputs
// stands in for them here), and what the program sent that the far end had
// not read is lost. As the tty layer does on a carrier drop, the line hangs
// up (hang_up) only while the program's settings have CLOCAL clear. Returns
// the master to use from then on: far itself, or the fresh line's.
int far_end_leaves(SimDevice& dev, int port, int far);

// Sends a break from the far end (far, the port's master) to the program,
// as the program's settings take it: a NUL, \377 \0 \0 with PARMRK, SIGINT
// to the port's foreground process group with BRKINT, nothing with IGNBRK.
void send_break(SimDevice& dev, int port, int far);

// Paces the port's output at the rate of its speed and character format
// (start, data, parity and stop bits per byte); TIOCOUTQ then counts down.
void set_pace(SimDevice& dev, int port, bool on);

// The fastest speed the port's UART takes (0: all); a faster request keeps
// the old speed, and tcsetattr still succeeds.
void set_max_baud(SimDevice& dev, int port, int baud);

// The whole control-line word the program drives: TIOCM_DTR, TIOCM_RTS,
// TIOCM_OUT1, TIOCM_OUT2 and TIOCM_LOOP.
int modem_outputs(SimDevice& dev, int port);

// The path of the pty slave that stands in for /dev/ttyM<N>.
std::string port_tty(SimDevice& dev, int port);

// The modem word the program reads with TIOCMGET (TIOCM_* bits).
int modem_lines(SimDevice& dev, int port);

// Descriptors open on the port's node in processes still running.
int open_count(SimDevice& dev, int port);

// The control lines the program drives: TIOCM_DTR and/or TIOCM_RTS (the
// UART bits: modem_outputs).
int control_lines(SimDevice& dev, int port);

// Sets the status lines seen by the program: any of TIOCM_CTS, TIOCM_DSR,
// TIOCM_RNG and TIOCM_CAR; the others drop.
void set_modem_inputs(SimDevice& dev, int port, int tiocm_bits);

// The settings last handed to and accepted by the driver (tcsetattr), with
// the data bits, parity and speed as asked; nullopt if none yet.
std::optional<termios> last_termios(SimDevice& dev, int port);

// How many settings the driver has accepted for the port.
unsigned termios_count(SimDevice& dev, int port);

// The last interface code the driver accepted (-1 if none), and how many
// interface requests it has seen, refused ones included.
int last_interface(SimDevice& dev, int port);
unsigned interface_requests(SimDevice& dev, int port);

// The port's recorded events (break_on, break_off, iface, modem, termios,
// open, close ...), oldest first; EventKind::none gives all.
std::vector<EventRecord> port_events(SimDevice& dev, int port, EventKind kind = EventKind::none);

// Switches one of the driver's failures on or off for the port.
void set_serial_fault(SimDevice& dev, int port, SerialFault fault, bool on);

// Output-queue emulation: with a rate above 0, bytes the program writes
// count as queued and drain at that many bytes per second (TIOCOUTQ reports
// what is left); 0 switches it off, and TIOCOUTQ is the pty's own (0).
void set_output_drain(SimDevice& dev, int port, int bytes_per_second);

// ---- The program's side, for tests that act as the program ----

// True when device programs run under an emulator (cross builds), whose
// /proc and terminal signals are its own.
bool emulated();

// Opens /dev/ttyM<port> as a program does (through the preload).
int open_port(int port, int flags = O_RDWR | O_NONBLOCK);

// A modem request with its word: TIOCMSET, TIOCMBIS, TIOCMBIC.
int tiocm(int fd, unsigned long request, int word);

// TIOCMGET's word, or -1 when the request fails.
int modem_word_of(int fd);

// Raw settings with cflag (plus CREAD and CLOCAL) and iflag; false if
// tcsetattr refused them.
bool set_raw_line(int fd, tcflag_t cflag, tcflag_t iflag = 0);

// Sets or clears CLOCAL in fd's settings, the rest kept; false if refused.
bool set_clocal(int fd, bool on);

// TIOCOUTQ's count, or -1 when the request fails.
int output_queue(int fd);

// What of a hang-up fd fails to show within timeout_ms: empty when it sees
// POLLHUP, reads 0 and gets EIO from a write and from TIOCMGET, else what
// was seen instead.
std::string hang_up_missing(int fd, int timeout_ms = 2000);

// Waits until the modem word that fd reads (TIOCMGET) has the bits of mask
// as in want; false if it still had not after timeout_ms.
bool modem_word_becomes(int fd, int mask, int want, int timeout_ms = 2000);

// Starts `cat` on path (a port's peer pty) as a plain program, without the
// preload, writing what it reads to out_path.
std::unique_ptr<Program> start_plain_reader(const std::string& path, const std::string& out_path);

// Reads from fd (a port's far end) until n bytes have come or timeout_ms
// passed without a byte; returns what arrived.
std::string read_far(int fd, size_t n, int timeout_ms = 2000);

// Writes all of data to fd (a port's far end); aborts on failure.
void write_far(int fd, const std::string& data);

}  // namespace devsim::testkit
