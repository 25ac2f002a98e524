// The page behind a real web server: busybox httpd, started through
// serve.sh on the simulated device, asked over loopback TCP.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "lcm.h"

namespace pinpanel_test {
namespace {

using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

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

std::string body_of(const std::string& response) {
  static const std::string kStatus = "HTTP/1.1 200 OK\r\n";
  EXPECT_EQ(response.substr(0, kStatus.size()), kStatus);
  return response.substr(std::min(kStatus.size(), response.size()));
}

TEST(pinpanel_server, requests_drive_the_device) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(0, 1);
  Server server(dev.dir() + "/www");
  ASSERT_TRUE(server.up()) << "busybox httpd did not come up";

  // The CGI's own header passes through: the server adds only its status line.
  auto r = http_get(server.port(), "/cgi-bin/pinpanel.cgi?O2=on&O8=on&Submit%3Cbr=");
  ASSERT_TRUE(r);
  EXPECT_EQ(body_of(*r), page({1, levels({1}), levels({2, 8}), points({2, 8})}));
  for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.dout(p), p == 1 || p == 7 ? 1 : 0) << "DO" << p + 1;

  // A DI changed on the device shows on the next request. A visit without
  // a query gets an empty QUERY_STRING from the server, so it turns every
  // DO off.
  lcm.set_di(4, 1);
  r = http_get(server.port(), "/cgi-bin/pinpanel.cgi");
  ASSERT_TRUE(r);
  EXPECT_EQ(body_of(*r), page({1, levels({1, 5}), {}, points({})}));
  for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.dout(p), 0) << "DO" << p + 1;

  // The front page leads to the panel.
  r = http_get(server.port(), "/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("cgi-bin/pinpanel.cgi"), std::string::npos) << *r;
}

// Bad arguments: a message, status 2, and no document root made.
TEST(pinpanel_server, serve_script_refuses_bad_arguments) {
  SimDevice dev;
  const std::string docroot = dev.dir() + "/www";
  const std::string cgi = env_or_die("PINPANEL_CGI");
  const std::vector<std::vector<std::string>> cases = {
      {"-p", "0", "-c", cgi, docroot},
      {"-p", "65536", "-c", cgi, docroot},
      {"-p", "80x", "-c", cgi, docroot},
      {"-c", cgi},
      {docroot},
      {"-c", dev.dir() + "/no-such.cgi", docroot},
      {"-c", cgi, docroot, "extra"},
      {"-x", "-c", cgi, docroot},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{"/bin/bash", env_or_die("PINPANEL_SERVE")};
    argv.insert(argv.end(), args.begin(), args.end());
    Output r = run(argv, sim_environment());
    SCOPED_TRACE(r.err);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << "status " << r.status;
    EXPECT_NE(r.err.find("serve.sh"), std::string::npos);
    EXPECT_NE(access(docroot.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace pinpanel_test
