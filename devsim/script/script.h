// Scenarios for `devsim script`: a far end of the device's ports and its
// inputs, a step per line, checked against what the program under test does.
//
//   send PORT "text\r\n"                  bytes from the far end (C escapes, \xNN)
//   expect PORT "text" | /regex/ [within MS]
//                                         the next bytes the program sends
//   lines PORT rts=1 dtr=0                the far end's control lines
//   break PORT MS                         a break from the far end
//   hangup PORT                           the far end goes away (and comes back
//                                         at the port's next step)
//   di N on|off                           DI N (1-8, as on the panel)
//   expect do N on|off [within MS]        DO N as the program set it
//   wait MS
//   # a comment
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devsim::script {

// What "a few seconds" is: the limit of a step that gives none.
inline constexpr int kDefaultLimitMs = 3000;
// The longest wait, break or limit a step may ask for.
inline constexpr int kMaxStepMs = 3600000;

enum class StepKind { send, expect_text, expect_regex, lines, brk, hangup, di, expect_do, wait };

struct Step {
  int line = 0;       // 1-based, in the scenario's file
  std::string text;   // the line as written, for reports
  StepKind kind = StepKind::wait;
  int port = -1;      // send, expect, lines, break, hangup
  int point = 0;      // di, expect do: 1-8
  bool on = false;    // di, expect do
  int rts = -1;       // lines: 0, 1, or -1 to leave the line as it is
  int dtr = -1;
  std::string data;   // send, expect text: the bytes; expect regex: the pattern
  int ms = -1;        // wait and break: the time; expect: its limit (-1: default)
};

struct Script {
  std::vector<Step> steps;
  // The ports the steps name, each once, in order of first use.
  std::vector<int> ports;
};

// Parses a scenario. On a mistake returns false with *error as
// "LINE: what is wrong"; nothing is run from a scenario that does not parse.
bool parse_script(std::string_view text, Script* out, std::string* error);

// The bytes of a quoted string's inside, with C escapes (\r \n \t \0 \\ \"
// \a \b \f \v \e and \xNN with two hex digits). False with *error on a bad
// escape.
bool unescape(std::string_view quoted, std::string* out, std::string* error);

// Bytes as a step's quoted text: printable ASCII as it is, \r \n \t \\ \"
// by name, everything else as \xNN. Without the quotes.
std::string escape(std::string_view bytes);

}  // namespace devsim::script
