#include "cgi_request.h"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pinpanel {
namespace {

// Room for the largest body and its terminating NUL; static, as a CGI
// program allocates nothing.
char body_buffer[kMaxBody + 1];

// CONTENT_LENGTH: decimal digits only, no sign, no blanks; *length is
// capped just past kMaxBody so that no value overflows.
bool parse_length(const char* text, size_t* length) {
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (n <= kMaxBody) n = n * 10 + static_cast<size_t>(*p - '0');
  }
  *length = n;
  return true;
}

// The media type of CONTENT_TYPE, parameters (";charset=...") aside,
// compared without regard to case as RFC 9110 has it.
bool is_form_type(const char* type) {
  if (!type) return false;
  static constexpr char kForm[] = "application/x-www-form-urlencoded";
  constexpr size_t kLength = sizeof kForm - 1;
  if (strncasecmp(type, kForm, kLength) != 0) return false;
  const char* rest = type + kLength;
  while (*rest == ' ' || *rest == '\t') ++rest;
  return *rest == '\0' || *rest == ';';
}

void refuse(const char* status, const char* extra_header, const char* text) {
  printf("Status: %s\r\n", status);
  if (extra_header) printf("%s\r\n", extra_header);
  printf("Content-Type: text/plain\r\n\r\n%s\n", text);
}

}  // namespace

Method request_method() {
  const char* method = getenv("REQUEST_METHOD");
  if (!method || strcmp(method, "GET") == 0) return Method::get;
  if (strcmp(method, "HEAD") == 0) return Method::head;
  if (strcmp(method, "POST") == 0) return Method::post;
  return Method::other;
}

bool cross_site() {
  const char* site = getenv("HTTP_SEC_FETCH_SITE");
  return site && strcmp(site, "cross-site") == 0;
}

BodyResult read_form_body(const char** body) {
  size_t length = 0;
  const char* declared = getenv("CONTENT_LENGTH");
  // Empty is no length too: python's server sets it so when there is none.
  if (declared && *declared != '\0' && !parse_length(declared, &length)) return BodyResult::bad_length;
  if (length > kMaxBody) return BodyResult::too_large;
  // An empty body is an empty request, whatever it claims to be.
  if (length > 0 && !is_form_type(getenv("CONTENT_TYPE"))) return BodyResult::bad_type;
  size_t got = 0;
  while (got < length) {
    const ssize_t n = read(STDIN_FILENO, body_buffer + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return BodyResult::incomplete;  // a cut-off request is not applied in part
    got += static_cast<size_t>(n);
  }
  body_buffer[got] = '\0';
  *body = body_buffer;
  return BodyResult::ok;
}

void refuse_method(const char* allowed) {
  char allow[64];
  snprintf(allow, sizeof allow, "Allow: %s", allowed);
  refuse("405 Method Not Allowed", allow, "Method Not Allowed");
}

void refuse_body(BodyResult why) {
  switch (why) {
    case BodyResult::too_large:
      refuse("413 Content Too Large", nullptr, "The request is larger than 65536 bytes.");
      break;
    case BodyResult::bad_type:
      refuse("415 Unsupported Media Type", "Accept-Post: application/x-www-form-urlencoded",
             "Send the form as application/x-www-form-urlencoded.");
      break;
    case BodyResult::bad_length:
    case BodyResult::incomplete:
      refuse("400 Bad Request", nullptr, "The request body is not as long as its Content-Length.");
      break;
    case BodyResult::ok:
      break;
  }
}

}  // namespace pinpanel
