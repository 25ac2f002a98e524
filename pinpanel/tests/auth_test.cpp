// pinpanel-serve with a password: busybox httpd asks for it on every page,
// and the password itself is stored nowhere.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child.h"
#include "http_client.h"
#include "lcm.h"
#include "program.h"

namespace pinpanel_test {
namespace {

using devsim::testkit::Lcm;
using devsim::testkit::Program;
using devsim::testkit::SimDevice;

// The wrong password tried below, "open sesame", is the start of this one, so a comparison that
// stopped early would let it in. The blanks also check that the password is taken as a whole line,
// not as its first word.
const std::string kUser = "operator", kPassword = "open sesame 4";

// Every three bytes make one 24-bit number, cut into four 6-bit digits from the top: "a:b" is
// 0x613A62, whose digits 24, 19, 41, 34 give "YTpi". Bytes short at the end count as zero bits,
// and "=" takes the place of each digit that holds none of the input: "M" gives "TQ==".
std::string base64(const std::string& in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Through unsigned char first: a negative char would sign-extend and overwrite the bits of its
    // neighbours.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

std::string credentials(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64(user + ":" + password);
}

// A file that can't be opened reads as an empty string, with no error.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// pinpanel-serve with these options before -p PORT -c CGI DOCROOT, its
// standard input from stdin_file when one is given; up once index.html
// (which needs the password as much as any page) answers 401 or 200.
class Served {
 public:
  Served(const std::vector<std::string>& options, const std::string& docroot, const std::string& stdin_file = "",
         const char* address = "127.0.0.1")
      : address_(address) {
    // A free port may be taken by another process before the server binds it, so each attempt
    // picks a new one.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = free_port();
      std::vector<std::string> argv{"/bin/bash", env_or_die("PINPANEL_SERVE")};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), {"-p", std::to_string(port_), "-c", env_or_die("PINPANEL_CGI"), docroot});
      // sh -c takes the word after its script as $0, here the file, and the rest as "$@", the
      // command itself. With exec the shell is replaced, so SIGTERM reaches the server's process
      // and not a shell waiting on it.
      if (!stdin_file.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", stdin_file});
      const std::vector<std::string> env = sim_environment();
      auto server = std::make_unique<Program>(argv, Program::Options{.env = env});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server->running() && std::chrono::steady_clock::now() < deadline) {
        auto r = http_request(port_, "GET", "/index.html", {}, "", address_);
        // running() is asked again after the answer: if this server has exited, something else on
        // the port may have given it.
        if (r && (r->status == 200 || r->status == 401) && server->running()) {
          server_ = std::move(server);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~Served() {
    if (server_) server_->signal(SIGTERM);
  }
  bool up() const { return server_ != nullptr; }
  std::optional<Response> get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return http_request(port_, "GET", path, headers, "", address_);
  }

 private:
  // Only the pointer is kept, so the string must outlive the object; the callers here pass
  // literals.
  const char* address_;
  int port_ = 0;
  std::unique_ptr<Program> server_;
};

struct Case {
  const char* name;
  bool from_stdin;  // the password on standard input, else in a file (-P)
};

// GoogleTest finds this by argument-dependent lookup and shows the case by name instead of as raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class pinpanel_serve_auth : public ::testing::TestWithParam<Case> {};

TEST_P(pinpanel_serve_auth, every_page_needs_the_password) {
  SimDevice dev;
  Lcm lcm(dev);
  // DO3 is on beforehand (points count from 0 here), so a refused O1=on that ran anyway would show
  // twice: DO1 on and DO3 off.
  lcm.set_dout(2, 1);
  const std::string docroot = dev.dir() + "/www", secret = dev.dir() + "/password";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(secret) << kPassword << "\nsecond line, not part of it\n";
  std::vector<std::string> options{"-u", kUser};
  if (!GetParam().from_stdin) options.insert(options.end(), {"-P", secret});
  Served server(options, docroot, GetParam().from_stdin ? secret : "");
  ASSERT_TRUE(server.up()) << "pinpanel-serve did not come up";

  for (const char* path : {"/", "/index.html", "/live.html", "/cgi-bin/pinstate.cgi", "/cgi-bin/pinpanel.cgi?O1=on"}) {
    SCOPED_TRACE(path);
    auto r = server.get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->head;
    // After no credentials at all come a wrong password for the right user, then the right
    // password for a wrong user.
    r = server.get(path, {credentials(kUser, "open sesame")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->head;
    r = server.get(path, {credentials("admin", kPassword)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->head;
  }
  // Refused requests set nothing.
  EXPECT_EQ(lcm.dout(0), 0);
  EXPECT_EQ(lcm.dout(2), 1);

  auto r = server.get("/cgi-bin/pinpanel.cgi?O1=on", {credentials(kUser, kPassword)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->head;
  // One scan of the query, with DO1 alone on and ticked. The header is cut off because the client
  // returns the body apart from it.
  EXPECT_EQ(r->body, page({1, {}, levels({1}), points({1})}).substr(kPageHeader.size()));
  EXPECT_EQ(lcm.dout(0), 1);
  EXPECT_EQ(lcm.dout(2), 0);

  // The configuration beside the document root (never served from it)
  // holds an MD5-crypt hash, readable by its owner alone.
  const std::string conf = docroot + ".httpd.conf";
  const std::string text = read_file(conf);
  // Searching backwards from position 0 can match only at the start, so this anchors the prefix.
  // It also proves the file was read, since an empty text would pass the two checks that follow.
  EXPECT_EQ(text.rfind("/:" + kUser + ":$1$", 0), 0u) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find("sesame"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::recursive_directory_iterator(docroot))
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path()).find("$1$"), std::string::npos) << e.path();
    }
}

INSTANTIATE_TEST_SUITE_P(pinpanel, pinpanel_serve_auth,
                         ::testing::Values(Case{"password_file", false}, Case{"password_on_stdin", true}));

// -l picks the address: another one on the loopback, where no password is
// needed.
TEST(pinpanel_serve, listens_on_the_address_given) {
  SimDevice dev;
  // The address is given twice: to the server as its option, and to Served, which polls and sends
  // its requests there.
  Served server({"-l", "127.0.0.2"}, dev.dir() + "/www", "", "127.0.0.2");
  ASSERT_TRUE(server.up()) << "pinpanel-serve did not come up on 127.0.0.2";
  auto r = server.get("/cgi-bin/pinstate.cgi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_EQ(r->body, "{\"di\":[0,0,0,0,0,0,0,0],\"do\":[0,0,0,0,0,0,0,0],\"failed\":[]}\n");
}

}  // namespace
}  // namespace pinpanel_test
