// Requests no form would send: huge, full of O's, full of bytes above 0x7F.
// The result must still be exact; the sanitizer builds check that nothing is
// read out of bounds.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "child.h"
#include "lcm.h"

// The program itself, built into this test with its entry renamed, for
// inputs larger than any exec can carry.
int pinpanel_main(int argc, char** argv);

namespace pinpanel_test {
namespace {

using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

// Linux caps one environment string or argument at 128 KiB, name included;
// this is close to the largest query a real server can hand over.
constexpr size_t kExecMax = 127 * 1024;

// Each byte from 0x80 to 0xFF after an O, and once more after that; an O
// with its high bit set (0xCF) before a digit; then DO7.
std::string high_bytes(size_t size) {
  std::string s;
  while (s.size() < size) {
    for (int b = 0x80; b <= 0xFF; ++b) {
      s += 'O';
      s += static_cast<char>(b);
      s += static_cast<char>(b);
    }
    s += "\xCF" "1";
  }
  s.resize(size);
  return s + "O7";
}

// Every byte value but NUL, in order, over and over: O is always followed
// by P.
std::string all_bytes(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += static_cast<char>(1 + i % 255);
  return s;
}

std::array<int, 8> douts(const Lcm& lcm) {
  std::array<int, 8> a{};
  for (int p = 0; p < 8; ++p) a[static_cast<size_t>(p)] = lcm.dout(p);
  return a;
}

struct Case {
  const char* name;
  std::string request;
  bool as_argument;
  std::vector<int> on;
};

// CTest names each case by what this prints.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  return {
    {"os_then_digit", std::string(kExecMax, 'O') + "5", false, {5}},
    {"os_to_the_end", std::string(kExecMax, 'O'), false, {}},
    {"high_bytes", high_bytes(kExecMax), false, {7}},
    {"all_bytes", all_bytes(kExecMax) + "O4", false, {4}},
    {"argument_os_then_digit", std::string(kExecMax, 'O') + "8", true, {8}},
    {"argument_high_bytes", high_bytes(kExecMax), true, {7}},
  };
}

class pinpanel_large : public ::testing::TestWithParam<Case> {};

TEST_P(pinpanel_large, exact_result) {
  const Case& c = GetParam();
  SimDevice dev;
  Lcm lcm(dev);
  for (int p = 0; p < 8; ++p) lcm.set_dout(p, 1);
  Output r = c.as_argument ? run_cgi({c.request}, std::nullopt) : run_cgi({}, c.request);
  EXPECT_EQ(r.status, 0) << "wait status " << r.wait_status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, page({1, {}, levels(c.on), points(c.on)}));
  EXPECT_EQ(douts(lcm), levels(c.on));
}

INSTANTIATE_TEST_SUITE_P(pinpanel_hostile, pinpanel_large, ::testing::ValuesIn(cases()));

// Runs the program in this process with QUERY_STRING set; returns stdout.
std::string run_in_process(const std::string& query) {
  setenv("QUERY_STRING", query.c_str(), 1);
  fflush(stdout);
  FILE* capture = tmpfile();
  if (!capture) abort();
  const int saved = dup(1);
  dup2(fileno(capture), 1);
  char name[] = "pinpanel.cgi";
  char* argv[] = {name, nullptr};
  const int rc = pinpanel_main(1, argv);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  unsetenv("QUERY_STRING");
  EXPECT_EQ(rc, 0);
  std::string out;
  rewind(capture);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, capture)) > 0) out.append(buf, n);
  fclose(capture);
  return out;
}

constexpr size_t kMiB = 1 << 20;

struct BigCase {
  std::string query;
  std::vector<int> on;
};

// A mebibyte of request, past what exec can carry, so the program runs here.
TEST(pinpanel_hostile, mebibyte_query) {
  SimDevice dev;
  Lcm lcm(dev);
  const BigCase cases[] = {
      {std::string(kMiB - 1, 'O') + "3", {3}},
      {std::string(kMiB, 'O'), {}},
      {high_bytes(kMiB), {7}},
      {all_bytes(kMiB) + "O2", {2}},
      {std::string(kMiB, 'x') + "O1&O8", {1, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(c.query.size() - 8));
    for (int p = 0; p < 8; ++p) lcm.set_dout(p, 1);
    EXPECT_EQ(run_in_process(c.query), page({1, {}, levels(c.on), points(c.on)}));
    EXPECT_EQ(douts(lcm), levels(c.on));
  }
}

}  // namespace
}  // namespace pinpanel_test
