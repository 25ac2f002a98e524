/*
 * Opens a port through the library without losing the line settings the driver held. open_port
 * reads the termios through its own descriptor, lets sio_open apply its defaults, then sets speed,
 * format and flow control again through library calls. Failures to open end the program with a
 * message, so a caller that gets control back has an open port.
 */
#include "port_access.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "line_text.h"
#include "port_view.h"
#include "sio.h"
#include "cli.h"

namespace siotool {

using fieldkit::cli::fail;
using fieldkit::cli::kExitFailed;
using fieldkit::cli::message;

const char* code_name(int rc) {
  switch (rc) {
    case SIO_OK: return "SIO_OK";
    case SIO_ERR_NOPORT: return "SIO_ERR_NOPORT";
    case SIO_ERR_IO: return "SIO_ERR_IO";
    case SIO_ERR_OPEN: return "SIO_ERR_OPEN";
    case SIO_ERR_HWFLOW: return "SIO_ERR_HWFLOW";
    case SIO_ERR_PARAM: return "SIO_ERR_PARAM";
    case SIO_ERR_SYSTEM: return "SIO_ERR_SYSTEM";
    case SIO_ERR_NOINIT: return "SIO_ERR_NOINIT";
    default: return "an unknown code";
  }
}

void library_failure(int port, const char* what, int rc) {
  fail(kExitFailed, "port %d: %s failed (%s)", port, what, code_name(rc));
}

void open_port(int port) {
  char path[32];
  node_path(port, path, sizeof path);
  // Held open across sio_open, so that the port is not closed in between:
  // a last close would drop DTR and RTS where the settings ask for it.
  const int held = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  termios before;
  // When the node cannot be opened or read here, nothing is restored, but sio_open still decides
  // whether the command goes on.
  const bool known = held >= 0 && tcgetattr(held, &before) == 0;
  const int rc = sio_open(port);
  // errno is copied before close, which may overwrite it.
  const int err = errno;
  if (rc != SIO_OK) {
    if (held >= 0) close(held);
    if (rc == SIO_ERR_OPEN && err) fail(kExitFailed, "port %d: %s: %s (SIO_ERR_OPEN)", port, path, strerror(err));
    // This does not return, so the code below runs only with the port open.
    library_failure(port, "sio_open", rc);
  }
  if (known) {
    const long baud = termios_baud(before);
    const int mode = termios_mode(before);
    if (baud < 0)
      message("port %d: the driver held a speed code with no rate; the port runs at 38400", port);
    else if (!library_rate(baud))
      message("port %d: the driver held %ld baud, a rate the library does not set; the port runs at 38400",
              port, baud);
    else if (baud != 38400 || mode != SIO_DATA_BITS_8)
      sio_ioctl(port, static_cast<int>(baud), mode);
    // Flow control is restored separately from the speed, so it comes back even when the old rate
    // could not be set.
    if (int flow = termios_flow(before)) sio_flowctrl(port, flow);
  }
  if (held >= 0) close(held);
}

int port_fd(int port) { return sio_port_to_fd(port); }

}  // namespace siotool
