// send and recv: bytes through the port with the library's block calls,
// their time-limited forms where a limit is given.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "escapes.h"
#include "port_access.h"
#include "sio.h"

namespace siotool {

using fieldkit::cli::fail;
using fieldkit::cli::kExitFailed;
using fieldkit::cli::kExitOk;
using fieldkit::cli::same;
using fieldkit::cli::usage_error;

namespace {

constexpr int kChunk = 4096;
// recv asks the library in slices of this length, so that what arrives is
// printed as it comes.
constexpr long kSliceMs = 100;

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A time limit over the whole command; none when ms < 0.
struct Limit {
  long ms;
  long long end;
  explicit Limit(long limit_ms) : ms(limit_ms), end(now_ms() + (limit_ms < 0 ? 0 : limit_ms)) {}
  bool set() const { return ms >= 0; }
  int left() const {
    const long long l = end - now_ms();
    return l < 0 ? 0 : static_cast<int>(l);
  }
};

// Sends n bytes; returns once they have left the port, or exits 1 when the
// line hangs up or the limit passes first.
void send_bytes(int port, const char* data, int n, const Limit& limit, long* sent) {
  const int w = limit.set() ? sio_block_write_timeout(port, data, n, limit.left()) : sio_block_write(port, data, n);
  // Without a limit, only a dead line ends the call early.
  if (w == SIO_ERR_IO || (!limit.set() && w >= 0 && w < n))
    fail(kExitFailed, "port %d: the line hung up after %ld bytes", port, *sent + (w > 0 ? w : 0));
  if (w < 0) library_failure(port, limit.set() ? "sio_block_write_timeout" : "sio_block_write", w);
  const int queued = limit.set() ? sio_oqueue(port) : 0;
  if (w == n && queued <= 0) {
    *sent += w;
    return;
  }
  // Dropped, so that closing the port does not wait for them.
  sio_flush(port, 1);
  *sent += w - (queued > 0 ? queued : 0);
  fail(kExitFailed, "port %d: the time limit of %ld ms passed with %ld bytes sent; the rest is dropped "
                    "(flow control holding the line?)",
       port, limit.ms, *sent);
}

void send_stdin(int port, const Limit& limit, long* sent) {
  char buf[kChunk];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(kExitFailed, "standard input: %s", strerror(errno));
    if (n == 0) return;
    send_bytes(port, buf, static_cast<int>(n), limit, sent);
  }
}

// What the options of send and recv asked for.
struct Options {
  bool escapes = false;
  long timeout_ms = -1;
  long count = 0;
  int until = -1;
  const char* request = nullptr;  // recv --send, as typed
} g_options;

int one_character(const char* text);

void on_option(int id, const char* arg) {
  if (id == 'e') g_options.escapes = true;
  if (id == 't') g_options.timeout_ms = parse_number("--timeout", arg, 0, 0x7fffffff);
  if (id == 'u') g_options.until = one_character(arg);
  if (id == 'c') g_options.count = parse_number("--count", arg, 1, 0x7fffffff);
  if (id == 's') g_options.request = arg;
}

constexpr fieldkit::cli::Option kTimeout = {"timeout", 't', "MS", "give up after MS milliseconds (exit status 1)"};

int one_character(const char* text) {
  char out[8];
  const char* bad = nullptr;
  if (strlen(text) < sizeof out && decode_escapes(text, out, &bad) == 1) return static_cast<unsigned char>(out[0]);
  usage_error("--until: '%s' is not one character (or an escape such as \\n or \\x03)", text);
}

}  // namespace

int send_command(int argc, char** argv) {
  static constexpr fieldkit::cli::Option kOptions[] = {
      {"escapes", 'e', nullptr, "TEXT holds C escapes: \\r \\n \\t \\e \\\\ \\0 to\n\\377, \\x0 to \\xff ..."},
      kTimeout,
      {}};
  if (read_command_line("send N TEXT|- [--escapes] [--timeout MS]", kOptions, argc, argv, on_option) != 2)
    usage_error("send takes a port number and a text (- for standard input)");
  const bool escapes = g_options.escapes;
  const long timeout_ms = g_options.timeout_ms;
  const int port = parse_port(argv[0]);
  char* text = argv[1];
  const bool from_stdin = same(text, "-");
  if (from_stdin && escapes) usage_error("send: --escapes applies to a text, not to standard input");
  long length = static_cast<long>(strlen(text));
  if (escapes) {
    const char* bad = nullptr;
    length = decode_escapes(text, text, &bad);  // never longer: decoded in place
    if (length < 0) usage_error("send: unknown escape at '%.4s'", bad);
  }
  if (length > 0x7fffffff) usage_error("send: the text is too long");
  open_port(port);
  const Limit limit(timeout_ms);
  long sent = 0;
  if (from_stdin)
    send_stdin(port, limit, &sent);
  else if (length > 0)
    send_bytes(port, text, static_cast<int>(length), limit, &sent);
  return kExitOk;
}

int recv_command(int argc, char** argv) {
  static constexpr fieldkit::cli::Option kOptions[] = {
      kTimeout,
      {"until", 'u', "CHAR", "end after the byte CHAR (a character, or an\nescape: \\n \\x03)"},
      {"count", 'c', "N", "end after N bytes"},
      {"send", 's', "TEXT", "send TEXT (with C escapes) once the port is\nopen, then receive"},
      {}};
  if (read_command_line("recv N [--timeout MS] [--until CHAR] [--count N] [--send TEXT]", kOptions, argc, argv,
                        on_option) != 1)
    usage_error("recv takes one port number");
  const long timeout_ms = g_options.timeout_ms, count = g_options.count;
  const int until = g_options.until;
  char* request = nullptr;
  long request_length = 0;
  if (g_options.request) {
    // Decoded into a copy: a decoded text is never longer.
    request = static_cast<char*>(malloc(strlen(g_options.request) + 1));
    if (!request) fail(kExitFailed, "out of memory");
    const char* bad = nullptr;
    request_length = decode_escapes(g_options.request, request, &bad);
    if (request_length < 0) usage_error("recv: --send: unknown escape at '%.4s'", bad);
  }
  const int port = parse_port(argv[0]);
  open_port(port);
  const Limit limit(timeout_ms);
  // Sent after the open, which empties the input queue, so that the answer
  // to it is kept.
  long sent = 0;
  if (request && request_length > 0) send_bytes(port, request, static_cast<int>(request_length), limit, &sent);
  free(request);
  char buf[kChunk];
  long got = 0;
  for (;;) {
    int slice = static_cast<int>(kSliceMs);
    if (limit.set()) {
      if (limit.left() == 0) break;
      if (limit.left() < slice) slice = limit.left();
    }
    int want = static_cast<int>(sizeof buf);
    if (count && count - got < want) want = static_cast<int>(count - got);
    const int n = until >= 0 ? sio_linput_timeout(port, buf, want, until, slice)
                             : sio_block_read_timeout(port, buf, want, slice);
    if (n == SIO_ERR_IO) fail(kExitFailed, "port %d: the line hung up after %ld bytes", port, got);
    if (n < 0) library_failure(port, until >= 0 ? "sio_linput_timeout" : "sio_block_read_timeout", n);
    write_stdout(buf, n);
    got += n;
    if (until >= 0 && n > 0 && static_cast<unsigned char>(buf[n - 1]) == until) return kExitOk;
    if (count && got >= count) return kExitOk;
  }
  if (until >= 0) {
    char awaited[16];
    if (until > 0x20 && until < 0x7f)
      snprintf(awaited, sizeof awaited, "'%c'", until);
    else
      snprintf(awaited, sizeof awaited, "\\x%02x", until);
    fail(kExitFailed, "port %d: the time limit of %ld ms passed after %ld bytes, before %s", port, timeout_ms, got,
         awaited);
  }
  if (count) fail(kExitFailed, "port %d: the time limit of %ld ms passed after %ld of %ld bytes", port, timeout_ms, got, count);
  if (got == 0) fail(kExitFailed, "port %d: nothing received in %ld ms", port, timeout_ms);
  return kExitOk;
}

}  // namespace siotool
