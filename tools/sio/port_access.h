// The ports as programs use them: opened through libsio, with what the
// library reports turned into messages that name the failing call and its
// result code by the library's name.
#pragma once

namespace siotool {

// "SIO_ERR_NOPORT" and the like; "SIO_OK" for 0; "an unknown code" else.
const char* code_name(int rc);

// Opens the port with sio_open, then gives it back the speed, character
// format and flow control that the driver held before, which the library's
// defaults replace. Exits 1 with the reason when the port cannot be opened.
void open_port(int port);

// Prints "port N: WHAT failed (CODE)" and exits 1.
[[noreturn]] void library_failure(int port, const char* what, int rc);

// The descriptor of the open port, for the requests the library has no
// call for.
int port_fd(int port);

}  // namespace siotool
