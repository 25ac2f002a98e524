// pinpanel.cgi and pinstate.cgi as a web server runs them: each request
// method, a body in place of the query, requests from another site, and
// what each does to the DOs.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "child.h"
#include "lcm.h"

namespace pinpanel_test {
namespace {

using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

// Command numbers that state_cases hands to fail_command, each paired with a point counted from 0.
constexpr unsigned long kGetDout = 16, kGetDin = 17;

// Differs from kStartDo at points 1, 2, 7 and 8, so an answer that mixes up inputs and outputs
// does not match.
const std::array<int, 8> kDi = levels({1, 4, 6, 7});
// The DOs every case starts from: a request that sets any DO shows.
const std::array<int, 8> kStartDo = levels({2, 4, 6, 8});

// An entry for the program's environment in NAME=value form, as in the third member of Request.
const std::string kForm = "CONTENT_TYPE=application/x-www-form-urlencoded";

std::string length(size_t n) { return "CONTENT_LENGTH=" + std::to_string(n); }

// A POST of a form with this body, its length declared.
Request post(const std::string& body, const std::string& type = kForm) {
  // The members are method, query, environment variables, body and arguments. The length is taken
  // from the body itself, so cases that need a wrong or absent length write out the whole Request
  // instead.
  return {"POST", "", {type, length(body.size())}, body, {}};
}

// The extra variables carry request headers the way CGI passes them, such as HTTP_SEC_FETCH_SITE.
// No body is given, which is not the same as an empty one.
Request get(const std::string& query, std::vector<std::string> variables = {}) {
  return {"GET", query, std::move(variables), std::nullopt, {}};
}

// 65536 bytes of request, DO7 named by the last two.
std::string largest_body() { return std::string(64 * 1024 - 2, 'x') + "O7"; }

// Selects the expected output, DO levels and command count in answer_and_outputs. A new value
// needs a branch in the switch there.
enum class Answer { look, applied, cross_site, head, refused };

// on is read only for applied and refusal only for refused; other cases leave them empty. An
// applied case with an empty on expects all DOs off.
struct Case {
  const char* name;
  Request request;
  Answer answer;
  std::vector<int> on;  // applied: the DOs on afterwards and ticked
  std::string refusal;  // refused: the whole answer
};

// Case lies in this same unnamed namespace, so gtest finds the function here by argument-dependent
// lookup and shows the case's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Answers both a body over the limit and a declared length too big for any integer type.
const std::string kTooLarge = refusal("413 Content Too Large", "", "The request is larger than 65536 bytes.");
// One answer for three faults: fewer bytes than declared, a negative length, and a length with
// other characters after the digits.
const std::string kBadBody =
    refusal("400 Bad Request", "", "The request body is not as long as its Content-Length.");
const std::string kBadType = refusal("415 Unsupported Media Type", "Accept-Post: application/x-www-form-urlencoded",
                                     "Send the form as application/x-www-form-urlencoded.");

// The limit is tested from both sides: 65534 + 2 = 65536 bytes are accepted and DO7 goes on, while
// two bytes more are refused. With a length of 5, "O1=onO2=on" counts only as far as "O1=on", so
// DO2 goes off. An empty query only looks, but a query holding just the Submit field is a form
// with nothing ticked and clears the DOs.
std::vector<Case> cases() {
  // Shared by put, delete, options and the lower-case get, since method names are case-sensitive.
  const std::string not_allowed = method_refusal("GET, HEAD, POST");
  return {
      {"get_empty_query", get(""), Answer::look, {}, ""},
      {"get_no_query", {"GET", std::nullopt, {}, std::nullopt, {}}, Answer::look, {}, ""},
      {"get_query", get("O1=on&O3=on"), Answer::applied, {1, 3}, ""},
      {"get_form_nothing_ticked", get("Submit%3Cbr=Submit"), Answer::applied, {}, ""},
      // python's server adds an empty argument to a visit without a query.
      {"get_empty_argument", {"GET", "", {}, std::nullopt, {""}}, Answer::look, {}, ""},
      {"post_body", post("O1=on&O5=on"), Answer::applied, {1, 5}, ""},
      {"post_body_not_query", {"POST", "O2=on", {kForm, length(5)}, "O3=on", {}}, Answer::applied, {3}, ""},
      {"post_charset_parameter", post("O8=on", kForm + "; charset=UTF-8"), Answer::applied, {8}, ""},
      {"post_type_in_capitals", post("O8=on", "CONTENT_TYPE=Application/X-WWW-Form-Urlencoded"),
       Answer::applied, {8}, ""},
      {"post_form_nothing_ticked", post("apply="), Answer::applied, {}, ""},
      {"post_largest_body", post(largest_body()), Answer::applied, {7}, ""},
      {"post_empty_body", post(""), Answer::look, {}, ""},
      {"post_no_length", {"POST", "", {kForm}, "O1=on", {}}, Answer::look, {}, ""},
      {"post_empty_length", {"POST", "", {kForm, "CONTENT_LENGTH="}, "O1=on", {}}, Answer::look, {}, ""},
      {"post_only_declared_bytes", {"POST", "", {kForm, length(5)}, "O1=onO2=on", {}}, Answer::applied, {1}, ""},
      {"post_too_large", post(largest_body() + "O3"), Answer::refused, {}, kTooLarge},
      {"post_length_past_any_number", {"POST", "", {kForm, "CONTENT_LENGTH=999999999999999999999999"}, "O1", {}},
       Answer::refused, {}, kTooLarge},
      {"post_short_body", {"POST", "", {kForm, length(100)}, "O1=on", {}}, Answer::refused, {}, kBadBody},
      {"post_negative_length", {"POST", "", {kForm, "CONTENT_LENGTH=-5"}, "O1=on", {}}, Answer::refused, {},
       kBadBody},
      {"post_length_not_a_number", {"POST", "", {kForm, "CONTENT_LENGTH=5x"}, "O1=on", {}}, Answer::refused, {},
       kBadBody},
      {"post_multipart", post("O1=on", "CONTENT_TYPE=multipart/form-data; boundary=x"), Answer::refused, {},
       kBadType},
      {"post_no_type", {"POST", "", {length(5)}, "O1=on", {}}, Answer::refused, {}, kBadType},
      {"head", {"HEAD", "O5=on", {}, std::nullopt, {"O6"}}, Answer::head, {}, ""},
      {"put", {"PUT", "O5=on", {kForm, length(5)}, "O6=on", {}}, Answer::refused, {}, not_allowed},
      {"delete", {"DELETE", "O5=on", {}, std::nullopt, {}}, Answer::refused, {}, not_allowed},
      {"options", {"OPTIONS", "", {}, std::nullopt, {}}, Answer::refused, {}, not_allowed},
      {"method_in_lower_case", {"get", "O5=on", {}, std::nullopt, {}}, Answer::refused, {}, not_allowed},
      {"cross_site_get", get("O5=on", {"HTTP_SEC_FETCH_SITE=cross-site"}), Answer::cross_site, {}, ""},
      {"cross_site_argument", {"GET", "", {"HTTP_SEC_FETCH_SITE=cross-site"}, std::nullopt, {"O5"}},
       Answer::cross_site, {}, ""},
      {"cross_site_post",
       {"POST", "", {kForm, length(5), "HTTP_SEC_FETCH_SITE=cross-site"}, "O5=on", {}}, Answer::cross_site, {}, ""},
      {"cross_site_form_nothing_ticked", get("Submit%3Cbr=Submit", {"HTTP_SEC_FETCH_SITE=cross-site"}),
       Answer::cross_site, {}, ""},
      // A link from another site to the panel only looks, and may.
      {"cross_site_look", get("", {"HTTP_SEC_FETCH_SITE=cross-site"}), Answer::look, {}, ""},
      {"same_origin", get("O5=on", {"HTTP_SEC_FETCH_SITE=same-origin"}), Answer::applied, {5}, ""},
      {"same_site", get("O5=on", {"HTTP_SEC_FETCH_SITE=same-site"}), Answer::applied, {5}, ""},
      {"typed_by_the_operator", get("O5=on", {"HTTP_SEC_FETCH_SITE=none"}), Answer::applied, {5}, ""},
  };
}

class pinpanel_method : public ::testing::TestWithParam<Case> {};

// Each case gets a fresh device and one run of the program, then is checked four ways: exit
// status, output text, DO levels and number of commands.
TEST_P(pinpanel_method, answer_and_outputs) {
  const Case& c = GetParam();
  SimDevice dev;
  Lcm lcm(dev);
  for (int p = 0; p < 8; ++p) {
    lcm.set_di(p, kDi[static_cast<size_t>(p)]);
    lcm.set_dout(p, kStartDo[static_cast<size_t>(p)]);
  }
  Output r = run_request("PINPANEL_CGI", c.request, dev.dir());
  // A refusal also ends with exit status 0; the HTTP status is part of the output.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");

  // These starting values stand for a request that touches nothing. head and refused keep both, so
  // they expect no command at all to reach the driver.
  std::array<int, 8> dout = kStartDo;
  uint64_t commands = 0;
  switch (c.answer) {
    case Answer::look:
      EXPECT_EQ(r.out, page({0, kDi, dout, points({})}));
      // Sixteen agrees with one command for each of the 8 DIs and 8 DOs.
      commands = 16;
      break;
    case Answer::applied:
      // Replaced before the page is built, so the page and the check after the switch expect the
      // same levels. For {1, 3}, DO2, DO4, DO6 and DO8 must have gone off.
      dout = levels(c.on);
      EXPECT_EQ(r.out, page({1, kDi, dout, points(c.on)}));
      // Eight more than a look, as many as there are DOs, even when only one is ticked.
      commands = 24;
      break;
    case Answer::cross_site:
      // The page of a look with one more flag set: the states are still read, hence the same 16
      // commands, but nothing is applied.
      EXPECT_EQ(r.out, page({0, kDi, dout, points({}), true}));
      commands = 16;
      break;
    case Answer::head:
      EXPECT_EQ(r.out, kPageHeader);
      break;
    case Answer::refused:
      EXPECT_EQ(r.out, c.refusal);
      break;
  }
  for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.dout(p), dout[static_cast<size_t>(p)]) << "DO" << p + 1;
  // An exact count also catches a command that sets a DO to the level it already has, which the
  // levels cannot show.
  EXPECT_EQ(lcm.commands(), commands);
}

// Without a name generator the tests are numbered from 0 in the order of cases(), so a case
// inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(pinpanel_request, pinpanel_method, ::testing::ValuesIn(cases()));

// pinstate.cgi: the states as JSON; it sets nothing, whatever it is sent.
std::string state_json(const std::array<int, 8>& di, const std::array<int, 8>& dout, const std::string& failed) {
  // failed goes in as it is, so callers pass names already quoted and separated by commas. The
  // head case in state_cases repeats this header text and must change with it.
  std::string s = "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n{\"di\":[";
  // The comma goes before each value but the first. A point that could not be read appears as -1.
  for (size_t i = 0; i < 8; ++i) s += (i ? "," : "") + std::to_string(di[i]);
  s += "],\"do\":[";
  for (size_t i = 0; i < 8; ++i) s += (i ? "," : "") + std::to_string(dout[i]);
  return s + "],\"failed\":[" + failed + "]}\n";
}

struct StateCase {
  const char* name;
  Request request;
  // The point counts from 0 here, while the answer names it from 1: {kGetDin, 2} comes back as
  // DI3.
  std::vector<std::pair<unsigned long, int>> failing;  // commands made to fail
  bool missing_driver;
  // Empty stands for state_json(kDi, kStartDo, ""), filled in by the test.
  std::string expected;  // "" for the states as they are
  uint64_t commands;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

std::vector<StateCase> state_cases() {
  // all_failed has no defined contents until the fill below.
  std::array<int, 8> di3_failed = kDi, do5_failed = kStartDo, all_failed;
  di3_failed[2] = -1;
  do5_failed[4] = -1;
  all_failed.fill(-1);
  const std::string not_allowed = method_refusal("GET, HEAD");
  // A failed point does not stop the others, so those cases still expect 16 commands; without the
  // driver there are none and all 16 points are named. di8_and_do1_fail lists the DO first but
  // expects DI8 first, since the answer goes through the DIs before the DOs. no_method expects a
  // request without a method to be answered like a GET.
  return {
      {"get", get(""), {}, false, "", 16},
      {"get_with_query_sets_nothing", get("O1=on&O3=on"), {}, false, "", 16},
      {"no_method", {std::nullopt, std::nullopt, {}, std::nullopt, {"O1"}}, {}, false, "", 16},
      {"head", {"HEAD", "", {}, std::nullopt, {}}, {}, false,
       "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n", 0},
      {"post", post("O1=on"), {}, false, not_allowed, 0},
      {"put", {"PUT", "", {}, std::nullopt, {}}, {}, false, not_allowed, 0},
      {"di3_fails", get(""), {{kGetDin, 2}}, false, state_json(di3_failed, kStartDo, "\"DI3\""), 16},
      {"do5_fails", get(""), {{kGetDout, 4}}, false, state_json(kDi, do5_failed, "\"DO5\""), 16},
      {"di8_and_do1_fail", get(""), {{kGetDout, 0}, {kGetDin, 7}}, false,
       state_json([] { auto a = kDi; a[7] = -1; return a; }(),
                  [] { auto a = kStartDo; a[0] = -1; return a; }(), "\"DI8\",\"DO1\""),
       16},
      {"driver_missing", get(""), {}, true,
       state_json(all_failed, all_failed,
                  "\"DI1\",\"DI2\",\"DI3\",\"DI4\",\"DI5\",\"DI6\",\"DI7\",\"DI8\","
                  "\"DO1\",\"DO2\",\"DO3\",\"DO4\",\"DO5\",\"DO6\",\"DO7\",\"DO8\""),
       0},
  };
}

class pinstate_request : public ::testing::TestWithParam<StateCase> {};

TEST_P(pinstate_request, answer) {
  const StateCase& c = GetParam();
  SimDevice dev;
  Lcm lcm(dev);
  for (int p = 0; p < 8; ++p) {
    lcm.set_di(p, kDi[static_cast<size_t>(p)]);
    lcm.set_dout(p, kStartDo[static_cast<size_t>(p)]);
  }
  // Faults are put in place before the program starts, as it runs only once for each case.
  for (const auto& [command, point] : c.failing) lcm.fail_command(command, point);
  if (c.missing_driver) devsim::testkit::set_fault(dev, "lcm", "missing");
  Output r = run_request("PINSTATE_CGI", c.request, dev.dir());
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.expected.empty() ? state_json(kDi, kStartDo, "") : c.expected);
  // No case has a field for expected DOs, because pinstate.cgi must leave them alone whatever the
  // method, query, argument or fault.
  for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.dout(p), kStartDo[static_cast<size_t>(p)]) << "DO" << p + 1;
  EXPECT_EQ(lcm.commands(), c.commands);
}

INSTANTIATE_TEST_SUITE_P(pinstate, pinstate_request, ::testing::ValuesIn(state_cases()));

}  // namespace
}  // namespace pinpanel_test
