// The page behind a real web server: busybox httpd, started through
// serve.sh on the simulated device, asked over loopback TCP.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "http_server.h"
#include "lcm.h"

namespace pinpanel_test {
namespace {

using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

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
  // a query (an empty QUERY_STRING from the server) only looks.
  lcm.set_di(4, 1);
  r = http_get(server.port(), "/cgi-bin/pinpanel.cgi");
  ASSERT_TRUE(r);
  EXPECT_EQ(body_of(*r), page({0, levels({1, 5}), levels({2, 8}), points({})}));
  for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.dout(p), p == 1 || p == 7 ? 1 : 0) << "DO" << p + 1;

  // The front page leads to the form and to the live view, which is served
  // as it is.
  r = http_get(server.port(), "/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("href=\"cgi-bin/pinpanel.cgi\""), std::string::npos) << *r;
  EXPECT_NE(r->find("href=\"live.html\""), std::string::npos) << *r;
  r = http_get(server.port(), "/live.html");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("cgi-bin/pinstate.cgi"), std::string::npos) << *r;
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
      // Off the loopback without a password, or with a bad one.
      {"-l", "0.0.0.0", "-c", cgi, docroot},
      {"-l", "::", "-c", cgi, docroot},
      {"-l", "localhost", "-c", cgi, docroot},
      {"-l", "127.0.0.1", "-u", "op:erator", "-c", cgi, docroot},
      {"-P", cgi, "-c", cgi, docroot},
      {"-u", "operator", "--no-auth", "-c", cgi, docroot},
      {"-u", "operator", "-c", cgi, docroot},  // standard input is empty: no password
      {"-u", "operator", "-P", dev.dir() + "/no-such-file", "-c", cgi, docroot},
      {"-l"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{"/bin/bash", env_or_die("PINPANEL_SERVE")};
    argv.insert(argv.end(), args.begin(), args.end());
    Output r = run(argv, sim_environment());
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 2) << "wait status " << r.wait_status;
    EXPECT_NE(r.err.find("serve.sh"), std::string::npos);
    EXPECT_NE(access(docroot.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace pinpanel_test
