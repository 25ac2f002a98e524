#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pinpanel_test {
namespace {

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The head ends at the first blank line, whichever line ends the servers
// use: a CGI program's own header may end in "\r\n\n" and pass through.
std::optional<Response> split(const std::string& raw) {
  size_t end = std::string::npos, skip = 0;
  for (const char* blank : {"\r\n\r\n", "\r\n\n", "\n\n"}) {
    const size_t at = raw.find(blank);
    if (at != std::string::npos && at < end) end = at, skip = std::string(blank).size();
  }
  if (end == std::string::npos) return std::nullopt;
  Response r;
  r.head = raw.substr(0, end + skip);
  r.body = raw.substr(end + skip);
  const size_t space = r.head.find(' ');
  if (space == std::string::npos) return std::nullopt;
  r.status = atoi(r.head.c_str() + space + 1);
  // A server that passes the program's header on keeps its own status line.
  const size_t status = r.head.find("\nStatus: ");
  if (status != std::string::npos) r.status = atoi(r.head.c_str() + status + 9);
  return r;
}

}  // namespace

std::optional<Response> http_request(int port, const std::string& method, const std::string& path,
                                     const std::vector<std::string>& headers, const std::string& body,
                                     const char* address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    close(fd);
    return std::nullopt;  // tests talk to the loopback only
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  // A server may answer and close before it has read a body it refuses.
  send_all(fd, request);
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return split(raw);
}

}  // namespace pinpanel_test
