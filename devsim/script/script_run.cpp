#include "script_run.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <regex.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace devsim::script {
namespace {

constexpr uint64_t kMs = 1000000;
// How much of what came a report shows.
constexpr size_t kShown = 160;
// What a far end keeps unread at most; past it, it reads no more (and the
// line holds the program's output up, as a far end that does not read does).
constexpr size_t kMaxReceived = 1u << 20;

void sleep_until(uint64_t deadline_ns) {
  const uint64_t now = monotonic_ns();
  if (now >= deadline_ns) return;
  const uint64_t ns = deadline_ns - now;
  timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Built by appending: gcc 12 at -O3 warns falsely (-Wrestrict) on
// "literal" + std::string.
std::string quoted(std::string_view bytes) {
  std::string text = "\"";
  text += escape(bytes.size() > kShown ? bytes.substr(0, kShown) : bytes);
  text += bytes.size() > kShown ? "\"..." : "\"";
  return text;
}

// A regular expression as a scenario writes it, /like this/.
std::string slashed(std::string_view source) {
  std::string text = "/";
  text += source;
  text += '/';
  return text;
}

std::string came_text(const std::string& received, int limit_ms) {
  if (received.empty()) return "nothing within " + std::to_string(limit_ms) + " ms";
  return quoted(received) + ", then nothing more within " + std::to_string(limit_ms) + " ms";
}

// A regex anchored at the first byte not taken yet.
class Regex {
 public:
  explicit Regex(const std::string& source) {
    ok_ = regcomp(&re_, ("^(" + source + ")").c_str(), REG_EXTENDED) == 0;
  }
  ~Regex() {
    if (ok_) regfree(&re_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool ok() const { return ok_; }
  // The length of the match at the start of text, or -1.
  long match(const std::string& text) const {
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    if (regexec(&re_, text.data(), 1, m, REG_STARTEND) != 0 || m[0].rm_so != 0) return -1;
    return static_cast<long>(m[0].rm_eo);
  }

 private:
  regex_t re_{};
  bool ok_ = false;
};

}  // namespace

Runner::Runner(State& st, std::string dir, const Script& script, Timing timing)
    : st_(st), dir_(std::move(dir)), script_(script), timing_(timing) {
  for (int p : script_.ports) fars_.push_back(Far{p, -1, {}});
}

Runner::~Runner() {
  for (Far& f : fars_) detach(f);
}

Runner::Far* Runner::far(int port) {
  for (Far& f : fars_)
    if (f.port == port) return &f;
  return nullptr;
}

bool Runner::attach(Far& f, std::string* why) {
  if (f.fd >= 0) return true;
  const std::string link = dir_ + "/ttyM" + std::to_string(f.port) + ".peer";
  PortState& p = st_.serial.port[f.port];
  // A far end that has just gone (an earlier scenario's) may not be seen
  // gone by the line's holder yet, and the hang-up that follows it replaces
  // the port's pty (absent for a moment): both are over before this far end
  // comes, so that they cannot catch the program of this run.
  for (int i = 0; i < 1000 && p.peer_attached.load() && open_descriptors(p.peer_holder) == 0; ++i) usleep(1000);
  for (int i = 0; i < 1000 && p.hangup_request.load() != p.hangup_done.load(); ++i) usleep(1000);
  char path[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  if (!p.present.load() || n <= 0) {
    *why = "ttyM" + std::to_string(f.port) + " has no far end to play: " +
           (p.present.load() ? "it is linked or plugged, so no " + link + " exists"
                              : "the device has no such port");
    return false;
  }
  path[n] = '\0';
  // The pty itself, not the link, so that a preload in this process leaves
  // it alone: the far end's lines are kept here, as its driver would.
  f.fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) {
    *why = "cannot open " + link + ": " + strerror(errno);
    return false;
  }
  termios tio;
  if (tcgetattr(f.fd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(f.fd, TCSANOW, &tio);
    store_termios(p.peer_tio, tio);
  }
  // A far end hears what comes after it is there, not what an earlier one left.
  tcflush(f.fd, TCIFLUSH);
  // As a far end's driver does at its first open: DTR and RTS rise.
  if (open_descriptors(p.peer_holder) == 0) p.peer_out.store(TIOCM_DTR | TIOCM_RTS, std::memory_order_release);
  add_holder(p.peer_holder, getpid());
  p.peer_opens.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void Runner::detach(Far& f) {
  if (f.fd < 0) return;
  PortState& p = st_.serial.port[f.port];
  close(f.fd);
  f.fd = -1;
  f.received.clear();
  remove_holder(p.peer_holder, getpid());
  if (open_descriptors(p.peer_holder) != 0) return;
  p.peer_out.store(0, std::memory_order_release);
  p.peer_in_break.store(0, std::memory_order_release);
}

void Runner::pump(uint64_t deadline_ns) {
  std::vector<pollfd> fds;
  for (;;) {
    if (stopped()) return;
    fds.clear();
    for (const Far& f : fars_)
      if (f.fd >= 0 && f.received.size() < kMaxReceived) fds.push_back({f.fd, POLLIN, 0});
    const uint64_t now = monotonic_ns();
    const int wait_ms = now >= deadline_ns ? 0 : static_cast<int>(std::min<uint64_t>((deadline_ns - now) / kMs + 1, 10));
    if (fds.empty()) {
      if (now >= deadline_ns) return;
      sleep_until(std::min(deadline_ns, now + 10 * kMs));
      continue;
    }
    const int n = poll(fds.data(), fds.size(), wait_ms);
    bool took = false;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) continue;
      took = true;
      for (Far& f : fars_)
        if (f.fd == fds[i].fd) f.received.append(buf, static_cast<size_t>(got));
    }
    // What is there is taken before the deadline counts; the cap above ends
    // a flood.
    if (took) continue;
    if (monotonic_ns() >= deadline_ns) return;
    // A far end whose line is gone reports it at once: no spinning on it.
    if (n > 0) sleep_until(monotonic_ns() + kMs);
  }
}

uint64_t Runner::limit_ns(const Step& s) const {
  const double ms = s.ms < 0 ? kDefaultLimitMs : s.ms * timing_.scale;
  return static_cast<uint64_t>((ms + timing_.tolerance_ms) * static_cast<double>(kMs));
}

bool Runner::run(Failure* failure, const std::function<std::string()>& note) {
  for (const Step& s : script_.steps) {
    if (step(s, failure) && !stopped()) continue;
    if (stopped()) {
      failure->expected = "the step to end";
      failure->came = "a signal stopped the scenario";
    }
    failure->step = &s;
    if (note) failure->note = note();
    return false;
  }
  return true;
}

bool Runner::open_far_ends(std::string* why) {
  for (Far& f : fars_)
    if (!attach(f, why)) return false;
  return true;
}

bool Runner::expect(const Step& s, Far& f, Failure* failure) {
  const uint64_t limit = limit_ns(s);
  const uint64_t deadline = monotonic_ns() + limit;
  const int limit_ms = static_cast<int>(limit / kMs);
  std::unique_ptr<Regex> re;
  if (s.kind == StepKind::expect_regex) {
    re = std::make_unique<Regex>(s.data);
    if (!re->ok()) {
      failure->expected = slashed(s.data);
      failure->came = "(the regex does not compile)";
      return false;
    }
  }
  for (;;) {
    pump(0);
    const std::string& got = f.received;
    if (s.kind == StepKind::expect_text) {
      const size_t n = std::min(got.size(), s.data.size());
      if (got.compare(0, n, s.data, 0, n) != 0) {
        // What came instead, and a little more of it if it is on its way.
        pump(monotonic_ns() + 20 * kMs);
        failure->expected = quoted(s.data);
        failure->came = quoted(got.substr(0, std::max(s.data.size() + 16, size_t{32})));
        return false;
      }
      if (got.size() >= s.data.size()) {
        f.received.erase(0, s.data.size());
        return true;
      }
    } else if (long m = re->match(got); m >= 0) {
      f.received.erase(0, static_cast<size_t>(m));
      return true;
    }
    if (monotonic_ns() >= deadline || stopped()) {
      failure->expected = s.kind == StepKind::expect_text ? quoted(s.data) : slashed(escape(s.data));
      failure->came = came_text(got, limit_ms);
      return false;
    }
    pump(std::min(deadline, monotonic_ns() + 10 * kMs));
  }
}

bool Runner::send(const Step& s, Far& f, Failure* failure) {
  const uint64_t deadline = monotonic_ns() + limit_ns(s);
  PortState& p = st_.serial.port[s.port];
  // Bytes for a port that nobody has open would be lost, as on a UART.
  while (open_descriptors(p) == 0) {
    if (monotonic_ns() >= deadline || stopped()) {
      failure->expected = "the program to have ttyM" + std::to_string(s.port) + " open";
      failure->came = "no open within " + std::to_string(limit_ns(s) / kMs) + " ms";
      return false;
    }
    pump(monotonic_ns() + 5 * kMs);
  }
  size_t off = 0;
  while (off < s.data.size()) {
    const ssize_t n = write(f.fd, s.data.data() + off, s.data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      failure->expected = "to send " + quoted(s.data);
      failure->came = std::string("write failed: ") + strerror(errno);
      return false;
    }
    if (monotonic_ns() >= deadline || stopped()) {
      failure->expected = "to send " + quoted(s.data);
      failure->came = "only " + std::to_string(off) + " bytes went: the line took no more";
      return false;
    }
    // Reading on meanwhile, so that a program that waits to write its
    // answer does not hold the line up.
    pump(monotonic_ns() + 2 * kMs);
  }
  return true;
}

bool Runner::step(const Step& s, Failure* failure) {
  Far* f = s.port >= 0 ? far(s.port) : nullptr;
  if (f && s.kind != StepKind::hangup && !attach(*f, &failure->came)) {
    failure->expected = "a far end on ttyM" + std::to_string(s.port);
    return false;
  }
  PortState* p = s.port >= 0 ? &st_.serial.port[s.port] : nullptr;
  switch (s.kind) {
    case StepKind::send:
      return send(s, *f, failure);
    case StepKind::expect_text:
    case StepKind::expect_regex:
      return expect(s, *f, failure);
    case StepKind::lines: {
      int out = p->peer_out.load(std::memory_order_acquire);
      if (s.rts >= 0) out = s.rts ? out | TIOCM_RTS : out & ~TIOCM_RTS;
      if (s.dtr >= 0) out = s.dtr ? out | TIOCM_DTR : out & ~TIOCM_DTR;
      p->peer_out.store(out, std::memory_order_release);
      return true;
    }
    case StepKind::brk:
      p->peer_in_break.store(1, std::memory_order_release);
      p->peer_breaks.fetch_add(1, std::memory_order_acq_rel);
      pump(monotonic_ns() + static_cast<uint64_t>(s.ms) * kMs);
      p->peer_in_break.store(0, std::memory_order_release);
      return true;
    case StepKind::hangup: {
      detach(*f);
      // The far end is gone once the line's holder has seen it go.
      const uint64_t deadline = monotonic_ns() + limit_ns(s);
      while (p->peer_attached.load(std::memory_order_acquire)) {
        if (monotonic_ns() >= deadline || stopped()) {
          failure->expected = "the line to see its far end go";
          failure->came = "ttyM" + std::to_string(s.port) + " still shows a far end";
          return false;
        }
        pump(monotonic_ns() + 5 * kMs);
      }
      return true;
    }
    case StepKind::di:
      st_.lcm.din[s.point - 1].store(s.on ? 1 : 0, std::memory_order_release);
      return true;
    case StepKind::expect_do: {
      const uint64_t limit = limit_ns(s);
      const uint64_t deadline = monotonic_ns() + limit;
      for (;;) {
        const int32_t v = st_.lcm.dout[s.point - 1].load(std::memory_order_acquire);
        if ((v != 0) == s.on) return true;
        if (monotonic_ns() >= deadline || stopped()) {
          failure->expected = "DO" + std::to_string(s.point) + (s.on ? " on" : " off");
          failure->came = "DO" + std::to_string(s.point) + (v ? " on" : " off") + " for " +
                          std::to_string(limit / kMs) + " ms";
          return false;
        }
        pump(monotonic_ns() + 5 * kMs);
      }
    }
    case StepKind::wait:
      pump(monotonic_ns() + static_cast<uint64_t>(s.ms * timing_.scale * static_cast<double>(kMs)));
      return true;
  }
  return false;
}

}  // namespace devsim::script
