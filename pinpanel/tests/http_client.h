// One HTTP/1.0 request of any method to 127.0.0.1, with headers and a body,
// and its response taken apart; for the tests that ask real web servers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pinpanel_test {

struct Response {
  int status = 0;       // the status a CGI program's "Status:" header asked for, else the server's
  std::string head;     // status line and headers, as sent
  std::string body;     // everything after the blank line
};

// nullopt when the connection fails or the response has no header block.
// address is a numeric IPv4 address on the loopback.
std::optional<Response> http_request(int port, const std::string& method, const std::string& path,
                                     const std::vector<std::string>& headers = {}, const std::string& body = "",
                                     const char* address = "127.0.0.1");

}  // namespace pinpanel_test
