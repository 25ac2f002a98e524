// pinpanel.cgi: the DIO web form. The web server runs it once per request;
// it sets the DOs as the request asks, then prints every DI and DO and the
// form that submits back to itself.
#include <cstdio>
#include <cstdlib>

#include "dio.h"

namespace {

constexpr int kPoints = 8;  // DI and DO points alike; 1 to 8 on the page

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

  if (argc == 2) setdo(argv[1]);
  // Defined but empty is a visit without a query: every DO goes off.
  if (const char* query = getenv("QUERY_STRING")) setdo(query);

  // A read that fails leaves its entry as it was, so 0 is shown for it.
  int din[kPoints] = {};
  int dout[kPoints] = {};
  for (int point = 0; point < kPoints; ++point) {
    get_din_state(point, &din[point]);
    get_dout_state(point, &dout[point]);
  }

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
