// pinpanel.cgi and pinstate.cgi behind each web server a device runs: the
// same page byte for byte for a GET with a query, and every request method
// answered as the programs answer it directly.
#include <gtest/gtest.h>

#include "child.h"
#include "http_client.h"
#include "lcm.h"
#include "peer_servers.h"

namespace pinpanel_test {
namespace {

using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

// Lists of points count from 1 and arrays from 0: levels({3, 8}) holds 1 at indexes 2 and 7, as
// the JSON expected by state_get spells out.
const std::array<int, 8> kDi = levels({3, 8});
// DO1 and DO5 start off, so a request that must change nothing but carries O1=on or O5=on shows if
// it is obeyed. An applied {2, 8} must also turn DO4 and DO6 off.
const std::array<int, 8> kStartDo = levels({2, 4, 6, 8});
const std::string kPanel = "/cgi-bin/pinpanel.cgi";

struct Case {
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  int status;
  std::vector<int> on;  // the DOs on afterwards; nullopt-like: kStartDo when unchanged
  // Chooses between on and kStartDo in the final check. An empty on could not do so by itself,
  // since it would also stand for all DOs off.
  bool changes;
  std::string expected_body;  // "" for no check beyond status and DOs
  // Last and with a default, so that a case which does not depend on the header can leave it out.
  bool needs_fetch_site = false;
};

// A page as a client gets it: after the program's header.
std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\n") + 3); }

std::vector<Case> cases() {
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // Shared by get_query and post_form, which holds both methods to the same bytes.
  const std::string applied = body(page({1, kDi, levels({2, 8}), points({2, 8})}));
  // In post_too_large the body is 70000 + 5 = 70005 bytes, over the limit of 65536, and its O1=on
  // comes at the very end.
  return {
      {"get_query", "GET", kPanel + "?O2=on&O8=on&Submit%3Cbr=Submit", {}, "", 200, {2, 8}, true, applied},
      {"get_look", "GET", kPanel, {}, "", 200, {}, false, body(page({0, kDi, kStartDo, points({})}))},
      {"post_form", "POST", kPanel, {form}, "O2=on&O8=on&Submit%3Cbr=Submit", 200, {2, 8}, true, applied},
      {"post_too_large", "POST", kPanel, {form}, std::string(70000, 'x') + "O1=on", 413, {}, false, ""},
      {"head", "HEAD", kPanel + "?O5=on", {}, "", 200, {}, false, ""},
      {"put", "PUT", kPanel + "?O5=on", {form}, "O5=on", 405, {}, false, ""},
      {"delete", "DELETE", kPanel + "?O5=on", {}, "", 405, {}, false, ""},
      {"cross_site", "GET", kPanel + "?O5=on", {"Sec-Fetch-Site: cross-site"}, "", 200, {}, false,
       body(page({0, kDi, kStartDo, points({}), true})), true},
      {"same_origin", "GET", kPanel + "?O5=on", {"Sec-Fetch-Site: same-origin"}, "", 200, {5}, true, ""},
      {"state_get", "GET", "/cgi-bin/pinstate.cgi?O1=on", {}, "", 200, {}, false,
       "{\"di\":[0,0,1,0,0,0,0,1],\"do\":[0,1,0,1,0,1,0,1],\"failed\":[]}\n"},
      {"state_head", "HEAD", "/cgi-bin/pinstate.cgi", {}, "", 200, {}, false, ""},
      {"state_post", "POST", "/cgi-bin/pinstate.cgi", {form}, "O1=on", 405, {}, false, ""},
  };
}

}  // namespace

// gtest finds this by argument-dependent lookup in the namespace of Peer. Inside the unnamed
// namespace it would not be found.
void PrintTo(Peer peer, std::ostream* os) { *os << info(peer).name; }

namespace {

class pinpanel_peer : public ::testing::TestWithParam<Peer> {};

TEST_P(pinpanel_peer, methods_and_pages) {
  const PeerInfo& peer = info(GetParam());
  if (const char* emu = getenv("FIELDKIT_EMULATOR"); emu && *emu && peer.peer != Peer::busybox)
    GTEST_SKIP() << "cross build: only busybox httpd (through pinpanel-serve) runs programs under the emulator";
  if (!installed(peer.peer)) {
    if (peer.optional) GTEST_SKIP() << peer.program << " is not installed: install Debian's " << peer.package;
    FAIL() << peer.program << " is not installed: install Debian's " << peer.package;
  }
  SimDevice dev;
  Lcm lcm(dev);
  // Declared after the device and so destroyed before it: the server works from a directory below
  // dev.dir().
  PeerServer server(peer.peer, dev.dir());
  ASSERT_TRUE(server.up()) << peer.name << " did not come up: " << server.failure();

  // One server answers the cases in turn, so the levels are set again for each; otherwise the DOs
  // set by one case would leak into the next.
  for (const Case& c : cases()) {
    if (c.needs_fetch_site && !peer.passes_fetch_site) continue;  // the guard cannot see the header there
    if (c.method == "POST" && !peer.posts) continue;
    SCOPED_TRACE(std::string(peer.name) + " " + c.name);
    for (int p = 0; p < 8; ++p) {
      lcm.set_di(p, kDi[static_cast<size_t>(p)]);
      lcm.set_dout(p, kStartDo[static_cast<size_t>(p)]);
    }
    auto r = http_request(server.port(), c.method, c.path, c.headers, c.body);
    // r is dereferenced below, so a missing answer ends the test for this server and the remaining
    // cases do not run.
    ASSERT_TRUE(r) << "no answer";
    // python's server answers PUT and DELETE itself, without the program.
    if (peer.peer == Peer::python && (c.method == "PUT" || c.method == "DELETE"))
      EXPECT_EQ(r->status, 501) << r->head;
    else
      EXPECT_EQ(r->status, c.status) << r->head;
    // Both sides are compared because a 501 from python's own server need not carry the program's
    // Allow line.
    if (c.status == 405 && r->status == 405) {
      // rfind from position 0 is a prefix test, so a path with a query still counts as the panel.
      // pinstate.cgi must not offer POST.
      const bool panel = c.path.rfind(kPanel, 0) == 0;
      EXPECT_NE(r->head.find(panel ? "Allow: GET, HEAD, POST\r\n" : "Allow: GET, HEAD\r\n"), std::string::npos)
          << r->head;
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(r->body, "");
    }
    if (!c.expected_body.empty()) {
      EXPECT_EQ(r->body, c.expected_body);
    }
    // Checked for refused requests too: an error status alone does not prove that the outputs were
    // left as they were.
    const std::array<int, 8> dout = c.changes ? levels(c.on) : kStartDo;
    for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.dout(p), dout[static_cast<size_t>(p)]) << "DO" << p + 1;
  }
}

// gtest makes this the end of the test's name, so the names in PeerInfo must be unique and hold
// only letters, digits and underscores.
std::string peer_name(const ::testing::TestParamInfo<Peer>& p) { return info(p.param).name; }

INSTANTIATE_TEST_SUITE_P(pinpanel, pinpanel_peer,
                         ::testing::Values(Peer::busybox, Peer::lighttpd, Peer::mini_httpd, Peer::python),
                         peer_name);

}  // namespace
}  // namespace pinpanel_test
