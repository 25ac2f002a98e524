// The local terminal, standard input, raw while an interactive session
// runs and put back as it was however the session ends: a return, exit()
// from any failure (an atexit handler), or a signal that the session turns
// into an orderly end.
#pragma once

namespace siotool {

// Saves the terminal's settings and makes it raw. False, with nothing
// changed, when standard input is not a terminal.
bool make_local_raw();

// Puts the saved settings back; does nothing when none are saved. Safe to
// call more than once.
void restore_local();

}  // namespace siotool
