// busybox httpd serving pinpanel.cgi through serve.sh on the simulated
// device, for the tests that ask it over loopback TCP.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace pinpanel_test {

class Server {
 public:
  explicit Server(const std::string& docroot) {
    // The port is free when chosen but may be taken before the server
    // binds it: then the server exits and another port is tried.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = free_port();
      auto server = std::make_unique<Program>(
          std::vector<std::string>{"/bin/bash", env_or_die("PINPANEL_SERVE"), "-p", std::to_string(port_), "-c",
                                   env_or_die("PINPANEL_CGI"), docroot},
          Program::Options{.env = sim_environment(), .stderr_to_log = true, .stdout_to_log = true});
      if (!server->started()) break;
      if (wait_ready(*server)) server_ = std::move(server);
    }
  }
  ~Server() {
    if (server_) server_->stop(SIGTERM, std::chrono::seconds(10));
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool up() const { return server_ != nullptr; }
  int port() const { return port_; }

 private:
  // Up once it serves its own front page (not another program that took
  // the port) and is still running; false if it exits first or stays
  // silent for 20 s.
  bool wait_ready(Program& server) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      if (!server.running()) return false;
      auto r = http_get(port_, "/index.html");
      if (r && r->find("DIO panel") != std::string::npos) return server.running();
      usleep(20000);
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 20);
    return false;  // its destructor kills it
  }

  std::unique_ptr<Program> server_;
  int port_ = 0;
};

}  // namespace pinpanel_test
