#include "local_terminal.h"

#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace siotool {
namespace {

termios g_saved;
bool g_raw = false;

}  // namespace

bool make_local_raw() {
  if (!isatty(0) || tcgetattr(0, &g_saved) != 0) return false;
  static bool registered = false;
  if (!registered) {
    atexit(restore_local);
    registered = true;
  }
  termios raw = g_saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(0, TCSAFLUSH, &raw) != 0) return false;
  g_raw = true;
  return true;
}

void restore_local() {
  if (!g_raw) return;
  g_raw = false;
  // TCSADRAIN: what was printed last reaches the terminal in raw mode.
  tcsetattr(0, TCSADRAIN, &g_saved);
}

}  // namespace siotool
