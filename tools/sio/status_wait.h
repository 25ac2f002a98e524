// Waiting for a status line (CTS, DSR, RI, DCD) of an open port to change.
#pragma once

namespace siotool {

// Waits until the port's status lines differ from initial (a line-status
// value of sio_lstatus), or, where the driver counts changes, until one has
// changed and changed back. With TIOCMIWAIT where the driver has it, else by
// looking every 10 ms. timeout_ms < 0 waits without limit. Returns the new
// line-status value, or -1 when the time ran out.
int wait_status_change(int port, int initial, long timeout_ms);

}  // namespace siotool
