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

}  // namespace
}  // namespace pinpanel_test
