// What the driver holds for a port, read without changing anything: its
// termios, its modem word and its queues. list and show open the node
// read-only for this, never through sio_open, whose defaults would replace
// the settings they are to show.
#pragma once

#include <termios.h>

#include <cstddef>

namespace siotool {

// Each part carries the errno of its request, 0 when it was read.
struct PortView {
  termios tio;
  int tio_err;
  int modem;  // TIOCM_* bits
  int modem_err;
  int in;  // FIONREAD
  int in_err;
  int out;  // TIOCOUTQ
  int out_err;
};

// "/dev/ttyM<port>" into out.
void node_path(int port, char* out, size_t size);

// Opens the port's node read-only, with O_NOCTTY and O_NONBLOCK, reads the
// view and closes it. Returns 0, or the errno of the failed open.
int view_port(int port, PortView* view);

// Reads the view through a descriptor open on the port.
void view_fd(int fd, PortView* view);

// True for the errors of an open that mean there is no such port: no node,
// or a node with no device behind it.
bool port_absent(int err);

// The one-line summary that list prints and term's status key shows:
// "SPEED FORMAT FLOW dtr=1 rts=1 cts=1 dsr=1 ri=0 dcd=1 in=0 out=0", with
// "?" for what the driver did not report.
void summary_line(const PortView& view, char* out, size_t size);

// The labelled form that show prints, one field a line.
void print_labelled(int port, const PortView& view);

}  // namespace siotool
