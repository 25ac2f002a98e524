// busybox httpd serving pinpanel.cgi through serve.sh on the simulated
// device, for the tests that ask it over loopback TCP.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "child.h"

namespace pinpanel_test {

class Server {
 public:
  explicit Server(const std::string& docroot) {
    // The port is free when chosen but may be taken before the server
    // binds it: then the server exits and another port is tried.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = free_port();
      pid_t pid = spawn({"/bin/bash", env_or_die("PINPANEL_SERVE"), "-p", std::to_string(port_), "-c",
                         env_or_die("PINPANEL_CGI"), docroot},
                        sim_environment());
      if (pid < 0) break;
      if (wait_ready(pid)) pid_ = pid;
    }
  }
  ~Server() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool up() const { return pid_ >= 0; }
  int port() const { return port_; }

 private:
  // Up once it serves its own front page (not another program that took
  // the port) and is still running; false if it exits first or stays
  // silent for 20 s.
  bool wait_ready(pid_t pid) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
      auto r = http_get(port_, "/index.html");
      if (r && r->find("DIO panel") != std::string::npos) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        return true;
      }
      usleep(20000);
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 20);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pinpanel_test
