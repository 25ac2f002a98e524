/*
 * Turns the recorder's log into a scenario in two passes. The first reads the text line by line
 * into events and sorts them by time; the second walks them in order and hands each to a Writer,
 * which builds the script's text. The Writer gathers neighbouring bytes into one group and writes
 * it out before anything else, so steps keep the order of the events. Waits and limits are
 * measured from one running time, which starts at the program's start and only moves forward, so
 * the events must arrive sorted and finish() must come last.
 */
#include "recording.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "../core/serial_line.h"
#include "script.h"

namespace devsim::script {
namespace {

constexpr uint64_t kMs = 1000000;
// Pieces of data closer than this in time are one send or one expect.
constexpr uint64_t kJoinNs = 20 * kMs;
// Bytes of one step's text at most, so that lines stay readable.
constexpr size_t kPiece = 48;

// One readable line of the log. The pid is read but not kept, so bytes of several processes on one
// port can end up in one step. port is -1 for an lcm line and 0 to 63 for the others.
struct Event {
  uint64_t ns;
  int port;
  std::string kind;
  std::string args;  // the words after the kind
  std::string data;  // r and w: the bytes
};

// Takes lowercase digits only, which is what the recorder's log_line writes.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads "NS PID PORT KIND rest". With "1200 77 2 w 4f4b" the event gets port 2, kind "w" and the
// data "OK". On false *e may be half filled, so the caller must drop it.
bool parse_line(std::string_view line, Event* e) {
  char kind[32];
  unsigned long long ns;
  int pid, port, used = 0;
  const std::string text(line);
  // %n stores where the kind ends and does not count towards the 4. A port of -1 must go with the
  // kind lcm and lcm with -1; the upper limit of 63 is also the highest port a step can name.
  if (sscanf(text.c_str(), "%llu %d %d %31s%n", &ns, &pid, &port, kind, &used) != 4 || port < -1 || port > 63 ||
      (port == -1) != !strcmp(kind, "lcm"))
    return false;
  e->ns = ns;
  e->port = port;
  e->kind = kind;
  std::string rest = text.substr(static_cast<size_t>(used));
  // With nothing after the kind the search gives npos, and the erase leaves an empty string.
  rest.erase(0, rest.find_first_not_of(' '));
  e->args = rest;
  if (e->kind == "r" || e->kind == "w") {
    // Two digits make a byte, so an odd count means a damaged line, which is refused whole.
    if (rest.size() % 2) return false;
    for (size_t i = 0; i < rest.size(); i += 2) {
      const int hi = hex(rest[i]), lo = hex(rest[i + 1]);
      if (hi < 0 || lo < 0) return false;
      e->data.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  return true;
}

// Word number index, from 0, of words with one space between them; a missing word gives 0. Base 0
// lets strtoul take both the hex words with 0x and the plain decimal ones.
unsigned word_of(const std::string& args, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = args.find(' ', start);
    if (start == std::string::npos) return 0;
    ++start;
  }
  return static_cast<unsigned>(strtoul(args.c_str() + start, nullptr, 0));
}

// Short form of the settings, such as "8N1, flow none" after the rate; a rate code that gives a
// negative number is shown as "?".
std::string settings_text(tcflag_t iflag, tcflag_t cflag) {
  const int baud = baud_of_code(cflag & CBAUD);
  const int bits = (cflag & CSIZE) == CS5 ? 5 : (cflag & CSIZE) == CS6 ? 6 : (cflag & CSIZE) == CS7 ? 7 : 8;
  // CMSPAR turns odd and even parity into mark and space, so PARODD has to be read together with
  // it.
  const char* parity = !(cflag & PARENB) ? "N" : (cflag & CMSPAR) ? ((cflag & PARODD) ? "M" : "S")
                                                                   : ((cflag & PARODD) ? "O" : "E");
  std::string flow;
  if (cflag & CRTSCTS) flow += " rts/cts";
  if (iflag & IXON) flow += " xon";
  if (iflag & IXOFF) flow += " xoff";
  char buf[160];
  snprintf(buf, sizeof buf, "%s %d%s%d, flow%s%s", baud >= 0 ? std::to_string(baud).c_str() : "?", bits, parity,
           (cflag & CSTOPB) ? 2 : 1, flow.empty() ? " none" : flow.c_str(), (cflag & CLOCAL) ? ", clocal" : "");
  return buf;
}

// The status lines of a modem word, each on or off.
std::string status_names(unsigned word) {
  static constexpr std::pair<unsigned, const char*> kStatus[] = {
      {TIOCM_CTS, "CTS"}, {TIOCM_DSR, "DSR"}, {TIOCM_CAR, "DCD"}, {TIOCM_RNG, "RI"}};
  std::string out;
  for (const auto& [bit, name] : kStatus)
    out += std::string(out.empty() ? "" : " ") + name + ((word & bit) ? " on" : " off");
  return out;
}

// To the nearest millisecond, half up: 1499999 ns gives 1 and 1500000 ns gives 2.
long round_ms(uint64_t ns) { return static_cast<long>((ns + kMs / 2) / kMs); }
// Rounded up, so that a limit is not shorter than the time recorded: 2100000 ns gives 3.
long ceil_ms(uint64_t ns) { return static_cast<long>((ns + kMs - 1) / kMs); }

// Pieces of a group's bytes: a piece ends after a line feed or at kPiece.
std::vector<std::string> pieces(const std::string& data) {
  // Joined together the pieces are the data again, with the line feed kept in the piece it ends.
  // 100 bytes without a line feed give pieces of 48, 48 and 4.
  std::vector<std::string> out;
  std::string cur;
  for (char c : data) {
    cur.push_back(c);
    if (c == '\n' || cur.size() >= kPiece) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Builds the script's text. last_ns_ is the time the steps written so far have reached, and group_
// holds bytes not yet written; whatever writes a step or a comment must call flush() first, or
// those bytes would come out too late.
class Writer {
 public:
  explicit Writer(uint64_t start_ns) : last_ns_(start_ns) {}

  void data(const Event& e) {
    // The gap counts from the group's latest bytes, not its first: reads at 0, 15 and 30 ms stay
    // together, and one at 51 ms starts a new group. The subtraction is unsigned and relies on
    // sorted events.
    if (!group_.data.empty() && (group_.kind != e.kind || group_.port != e.port || e.ns - group_.last_ns > kJoinNs))
      flush();
    if (group_.data.empty()) {
      group_.kind = e.kind;
      group_.port = e.port;
      group_.first_ns = e.ns;
    }
    group_.last_ns = e.ns;
    group_.data += e.data;
  }

  // An input the program read: set at about the time it was read.
  void input(uint64_t ns, const std::string& step) {
    flush();
    // An event from before the start time counts as being at it; without the max the unsigned
    // difference would wrap to a huge wait.
    const uint64_t at = std::max(ns, last_ns_);
    if (round_ms(at - last_ns_) > 0) out_ += "wait " + std::to_string(round_ms(at - last_ns_)) + "\n";
    out_ += step + "\n";
    last_ns_ = at;
  }

  // An output the program set: expected within the time it took.
  void output(uint64_t ns, const std::string& step) {
    flush();
    const uint64_t at = std::max(ns, last_ns_);
    out_ += step + " within " + std::to_string(ceil_ms(at - last_ns_)) + "\n";
    last_ns_ = at;
  }

  void comment(const std::string& text) {
    // Ends the group, so bytes on both sides of a comment become separate steps. last_ns_ does not
    // move to the comment's own time, which the next step's wait or limit therefore includes.
    flush();
    out_ += "# " + text + "\n";
  }

  // The time to the end as a wait, so that a replay lets the program finish.
  void finish(uint64_t end_ns, const std::string& ended) {
    flush();
    // The comparison comes first because the difference is unsigned and would wrap if the end lay
    // before the last step.
    if (end_ns > last_ns_ && round_ms(end_ns - last_ns_) > 0) out_ += "wait " + std::to_string(round_ms(end_ns - last_ns_)) + "\n";
    if (!ended.empty()) out_ += "# the program ended: " + ended + "\n";
  }

  std::string& text() { return out_; }

 private:
  // Empty data means that no group is open.
  struct Group {
    std::string kind;
    int port = -1;
    uint64_t first_ns = 0, last_ns = 0;
    std::string data;
  };

  // Writes the open group as steps and closes it. Reads count from the group's first bytes, writes
  // up to its last, since an expect is met only when everything has been sent.
  void flush() {
    if (group_.data.empty()) return;
    const std::string port = std::to_string(group_.port);
    const std::vector<std::string> parts = pieces(group_.data);
    if (group_.kind == "r") {
      // The far end sent it at about the time the program read it.
      const uint64_t at = std::max(group_.first_ns, last_ns_);
      if (round_ms(at - last_ns_) > 0) out_ += "wait " + std::to_string(round_ms(at - last_ns_)) + "\n";
      for (const std::string& p : parts) out_ += "send " + port + " \"" + escape(p) + "\"\n";
    } else {
      const uint64_t at = std::max(group_.last_ns, last_ns_);
      for (size_t i = 0; i < parts.size(); ++i) {
        out_ += "expect " + port + " \"" + escape(parts[i]) + "\"";
        // Only the first piece carries the limit, which already spans the time to the group's last
        // bytes; the others give none and take the default.
        if (i == 0) out_ += " within " + std::to_string(ceil_ms(at - last_ns_));
        out_ += "\n";
      }
    }
    // The next step counts from the group's end. Reads at 10 and 25 ms give "wait 10" and one
    // send, and an input at 30 ms then gives "wait 5".
    last_ns_ = std::max(group_.last_ns, last_ns_);
    group_ = Group();
  }

  uint64_t last_ns_;
  Group group_;
  std::string out_;
};

}  // namespace

// Empty lines are passed over without being counted as skipped. A last line without a line feed is
// read like the others.
std::string recording_to_script(std::string_view log, const RecordingInfo& info, int* skipped) {
  std::vector<Event> events;
  int bad = 0;
  while (!log.empty()) {
    const size_t nl = log.find('\n');
    const std::string_view line = log.substr(0, nl);
    log = nl == std::string_view::npos ? std::string_view() : log.substr(nl + 1);
    if (line.empty()) continue;
    Event e;
    if (parse_line(line, &e))
      events.push_back(std::move(e));
    else
      ++bad;
  }
  if (skipped) *skipped = bad;
  // The processes of a program append on their own; their lines meet in time.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.ns < b.ns; });

  Writer w(info.start_ns);
  w.text() = "# devsim record: " + info.command + "\n"
             "# What the program read is sent by the far end, what it wrote is expected;\n"
             "# times are milliseconds on the monotonic clock from the program's start.\n";
  std::map<int, unsigned> status_seen;  // last status lines reported per port
  // The DIO points as the device starts them (all 0), then as last seen.
  bool din[8] = {}, dout[8] = {};
  for (const Event& e : events) {
    const std::string port = "ttyM" + std::to_string(e.port);
    if (e.kind == "r" || e.kind == "w") {
      w.data(e);
    } else if (e.kind == "lcm") {
      const unsigned cmd = word_of(e.args, 0), point = word_of(e.args, 1);
      const bool on = word_of(e.args, 2) != 0;
      // Keeps the index inside both arrays; a negative point turns into a large unsigned value and
      // is refused here too.
      if (point > 7) continue;
      // The log counts points from 0, the steps from 1: point 0 is "di 1".
      const std::string n = std::to_string(point + 1);
      // Only a change makes a step, so a program that polls an input a hundred times adds nothing
      // until it sees another value.
      if (cmd == 17 && din[point] != on) w.input(e.ns, "di " + n + (on ? " on" : " off"));
      if (cmd == 15 && dout[point] != on) w.output(e.ns, "expect do " + n + (on ? " on" : " off"));
      if (cmd == 17) din[point] = on;
      if (cmd == 15) dout[point] = on;
    } else if (e.kind == "open") {
      // Cuts off the "0x" that the text before it already supplies; without an x, npos + 1 is 0
      // and the whole argument stays.
      w.comment(port + " opened (flags 0x" + e.args.substr(e.args.find('x') + 1) + ")");
      // After a new open the first reading of the status lines is reported again, even if it is
      // the same as before.
      status_seen.erase(e.port);
    } else if (e.kind == "close") {
      w.comment(port + " closed");
    } else if (e.kind == "tcsetattr") {
      // The words are logged in the order iflag, oflag, cflag, lflag, hence 0 and 2.
      const tcflag_t iflag = word_of(e.args, 0), cflag = word_of(e.args, 2);
      char flags[96];
      snprintf(flags, sizeof flags, " (iflag 0x%x oflag 0x%x cflag 0x%x lflag 0x%x)", word_of(e.args, 0),
               word_of(e.args, 1), word_of(e.args, 2), word_of(e.args, 3));
      w.comment(port + " settings: " + settings_text(iflag, cflag) + flags);
    } else if (e.kind == "tcflush") {
      const unsigned sel = word_of(e.args, 0);
      w.comment(port + " flushes " + (sel == TCIFLUSH ? "its input" : sel == TCOFLUSH ? "its output" : "both queues"));
    } else if (e.kind == "mget") {
      const unsigned word = word_of(e.args, 0);
      auto it = status_seen.find(e.port);
      // A program that polls its modem word gets one comment per change instead of one per call.
      if (it != status_seen.end() && it->second == word) continue;
      status_seen[e.port] = word;
      w.comment(port + " reads its status lines: " + status_names(word));
    } else if (e.kind == "mset" || e.kind == "mbis" || e.kind == "mbic") {
      const unsigned word = word_of(e.args, 0);
      const char* how = e.kind == "mset" ? "sets" : e.kind == "mbis" ? "raises" : "drops";
      // mset gives the state of both lines, so both are named with on or off; mbis and mbic touch
      // only the bits in the word, so only those are named.
      std::string names;
      for (auto [bit, name] : {std::pair{TIOCM_DTR, "DTR"}, std::pair{TIOCM_RTS, "RTS"}})
        if (e.kind == "mset" || (word & static_cast<unsigned>(bit)))
          names += std::string(names.empty() ? "" : " ") + name +
                   (e.kind == "mset" ? ((word & static_cast<unsigned>(bit)) ? " on" : " off") : "");
      w.comment(port + " " + how + " " + (names.empty() ? "no line" : names));
    } else if (e.kind == "brk") {
      w.comment(port + (e.args == "on" ? " starts a break" : " ends its break"));
    } else if (e.kind == "sendbreak") {
      w.comment(port + " sends a break of " + e.args + " ms");
    } else if (e.kind == "iface") {
      w.comment(port + " selects interface " + e.args);
    }
  }
  // Writes the last open group too, so the text must not be taken before this.
  w.finish(info.end_ns, info.ended);
  return w.text();
}

}  // namespace devsim::script
