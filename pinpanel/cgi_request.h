// What the web server hands a CGI program about its request (RFC 3875), and
// the plain answers that refuse one.
#pragma once

#include <cstddef>

namespace pinpanel {

enum class Method { get, head, post, other };

// REQUEST_METHOD; a program run without one (from a shell) is a GET.
Method request_method();

// True when the browser says the request comes from another site
// (Sec-Fetch-Site: cross-site). Clients that send no such header, and
// same-origin, same-site and direct visits, are not cross-site.
bool cross_site();

// Reading a form's POST body, in place of QUERY_STRING.
enum class BodyResult { ok, too_large, bad_length, incomplete, bad_type };

// The largest body taken; a longer one is refused whole.
constexpr size_t kMaxBody = 64 * 1024;

// Reads the whole body (CONTENT_LENGTH bytes of
// application/x-www-form-urlencoded) from standard input into a static
// buffer; *body is NUL-terminated. No CONTENT_LENGTH is an empty body.
BodyResult read_form_body(const char** body);

// The answers that refuse a request: a status, a header and one line of
// text. refuse_method lists what is allowed ("GET, HEAD").
void refuse_method(const char* allowed);
void refuse_body(BodyResult why);

}  // namespace pinpanel
