/* The guest side of the VM check: verdict lines, the host protocol, and
 * cases run one per child process under a time limit.
 *
 * Every verdict is one console line, "PASS name: detail", "FAIL name:
 * detail" or "SKIP name: detail" (SKIP: not counted). The host counts them.
 *
 * The host owns the far ends of /dev/ttyM0 and /dev/ttyM1 (unix sockets).
 * A request goes out on the console as "@@ TAG VERB ARGS" and the host
 * answers on the console's input with "TAG ok|fail|timeout [DATA]". The tag
 * is unique per request, so an answer meant for a case that was killed is
 * never taken as the answer of a later one.
 */
#pragma once

#include <stddef.h>

/* How far a wait may overrun its limit under TCG on a loaded machine. */
#define TIMING_SLACK_MS 1000

void vc_pass(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vc_fail(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* A line that says what could not be shown here; not counted. */
void vc_skip(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* PASS when ok, else FAIL, with the same detail. */
void vc_check(int ok, const char *name, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Milliseconds on the monotonic clock. */
long long vc_now_ms(void);
void vc_sleep_ms(int ms);

/* Sends "@@ TAG line" and waits for the host's answer. Returns 1 for "ok",
 * 0 otherwise; the text behind the status word is left in *data (static
 * storage, valid until the next request). */
int host_request(const char **data, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* The host writes len bytes to the far end of the port. Returns 1 on ok. */
int host_send(int port, const void *bytes, int len);
/* Takes up to len bytes that the host received from the port, waiting up to
 * timeout_ms for all of them. Returns the count taken (-1 on a protocol
 * failure). */
int host_recv(int port, void *bytes, int len, int timeout_ms);
/* The host forgets what it has received from the port so far. */
int host_drain(int port);

/* Runs fn in a child process that is killed after limit_s seconds. A child
 * that dies or overruns gets a FAIL line under name. */
void run_case(const char *name, void (*fn)(const char *name), int limit_s);
/* Runs this program again in a fresh process with the given mode argument,
 * under the same time limit rules. */
void run_fresh(const char *name, const char *mode, int limit_s);

/* Text helpers for detail strings. */
const char *hex_of(const void *bytes, int len);
/* Index of the first byte where a and b differ, or -1. */
int first_difference(const void *a, const void *b, int len);
