// pinpanel.cgi: the DIO web form. The web server runs it once per request;
// it sets the DOs as the request asks, then prints every DI and DO and the
// form that submits back to itself.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "dio.h"

namespace {

constexpr int kPoints = 8;  // DI and DO points alike; 1 to 8 on the page

// Requests come in parallel from the web server, and each one's 8 DO writes
// would interleave with another's. An exclusive flock on this file, from the
// first write to the last read of the page, applies them one after another.
constexpr const char* kLockFile = "/run/lock/pinpanel.lock";
constexpr const char* kFallbackLockFile = "/tmp/pinpanel.lock";  // where /run/lock is missing

// Takes the request lock; returns its descriptor, or -1 if there is none to
// have. Opened read-only, which flock needs no more than, so any user
// the server runs programs as may take it; never through a symbolic link. A
// lock that cannot be had leaves the request unserialised rather than
// unanswered.
int take_request_lock() {
  constexpr int kFlags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(kLockFile, kFlags, 0644);
  if (fd < 0 && errno == ENOENT) fd = open(kFallbackLockFile, kFlags, 0644);  // no /run/lock
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Closing the descriptor releases the lock.
void release_request_lock(int fd) {
  if (fd >= 0) close(fd);
}

// What the request asked of each DO: read to set the DOs and to tick the
// checkboxes.
int dostatus[kPoints];

// The request is scanned as raw bytes, neither URL-decoded nor split into
// pairs: each capital O followed by a digit 1 to 8 asks for that DO on, and
// every DO not named is asked off. The byte after an O is examined in turn,
// so "OO1" still names DO1; the loop stops at the terminating NUL whatever
// the length, and compares unsigned bytes so that 0x80-0xFF never index.
void setdo(const char* request) {
  for (int& requested : dostatus) requested = 0;
  for (const char* p = request; *p != '\0'; ++p) {
    if (*p != 'O') continue;
    const auto next = static_cast<unsigned char>(p[1]);  // the NUL at worst
    if (next >= '1' && next <= '8') dostatus[next - '1'] = 1;
  }
  fputs("Set DO..<BR>\n", stdout);
  // A failed write shows on the page: the table reads the DO back.
  for (int point = 0; point < kPoints; ++point) set_dout_state(point, dostatus[point]);
}

}  // namespace

int main(int argc, char** argv) {
  printf("%s%c%c\n", "Content-Type:text/html;charset=iso-8859-1", 13, 10);
  fputs("<TITLE>DIO results</TITLE>\n", stdout);
  fputs("<H3>DIO results</H3>\n", stdout);

  // Defined but empty is a visit without a query: every DO goes off.
  const char* query = getenv("QUERY_STRING");
  // A page without writes is locked too, so that it never shows another
  // request half applied.
  const int lock = take_request_lock();
  if (argc == 2) setdo(argv[1]);
  if (query) setdo(query);

  // A read that fails leaves its entry as it was, so 0 is shown for it.
  int din[kPoints] = {};
  int dout[kPoints] = {};
  for (int point = 0; point < kPoints; ++point) {
    get_din_state(point, &din[point]);
    get_dout_state(point, &dout[point]);
  }
  release_request_lock(lock);

  fputs("<table><tr>", stdout);
  for (int point = 0; point < kPoints; ++point) printf("<td>DI%d = %d</td>", point + 1, din[point]);
  fputs("</tr><BR><tr>\n", stdout);
  for (int point = 0; point < kPoints; ++point) printf("<td>DO%d = %d</td>", point + 1, dout[point]);
  fputs("</tr></table><br>\n", stdout);

  fputs("<FORM action=pinpanel.cgi method=get>", stdout);
  for (int point = 0; point < kPoints; ++point) {
    if (dostatus[point] != 0)
      printf("<input type=checkbox name=O%d checked>DO%d ", point + 1, point + 1);
    else
      printf("<input type=checkbox name=O%d>DO%d ", point + 1, point + 1);
  }
  fputs("<br><input type=submit name=Submit<br>\n", stdout);
  fputs("</FORM>", stdout);
  return 0;
}
