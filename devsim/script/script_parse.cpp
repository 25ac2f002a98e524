// The scenario language: words, quoted texts and /regexes/, a step a line.
#include <regex.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "script.h"

namespace devsim::script {
namespace {

// The kind is kept because a quoted "on" is not the word on. The text still has its backslashes,
// since unescape() and regex_source() treat them differently.
struct Token {
  enum Kind { word, quoted, regex } kind;
  std::string text;  // a word, or the raw inside of the quotes or slashes
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escapes a quoted text and a regex share; -1 for none of them.
int named_escape(char c) {
  // \0 gives 0, a valid byte, so callers test the result for >= 0 and not for being non-zero.
  switch (c) {
    case 'r': return '\r';
    case 'n': return '\n';
    case 't': return '\t';
    case '0': return '\0';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'v': return '\v';
    case 'e': return 0x1b;
    default: return -1;
  }
}

// Splits a line into tokens; a '#' outside a text starts a comment.
bool tokenize(std::string_view line, std::vector<Token>* out, std::string* error) {
  // On false *out may already hold the tokens before the mistake.
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    // Looked for only where a token would start; in a word such as a#b the '#' is part of the
    // word.
    if (c == '#') break;
    // A slash starts a regex where one may stand: a port comes before it
    // and may be written /dev/ttyM<N>.
    if (c == '"' || (c == '/' && out->size() >= 2)) {
      const char close = c;
      // The search below steps over a backslash together with the character after it, so \" does
      // not close a text and \/ does not close a regex. A backslash at the very end carries j past
      // the line, which the size test also catches.
      size_t j = i + 1;
      while (j < line.size() && line[j] != close) j += line[j] == '\\' ? 2u : 1u;
      if (j >= line.size()) {
        *error = close == '"' ? "a text has no closing quote" : "a regex has no closing /";
        return false;
      }
      out->push_back({close == '"' ? Token::quoted : Token::regex, std::string(line.substr(i + 1, j - i - 1))});
      i = j + 1;
      // Refuses "a"b, which would otherwise read as two tokens, a text and the word b.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        *error = "a space must follow the closing " + std::string(1, close);
        return false;
      }
      continue;
    }
    // A word runs to the next blank, so a quote in its middle does not start a text.
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out->push_back({Token::word, std::string(line.substr(i, j - i))});
    i = j;
  }
  return true;
}

// The whole text must be a decimal number from min to max, both included; "08" is 8. *out is left
// alone on failure.
bool parse_number(const std::string& text, long min, long max, long* out) {
  // strtol itself would accept a sign, and it reads an empty text as 0 without an error.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtol sets errno when a number overflows but does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (*end || errno || v < min || v > max) return false;
  *out = v;
  return true;
}

// The comma sets *on and then returns true; for any other text *on stays as it was.
bool parse_onoff(const std::string& text, bool* on) {
  if (text == "on" || text == "1") return *on = true, true;
  if (text == "off" || text == "0") return *on = false, true;
  return false;
}

// A regex's source as regcomp takes it: \/ is a slash, the C escapes give
// their bytes, every other backslash pair is the regex's own.
bool regex_source(std::string_view raw, std::string* out, std::string* error) {
  // Works on whole backslash pairs, left to right. In \\n the first two characters are one pair
  // and are kept, so the n after them stays a letter and does not become a line feed.
  out->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out->push_back(raw[i]);
      continue;
    }
    const char e = raw[++i];
    if (e == '/') {
      out->push_back('/');
    } else if (e == 'x') {
      const int hi = i + 1 < raw.size() ? hex_digit(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *error = "\\x needs two hex digits";
        return false;
      }
      // The byte goes in bare, so \x2e is the regex's dot for any character, while \. passes
      // through as a pair and means a real dot.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (int b = named_escape(e); b >= 0 && e != 'b') {  // \b stays the regex's
      out->push_back(static_cast<char>(b));
    } else {
      out->push_back('\\');
      out->push_back(e);
    }
  }
  // regcomp takes a C string and would stop at the NUL, leaving a shorter pattern. Both \0 and
  // \x00 arrive here as that byte.
  if (out->find('\0') != std::string::npos) {
    *error = "a regex cannot hold a NUL byte: use a text";
    return false;
  }
  return true;
}

// "PORT", as 0, ttyM0 or /dev/ttyM0.
bool parse_port(std::string text, int* port) {
  // The prefixes come off one after the other: "/dev/ttyM3" becomes "ttyM3" and then "3".
  if (text.rfind("/dev/", 0) == 0) text = text.substr(5);
  if (text.rfind("ttyM", 0) == 0) text = text.substr(4);
  long v;
  if (!parse_number(text, 0, 63, &v)) return false;
  *port = static_cast<int>(v);
  return true;
}

// "N" as 1-8, or "DI5" / "DO5" for the kind the step addresses.
bool parse_point(std::string text, const char* kind, int* point) {
  // The kind is matched without regard to case. A bare "DI" is not longer than 2, keeps its
  // letters and fails as a number.
  if (text.size() > 2 && strncasecmp(text.c_str(), kind, 2) == 0) text = text.substr(2);
  long v;
  if (!parse_number(text, 1, 8, &v)) return false;
  *point = static_cast<int>(v);
  return true;
}

// A word of the scenario in a message: escaped, and a long one cut short.
std::string shown(const std::string& word) {
  // Cut before escaping, so the cut cannot fall inside an escape such as \x1b; the text shown can
  // therefore be longer than 40 characters.
  constexpr size_t kShownWord = 40;
  if (word.size() <= kShownWord) return escape(word);
  return escape(std::string_view(word).substr(0, kShownWord)) + "...";
}

// Checks the tokens of one line and fills one Step. It keeps references to the tokens, the step
// and the error text, which must outlive it, and it reads t_[0] unasked, so the line must have at
// least one token. After a failure the step may be partly filled and is of no use.
class LineParser {
 public:
  LineParser(const std::vector<Token>& t, Step* step, std::string* error) : t_(t), step_(*step), error_(*error) {}

  bool parse() {
    if (t_[0].kind != Token::word) return fail("a step starts with its name: send, expect, lines, break, hangup, "
                                               "di, wait");
    const std::string& name = t_[0].text;
    if (name == "send") return send();
    if (name == "expect") return expect();
    if (name == "lines") return lines();
    if (name == "break") return brk();
    if (name == "hangup") return hangup();
    if (name == "di") return di();
    if (name == "wait") return wait();
    return fail("unknown step '" + shown(name) + "': send, expect, lines, break, hangup, di, wait");
  }

 private:
  // Returns false so that a check can set its message and leave in one expression.
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  // Also answers for an index past the end, so callers may ask before they know the number of
  // tokens.
  bool word(size_t i) const { return i < t_.size() && t_[i].kind == Token::word; }
  bool count(size_t n, const char* usage) { return t_.size() == n || fail(std::string("usage: ") + usage); }

  bool port(size_t i) {
    if (!word(i) || !parse_port(t_[i].text, &step_.port))
      return fail("a port is a number 0-63 (or ttyM<N>), not '" + (i < t_.size() ? shown(t_[i].text) : "") + "'");
    return true;
  }

  // min is 1 for a break, while a wait or a limit may be 0.
  bool ms(size_t i, long min, int* out) {
    long v;
    if (!word(i) || !parse_number(t_[i].text, min, kMaxStepMs, &v))
      return fail("a time is a number of milliseconds from " + std::to_string(min) + " to " +
                  std::to_string(kMaxStepMs) + ", not '" + (i < t_.size() ? shown(t_[i].text) : "") + "'");
    *out = static_cast<int>(v);
    return true;
  }

  // An optional "within MS" from token i on.
  bool within(size_t i, const char* usage) {
    // No limit given: ms stays -1, which stands for the default. Otherwise exactly two more tokens
    // must follow, so surplus words are refused here as well.
    if (t_.size() == i) return true;
    if (t_.size() != i + 2 || !word(i) || t_[i].text != "within") return fail(std::string("usage: ") + usage);
    return ms(i + 1, 0, &step_.ms);
  }

  bool send() {
    constexpr const char* kUsage = "send PORT \"text\"";
    step_.kind = StepKind::send;
    // The count is checked first, which makes t_[2] exist below.
    if (!count(3, kUsage) || !port(1)) return false;
    if (t_[2].kind != Token::quoted) return fail("send takes a quoted text: send PORT \"text\\r\\n\"");
    return unescape(t_[2].text, &step_.data, &error_);
  }

  bool expect() {
    constexpr const char* kUsage = "expect PORT \"text\" | /regex/ [within MS]";
    constexpr const char* kDoUsage = "expect do N on|off [within MS]";
    // Tested before the port, because "do" would be refused as a port number.
    if (word(1) && t_[1].text == "do") {
      step_.kind = StepKind::expect_do;
      // The messages below read t_[2] and t_[3] directly, so both must exist by then.
      if (t_.size() < 4) return fail(std::string("usage: ") + kDoUsage);
      if (!word(2) || !parse_point(t_[2].text, "DO", &step_.point))
        return fail("a DO is a number 1-8 (or DO<N>), not '" + shown(t_[2].text) + "'");
      if (!word(3) || !parse_onoff(t_[3].text, &step_.on)) return fail("a DO is on or off, not '" + shown(t_[3].text) + "'");
      return within(4, kDoUsage);
    }
    // Only a lower limit here, as within() deals with what follows the pattern. When port() fails
    // it has already set its message, so plain false is enough.
    if (t_.size() < 3 || !port(1)) return t_.size() < 3 ? fail(std::string("usage: ") + kUsage) : false;
    if (t_[2].kind == Token::quoted) {
      step_.kind = StepKind::expect_text;
      if (!unescape(t_[2].text, &step_.data, &error_)) return false;
      if (step_.data.empty()) return fail("an expected text cannot be empty");
    } else if (t_[2].kind == Token::regex) {
      step_.kind = StepKind::expect_regex;
      if (!regex_source(t_[2].text, &step_.data, &error_)) return false;
      if (step_.data.empty()) return fail("an expected regex cannot be empty");
      regex_t re;
      // A trial compile, so that a bad pattern stops the scenario before anything runs; the step
      // keeps only the source. The group makes the ^ hold for every alternative: without it ^a|b
      // would let b match anywhere.
      if (regcomp(&re, ("^(" + step_.data + ")").c_str(), REG_EXTENDED) != 0)
        return fail("the regex /" + t_[2].text + "/ does not compile (POSIX extended syntax)");
      // Only a pattern that compiled may be freed.
      regfree(&re);
    } else {
      return fail(std::string("usage: ") + kUsage);
    }
    return within(3, kUsage);
  }

  bool lines() {
    step_.kind = StepKind::lines;
    if (t_.size() < 3) return fail("usage: lines PORT rts=0|1 dtr=0|1");
    if (!port(1)) return false;
    // Takes any number of settings in any order. A line not named stays at -1, and one named twice
    // gets its last value.
    for (size_t i = 2; i < t_.size(); ++i) {
      const std::string& w = t_[i].text;
      const size_t eq = w.find('=');
      bool on = false;
      if (t_[i].kind != Token::word || eq == std::string::npos || !parse_onoff(w.substr(eq + 1), &on))
        return fail("a line is set as rts=0|1 or dtr=0|1, not '" + shown(w) + "'");
      const std::string name = w.substr(0, eq);
      if (name == "rts") {
        step_.rts = on;
      } else if (name == "dtr") {
        step_.dtr = on;
      } else {
        return fail("the far end drives rts and dtr (our CTS, and DSR with DCD), not '" + shown(name) + "'");
      }
    }
    return true;
  }

  bool brk() {
    step_.kind = StepKind::brk;
    // The checks stop at the first failure, so the message belongs to that check and no missing
    // token is read.
    return count(3, "break PORT MS") && port(1) && ms(2, 1, &step_.ms);
  }

  bool hangup() {
    step_.kind = StepKind::hangup;
    return count(2, "hangup PORT") && port(1);
  }

  bool di() {
    step_.kind = StepKind::di;
    if (!count(3, "di N on|off")) return false;
    if (!word(1) || !parse_point(t_[1].text, "DI", &step_.point))
      return fail("a DI is a number 1-8 (or DI<N>), not '" + shown(t_[1].text) + "'");
    if (!word(2) || !parse_onoff(t_[2].text, &step_.on)) return fail("a DI is on or off, not '" + shown(t_[2].text) + "'");
    return true;
  }

  bool wait() {
    step_.kind = StepKind::wait;
    return count(2, "wait MS") && ms(1, 0, &step_.ms);
  }

  const std::vector<Token>& t_;
  Step& step_;
  std::string& error_;
};

// Tells which kinds add to Script::ports. A new kind of step with a port must be added here too,
// or its port would not be listed.
bool names_port(StepKind k) {
  return k == StepKind::send || k == StepKind::expect_text || k == StepKind::expect_regex || k == StepKind::lines ||
         k == StepKind::brk || k == StepKind::hangup;
}

}  // namespace

// On false *out holds what was decoded up to the mistake.
bool unescape(std::string_view quoted, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // tokenize() lets no text through that ends this way, so this matters for direct calls.
    if (++i >= quoted.size()) {
      *error = "a text ends in a lone backslash";
      return false;
    }
    const char e = quoted[i];
    if (e == '\\' || e == '"' || e == '\'' || e == '?') {
      out->push_back(e);
    } else if (e == 'x') {
      // Exactly two digits are taken, unlike in C: \x414 is the byte 0x41 followed by the
      // character 4.
      const int hi = i + 1 < quoted.size() ? hex_digit(quoted[i + 1]) : -1;
      const int lo = i + 2 < quoted.size() ? hex_digit(quoted[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *error = "\\x needs two hex digits";
        return false;
      }
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (int b = named_escape(e); b >= 0) {
      out->push_back(static_cast<char>(b));
    } else {
      *error = std::string("unknown escape \\") + e;
      return false;
    }
  }
  return true;
}

// unescape() gives the same bytes back. Since \x has two digits here as well, a digit that follows
// in the data cannot be drawn into the escape.
std::string escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
  }
  return out;
}

bool parse_script(std::string_view text, Script* out, std::string* error) {
  // Filled apart and moved to *out at the end, so a scenario with a mistake leaves *out untouched.
  Script s;
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank and comment lines count too, so the number is the one an editor shows.
    ++number;
    // Accepts files with CR LF line ends; the CR would otherwise stick to the last word.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<Token> tokens;
    std::string why;
    if (!tokenize(line, &tokens, &why)) {
      *error = std::to_string(number) + ": " + why;
      return false;
    }
    // Past this point the line holds something other than blanks, so both searches below find a
    // position and the parser has its first token.
    if (tokens.empty()) continue;
    Step step;
    step.line = number;
    // The step as written, for reports.
    const size_t first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t");
    step.text = std::string(line.substr(first, last - first + 1));
    LineParser parser(tokens, &step, &why);
    if (!parser.parse()) {
      *error = std::to_string(number) + ": " + why;
      return false;
    }
    // Must come before the move below, and keeps each port once, in order of first use.
    if (names_port(step.kind) && std::find(s.ports.begin(), s.ports.end(), step.port) == s.ports.end())
      s.ports.push_back(step.port);
    s.steps.push_back(std::move(step));
  }
  *out = std::move(s);
  return true;
}

}  // namespace devsim::script
