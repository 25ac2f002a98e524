// Requests that reach the web server at the same moment are applied whole,
// one after the other: never a mix of the two.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "child.h"
#include "http_server.h"
#include "lcm.h"

namespace pinpanel_test {
namespace {

using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

// The DO row of a page, as 8 digits ("11110000"), or "" when it has none.
std::string do_row(const std::string& response) {
  std::string row;
  for (int n = 1; n <= 8; ++n) {
    const std::string cell = "<td>DO" + std::to_string(n) + " = ";
    const size_t at = response.find(cell);
    if (at == std::string::npos || at + cell.size() >= response.size()) return "";
    row += response[at + cell.size()];
  }
  return row;
}

std::string dout_levels(const Lcm& lcm) {
  std::string s;
  for (int p = 0; p < 8; ++p) s += static_cast<char>('0' + lcm.dout(p));
  return s;
}

TEST(pinpanel_server, concurrent_requests_are_applied_whole) {
  SimDevice dev;
  Lcm lcm(dev);
  Server server(dev.dir() + "/www");
  ASSERT_TRUE(server.up()) << "busybox httpd did not come up";

  struct Request {
    const char* path;
    const char* levels;
  };
  const std::array<Request, 2> requests = {{
      {"/cgi-bin/pinpanel.cgi?O1=on&O2=on&O3=on&O4=on", "11110000"},
      {"/cgi-bin/pinpanel.cgi?O5=on&O6=on&O7=on&O8=on", "00001111"},
  }};
  constexpr int kPairs = 300;
  int mixed = 0, torn_pages = 0, failed = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    std::array<std::string, 2> pages;
    std::atomic<int> ready{0};
    auto ask = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();  // both leave together
      pages[static_cast<size_t>(i)] = http_get(server.port(), requests[static_cast<size_t>(i)].path).value_or("");
    };
    std::thread other(ask, 1);
    ask(0);
    other.join();

    const std::string now = dout_levels(lcm);
    if (now != requests[0].levels && now != requests[1].levels) {
      ++mixed;
      ADD_FAILURE() << "pair " << pair << " left the DOs at " << now;
    }
    // Each page reads the DOs back before the other request may write them.
    for (size_t i = 0; i < 2; ++i) {
      const std::string row = do_row(pages[i]);
      if (row.empty()) {
        ++failed;
        ADD_FAILURE() << "pair " << pair << ": no page for " << requests[i].path << ": " << pages[i];
      } else if (row != requests[i].levels) {
        ++torn_pages;
        ADD_FAILURE() << "pair " << pair << ": the page of " << requests[i].path << " shows " << row;
      }
    }
    if (failed + mixed + torn_pages > 10) break;  // enough to see
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(torn_pages, 0);
  EXPECT_EQ(failed, 0);
}

// The state view reads under the lock shared: it never shows a request
// half applied, however the two race.
TEST(pinpanel_server, state_view_never_sees_a_request_half_applied) {
  SimDevice dev;
  Lcm lcm(dev);
  for (int p = 0; p < 4; ++p) lcm.set_dout(p, 1);  // as the first request leaves them
  Server server(dev.dir() + "/www");
  ASSERT_TRUE(server.up()) << "busybox httpd did not come up";

  const std::array<std::string, 2> paths = {"/cgi-bin/pinpanel.cgi?O1=on&O2=on&O3=on&O4=on",
                                            "/cgi-bin/pinpanel.cgi?O5=on&O6=on&O7=on&O8=on"};
  const std::array<std::string, 2> states = {"\"do\":[1,1,1,1,0,0,0,0]", "\"do\":[0,0,0,0,1,1,1,1]"};
  constexpr int kRounds = 150;
  int torn = 0, failed = 0;
  for (int round = 0; round < kRounds && torn + failed <= 10; ++round) {
    std::atomic<int> ready{0};
    std::array<std::string, 2> views;
    auto together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 3) std::this_thread::yield();
    };
    std::thread writer([&] {
      together();
      http_get(server.port(), paths[static_cast<size_t>(round % 2)]);
    });
    std::thread reader([&] {
      together();
      views[0] = http_get(server.port(), "/cgi-bin/pinstate.cgi").value_or("");
    });
    together();
    views[1] = http_get(server.port(), "/cgi-bin/pinstate.cgi").value_or("");
    writer.join();
    reader.join();
    for (const auto& view : views) {
      if (view.find("\"failed\":[]") == std::string::npos) {
        ++failed;
        ADD_FAILURE() << "round " << round << ": no state: " << view;
      } else if (view.find(states[0]) == std::string::npos && view.find(states[1]) == std::string::npos) {
        ++torn;
        ADD_FAILURE() << "round " << round << ": the view shows " << view;
      }
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace pinpanel_test
