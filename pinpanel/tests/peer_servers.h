// The web servers a device runs, each serving pinpanel.cgi and pinstate.cgi
// from a document root of its own on the simulated device: busybox httpd
// (through pinpanel-serve), lighttpd with mod_cgi, mini-httpd, and
// python3's http.server --cgi as an unprivileged user.
#pragma once

#include <memory>
#include <string>

#include "program.h"

namespace pinpanel_test {

enum class Peer { busybox, lighttpd, mini_httpd, python };

struct PeerInfo {
  Peer peer;
  const char* name;
  const char* program;  // what must be installed
  const char* package;  // the Debian package that brings it
  bool optional;        // skipped when missing, else a failure
  // It hands the browser's Sec-Fetch-Site on to the program
  // (mini-httpd and python pass only a few request headers).
  bool passes_fetch_site;
  // It hands a POST to a CGI program (Debian's mini-httpd 1.30 closes the
  // connection without an answer, for a shell script as well).
  bool posts;
};

const PeerInfo& info(Peer peer);

class PeerServer {
 public:
  // Serves from dir/www (made here) on a free port of 127.0.0.1.
  PeerServer(Peer peer, const std::string& dir);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  bool up() const { return server_ != nullptr; }
  int port() const { return port_; }
  // What went wrong when it did not come up.
  const std::string& failure() const { return failure_; }

 private:
  std::vector<std::string> prepare(const std::string& dir, int port);
  bool wait_ready(devsim::testkit::Program& server);

  Peer peer_;
  int port_ = 0;
  std::unique_ptr<devsim::testkit::Program> server_;
  std::string failure_;
};

// True when the program that runs the server is installed.
bool installed(Peer peer);

}  // namespace pinpanel_test
