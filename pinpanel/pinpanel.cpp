// pinpanel.cgi: the DIO web form. The web server runs it once per request;
// it sets the DOs as the request asks, then prints every DI and DO and the
// form that submits back to itself.
#include <cstdio>
#include <cstdlib>

#include "cgi_request.h"
#include "dio.h"
#include "request_lock.h"

namespace {

using pinpanel::BodyResult;
using pinpanel::Method;

constexpr int kPoints = 8;  // DI and DO points alike; 1 to 8 on the page

// What the table shows for a point whose read failed: no point holds it.
constexpr int kReadFailed = -1;

constexpr const char* kHeader = "Content-Type:text/html;charset=iso-8859-1";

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

// An empty request is a look, like none at all: a visit without a query
// gets an empty QUERY_STRING from most servers (and an empty argument from
// some), and must not switch every DO off. A submitted form is never empty:
// its submit button has a name.
const char* nonempty(const char* request) { return request && *request != '\0' ? request : nullptr; }

}  // namespace

int main(int argc, char** argv) {
  const Method method = pinpanel::request_method();
  if (method == Method::other) {
    pinpanel::refuse_method("GET, HEAD, POST");
    return 0;
  }
  if (method == Method::head) {  // the header alone: nothing set, nothing read
    printf("%s%c%c\n", kHeader, 13, 10);
    return 0;
  }

  // A form's POST body stands where a GET has its query string.
  const char* request = nullptr;
  if (method == Method::post) {
    const BodyResult read = pinpanel::read_form_body(&request);
    if (read != BodyResult::ok) {
      pinpanel::refuse_body(read);
      return 0;
    }
  } else {
    request = getenv("QUERY_STRING");
  }
  request = nonempty(request);
  const char* argument = argc == 2 ? nonempty(argv[1]) : nullptr;

  // Any page the operator has open elsewhere could set the DOs with a link
  // or an image; the browser marks such a request, and it only looks.
  const bool refused = pinpanel::cross_site() && (request || argument);

  printf("%s%c%c\n", kHeader, 13, 10);
  fputs("<TITLE>DIO results</TITLE>\n", stdout);
  fputs("<H3>DIO results</H3>\n", stdout);

  // A page without writes is locked too, so that it never shows another
  // request half applied.
  const int lock = pinpanel::take_request_lock(pinpanel::LockMode::exclusive);
  if (refused) {
    fputs("No DO set: the request came from another site.<BR>\n", stdout);
  } else {
    if (argument) setdo(argument);
    if (request) setdo(request);
  }

  // A read that fails leaves its entry as it was: marked as failed.
  int din[kPoints], dout[kPoints];
  for (int point = 0; point < kPoints; ++point) {
    din[point] = dout[point] = kReadFailed;
    get_din_state(point, &din[point]);
    get_dout_state(point, &dout[point]);
  }
  pinpanel::release_request_lock(lock);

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
