// C escapes in text typed on a command line: \n \r \t \a \b \e \f \v \\ \'
// \" \?, \0 to \377 in octal (up to three digits) and \xH or \xHH.
#pragma once

#include <cstddef>

namespace siotool {

// Decodes text into out, which has room for strlen(text) bytes (a decoded
// text is never longer). Returns the number of bytes, or -1 with *bad
// pointing at the backslash of an escape it does not know.
long decode_escapes(const char* text, char* out, const char** bad);

}  // namespace siotool
