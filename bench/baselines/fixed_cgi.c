/* A CGI program that prints a fixed page of the size of the DIO page: what
 * the web server costs per request by itself. */
#include <stdio.h>

int main(void) {
  printf("%s%c%c\n", "Content-Type:text/html;charset=iso-8859-1", 13, 10);
  printf("<TITLE>DIO results</TITLE>\n<H3>DIO results</H3>\n");
  printf("<table><tr>");
  for (int i = 1; i <= 8; ++i) printf("<td>DI%d = %d</td>", i, 0);
  printf("</tr><BR><tr>\n");
  for (int i = 1; i <= 8; ++i) printf("<td>DO%d = %d</td>", i, 0);
  printf("</tr></table><br>\n<FORM action=pinpanel.cgi method=get>");
  for (int i = 1; i <= 8; ++i) printf("<input type=checkbox name=O%d>DO%d ", i, i);
  printf("<br><input type=submit name=Submit<br>\n</FORM>");
  return 0;
}
