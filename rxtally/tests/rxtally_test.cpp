// rxtally end to end: the built program against TCP servers on 127.0.0.1
// that the tests run themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "program.h"

namespace {

using devsim::testkit::Program;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string program() { return RXTALLY_PATH; }

// Under the emulator in cross builds; its stderr is the test's own, which
// Rxtally points at a file while it starts.
const Program::Options kOptions{.emulated = true, .stderr_to_log = true};

// The program as a child process whose stderr goes to a file of its own:
// this process's stderr points at the file while the child starts, so the
// child inherits it, and is put back at once.
class Rxtally {
 public:
  explicit Rxtally(std::vector<std::string> args)
      : file_(std::tmpfile()), saved_(redirect(file_)), child_(with_program(std::move(args)), kOptions) {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }
  ~Rxtally() {
    if (file_) std::fclose(file_);
  }
  Rxtally(const Rxtally&) = delete;
  Rxtally& operator=(const Rxtally&) = delete;

  Program& process() { return child_; }

  // What the program wrote on stderr; read once it has ended.
  std::string errors() const {
    std::string all;
    if (!file_) return all;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0; at += n)
      all.append(chunk, static_cast<size_t>(n));
    return all;
  }

 private:
  static int redirect(FILE* to) {
    if (!to) return -1;
    fflush(stderr);
    int saved = dup(2);
    if (saved >= 0) dup2(fileno(to), 2);
    return saved;
  }
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    return args;
  }

  FILE* file_;
  int saved_;
  Program child_;
};

// A TCP socket bound to an ephemeral loopback port; listening unless told
// otherwise (a bound socket that does not listen refuses connections and
// keeps the port from being taken meanwhile).
class Server {
 public:
  explicit Server(bool listening = true) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (listening && listen(fd_, 4) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot set up a loopback server";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Server() {
    if (conn_ >= 0) close(conn_);
    if (fd_ >= 0) close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }

  // Waits for the program to connect; false if it did not within timeout.
  bool accept_within(milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn_ = accept(fd_, nullptr, nullptr);
    return conn_ >= 0;
  }

  // Sends n bytes (a repeating pattern); false if the peer stopped taking
  // them before the deadline.
  bool send_bytes(uint64_t n, milliseconds timeout = milliseconds(120000)) {
    static unsigned char chunk[65536];
    auto deadline = Clock::now() + timeout;
    while (n > 0) {
      pollfd pfd{conn_, POLLOUT, 0};
      if (poll(&pfd, 1, 1000) < 0 || Clock::now() > deadline) return false;
      if (!(pfd.revents & POLLOUT)) continue;
      size_t len = n < sizeof chunk ? static_cast<size_t>(n) : sizeof chunk;
      ssize_t w = send(conn_, chunk, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (w > 0) n -= static_cast<uint64_t>(w);
    }
    return true;
  }

  // True if the program has sent anything (it never should).
  bool peer_sent_something() {
    unsigned char b;
    return recv(conn_, &b, 1, MSG_DONTWAIT) > 0;
  }

  // Ends the connection: an orderly close, or a reset.
  void close_connection(bool reset = false) {
    if (reset) {
      linger lg{1, 0};
      setsockopt(conn_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(conn_);
    conn_ = -1;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

// Single lines, as Program::line gives them (without the line feed).
std::string connected(long port) { return "TCP port [" + std::to_string(port) + "] connection OK."; }
std::string report(long port, uint64_t n) {
  return "port [" + std::to_string(port) + "]: rxcnt = " + std::to_string(n);
}
// The closing lines: the final total comes between the two messages.
std::string ending(long port, uint64_t total) {
  return "Connection lost from read!\n" + report(port, total) + "\nStoping port " + std::to_string(port) + "\n";
}

// Parses a report line of the given port; nothing if it is not one.
std::optional<uint64_t> report_count(const std::string& line, long port) {
  std::string head = "port [" + std::to_string(port) + "]: rxcnt = ";
  if (line.rfind(head, 0) != 0) return std::nullopt;
  std::string digits = line.substr(head.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits);
}

TEST(rxtally_usage, wrong_argument_count_prints_usage_and_connects_nowhere) {
  Server server;
  const std::string port = std::to_string(server.port());
  const std::vector<std::vector<std::string>> cases = {
      {}, {"127.0.0.1"}, {"127.0.0.1", port, "extra"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    Rxtally r(args);
    auto& p = r.process();
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.rest(milliseconds(10000)), "Usage: " + program() + " ip tcpport\n");
    EXPECT_EQ(p.wait(milliseconds(10000)), 255);
    EXPECT_EQ(r.errors(), "rxtally: expected 2 arguments, got " + std::to_string(args.size()) + "\n");
    EXPECT_FALSE(server.accept_within(milliseconds(200)));
  }
}

// Each failure: the fixed message on stdout, and why on stderr. Every
// address here is this host or none at all: "127.1" is what inet_addr reads
// as 127.0.0.1.
TEST(rxtally_connect, fails_with_nothing_listening_or_an_unusable_address) {
  Server closed(false);
  const std::string port = std::to_string(closed.port());
  struct Case {
    std::string ip, port, why;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", port, "connect to 127.0.0.1 port " + port + ": Connection refused"},
      {"127.0.0.1", "http", "connect to 127.0.0.1 port 0: Connection refused"},  // not a number: port 0
      {"localhost", port, "'localhost' is not a dotted IPv4 address"},           // no name lookup
      {"127.0.0.1.5", port, "'127.0.0.1.5' is not a dotted IPv4 address"},
      {"127.1", port,
       "'127.1' is not a dotted IPv4 address (read as 127.0.0.1): connect to port " + port +
           ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.port);
    Rxtally r({c.ip, c.port});
    auto& p = r.process();
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.rest(milliseconds(10000)), "Connect fail !\n");
    EXPECT_EQ(p.wait(milliseconds(10000)), 255);
    EXPECT_EQ(r.errors(), "rxtally: " + c.why + "\n");
  }
}

// A short burst, then an orderly close: no periodic report, then the
// closing lines with the total, exit 0 and nothing on stderr. The port may be
// given above 65535: the connection uses its low 16 bits, the messages the
// number given.
TEST(rxtally_burst, short_burst_then_close_ends_with_the_total) {
  Server server;
  for (long given : {long{server.port()}, server.port() + 65536L, server.port() + 3 * 65536L}) {
    SCOPED_TRACE(given);
    Rxtally r({"127.0.0.1", std::to_string(given)});
    auto& p = r.process();
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(server.accept_within(milliseconds(10000)));
    EXPECT_EQ(p.line(milliseconds(10000)), connected(given));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(server.send_bytes(100));
      std::this_thread::sleep_for(milliseconds(300));
    }
    EXPECT_FALSE(server.peer_sent_something());
    server.close_connection();
    EXPECT_EQ(p.rest(milliseconds(8000)), ending(given, 300));
    EXPECT_EQ(p.wait(milliseconds(5000)), 0);
    EXPECT_EQ(r.errors(), "");
  }
}

TEST(rxtally_burst, reset_connection_is_a_read_error_and_exits_one) {
  Server server;
  Rxtally r({"127.0.0.1", std::to_string(server.port())});
  auto& p = r.process();
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(server.accept_within(milliseconds(10000)));
  EXPECT_EQ(p.line(milliseconds(10000)), connected(server.port()));
  ASSERT_TRUE(server.send_bytes(200));
  std::this_thread::sleep_for(milliseconds(500));
  server.close_connection(true);
  EXPECT_EQ(p.rest(milliseconds(8000)), ending(server.port(), 200));
  EXPECT_EQ(p.wait(milliseconds(5000)), 1);
  EXPECT_EQ(r.errors(), "rxtally: read: Connection reset by peer\n");
}

// A silent server gets a zero report; bytes that come after it and before a
// close a few seconds later still show, in the final total.
TEST(rxtally_report, silent_server_gets_a_zero_report_then_the_final_total) {
  Server server;
  Program p({program(), "127.0.0.1", std::to_string(server.port())}, kOptions);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(server.accept_within(milliseconds(10000)));
  ASSERT_EQ(p.line(milliseconds(10000)), connected(server.port()));
  auto t0 = Clock::now();
  EXPECT_EQ(p.line(milliseconds(16000)), report(server.port(), 0));
  auto waited = Clock::now() - t0;
  // 10 whole seconds of a 1-second clock, checked at least once a second:
  // 9 to 11 s after the connection; the margins allow for a slow reader.
  EXPECT_GT(waited, milliseconds(7000));
  EXPECT_LT(waited, milliseconds(14000));
  ASSERT_TRUE(server.send_bytes(777));
  std::this_thread::sleep_for(milliseconds(500));
  server.close_connection();
  EXPECT_EQ(p.rest(milliseconds(8000)), ending(server.port(), 777));
  EXPECT_EQ(p.wait(milliseconds(5000)), 0);
}

// The total counts everything since the connection was made, is never reset
// between reports, and stays exact past 2^31 bytes.
TEST(rxtally_report, totals_grow_and_are_never_reset_past_two_gigabytes) {
  constexpr uint64_t kFirst = 100000;
  constexpr uint64_t kSecond = (uint64_t{1} << 31) + 4321;
  Server server;
  const long port = server.port();
  Program p({program(), "127.0.0.1", std::to_string(port)}, kOptions);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(server.accept_within(milliseconds(10000)));
  ASSERT_EQ(p.line(milliseconds(10000)), connected(port));
  ASSERT_TRUE(server.send_bytes(kFirst));
  EXPECT_EQ(p.line(milliseconds(16000)), report(port, kFirst));

  ASSERT_TRUE(server.send_bytes(kSecond, milliseconds(180000)));
  uint64_t last = kFirst;
  int reports = 1;
  auto deadline = Clock::now() + seconds(30);
  while (last != kFirst + kSecond && Clock::now() < deadline) {
    auto l = p.line(milliseconds(15000));
    ASSERT_TRUE(l.has_value()) << "no report";
    auto n = report_count(*l, port);
    ASSERT_TRUE(n.has_value()) << *l;
    EXPECT_GE(*n, last);
    last = *n;
    ++reports;
  }
  EXPECT_EQ(last, kFirst + kSecond);
  EXPECT_GE(reports, 2);
  server.close_connection();
  EXPECT_EQ(p.rest(milliseconds(8000)), ending(port, kFirst + kSecond));
  EXPECT_EQ(p.wait(milliseconds(5000)), 0);
}

}  // namespace
