// pinpanel.cgi run as the web server runs it, on a simulated device: what it
// prints, byte for byte, and what it does to the DOs.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "child.h"
#include "lcm.h"

namespace pinpanel_test {
namespace {

using devsim::EventKind;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

constexpr unsigned long kSetDout = 15, kGetDout = 16, kGetDin = 17;

// The DIs every case starts from, and the DOs: all on, so that a DO the
// request turns off shows.
const std::array<int, 8> kDi = levels({1, 4, 6, 7});

void start_device(Lcm& lcm, const std::array<int, 8>& dout) {
  for (int p = 0; p < 8; ++p) {
    lcm.set_di(p, kDi[static_cast<size_t>(p)]);
    lcm.set_dout(p, dout[static_cast<size_t>(p)]);
  }
}

std::array<int, 8> douts(const Lcm& lcm) {
  std::array<int, 8> a{};
  for (int p = 0; p < 8; ++p) a[static_cast<size_t>(p)] = lcm.dout(p);
  return a;
}

void expect_clean_exit(const Output& r) {
  EXPECT_EQ(r.status, 0) << "wait status " << r.wait_status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(pinpanel_page, submitted_form_literal_page) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(1, 1);
  Output r = run_cgi({}, "O1=on&O3=on");
  expect_clean_exit(r);
  EXPECT_EQ(r.out,
            "Content-Type:text/html;charset=iso-8859-1\r\n\n"
            "<TITLE>DIO results</TITLE>\n"
            "<H3>DIO results</H3>\n"
            "Set DO..<BR>\n"
            "<table><tr><td>DI1 = 0</td><td>DI2 = 1</td><td>DI3 = 0</td><td>DI4 = 0</td>"
            "<td>DI5 = 0</td><td>DI6 = 0</td><td>DI7 = 0</td><td>DI8 = 0</td></tr><BR><tr>\n"
            "<td>DO1 = 1</td><td>DO2 = 0</td><td>DO3 = 1</td><td>DO4 = 0</td>"
            "<td>DO5 = 0</td><td>DO6 = 0</td><td>DO7 = 0</td><td>DO8 = 0</td></tr></table><br>\n"
            "<FORM action=pinpanel.cgi method=get>"
            "<input type=checkbox name=O1 checked>DO1 <input type=checkbox name=O2>DO2 "
            "<input type=checkbox name=O3 checked>DO3 <input type=checkbox name=O4>DO4 "
            "<input type=checkbox name=O5>DO5 <input type=checkbox name=O6>DO6 "
            "<input type=checkbox name=O7>DO7 <input type=checkbox name=O8>DO8 "
            "<br><input type=submit name=Submit<br>\n"
            "</FORM>");
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> query;
  int parses;                       // "Set DO..<BR>" lines, and rounds of 8 writes
  std::vector<int> on;              // DOs on afterwards and checkboxes ticked (when parsed)
};

// CTest names each case by what this prints.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  return {
    {"no_input", {}, std::nullopt, 0, {}},
    // An empty request only looks, like none (a visit without a query).
    {"empty_query", {}, "", 0, {}},
    {"empty_argument", {""}, std::nullopt, 0, {}},
    {"empty_argument_and_query", {""}, "", 0, {}},
    {"empty_argument_then_query", {""}, "O6=on", 1, {6}},
    // A submitted form with nothing ticked is not empty: all go off.
    {"form_nothing_ticked", {}, "Submit%3Cbr=Submit", 1, {}},
    {"form_o1_o3", {}, "O1=on&O3=on", 1, {1, 3}},
    {"all_eight", {}, "O1=on&O2=on&O3=on&O4=on&O5=on&O6=on&O7=on&O8=on", 1, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"single_argument", {"O3"}, std::nullopt, 1, {3}},
    {"argument_then_query", {"O1=on"}, "O2=on", 2, {2}},
    {"argument_then_empty_query", {"O1=on"}, "", 1, {1}},
    {"o9", {}, "O9=on", 1, {}},
    {"o0", {}, "O0=on", 1, {}},
    {"trailing_o", {}, "O", 1, {}},
    {"lower_case", {}, "o1=on", 1, {}},
    {"percent_encoded", {}, "%4F1=on", 1, {}},
    {"named_twice", {}, "O4=on&O4=on", 1, {4}},
    {"os_in_a_row", {}, "OO1OOO2O", 1, {1, 2}},
    {"digit_after_digit", {}, "O12", 1, {1}},
    {"in_a_value", {}, "X=O6", 1, {6}},
    {"two_arguments", {"O1", "O2"}, std::nullopt, 0, {}},
    {"two_arguments_and_query", {"O1", "O2"}, "O5=on", 1, {5}},
  };
}

class pinpanel_cgi : public ::testing::TestWithParam<Case> {};

TEST_P(pinpanel_cgi, page_and_outputs) {
  const Case& c = GetParam();
  SimDevice dev;
  Lcm lcm(dev);
  const std::array<int, 8> all_on = levels({1, 2, 3, 4, 5, 6, 7, 8});
  start_device(lcm, all_on);

  Output r = run_cgi(c.args, c.query);
  expect_clean_exit(r);
  // Without a parse the DOs are left alone; each parse rewrites all 8.
  const std::array<int, 8> dout = c.parses ? levels(c.on) : all_on;
  EXPECT_EQ(r.out, page({c.parses, kDi, dout, c.parses ? points(c.on) : points({})}));
  EXPECT_EQ(douts(lcm), dout);
  EXPECT_EQ(lcm.commands(), 16u + 8u * static_cast<unsigned>(c.parses));
}

INSTANTIATE_TEST_SUITE_P(pinpanel_request, pinpanel_cgi, ::testing::ValuesIn(cases()));

// The argument is parsed first and the query last; all writes come before
// the read-back, which reads DI then DO point by point.
TEST(pinpanel_page, order_of_driver_commands) {
  SimDevice dev;
  Lcm lcm(dev);
  Output r = run_cgi({"O1"}, "O2");
  expect_clean_exit(r);
  std::vector<std::pair<unsigned long, int>> expected;
  for (int i = 0; i < 16; ++i) expected.emplace_back(kSetDout, i % 8);
  for (int p = 0; p < 8; ++p) {
    expected.emplace_back(kGetDin, p);
    expected.emplace_back(kGetDout, p);
  }
  std::vector<std::pair<unsigned long, int>> seen;
  for (const auto& e : dev.events(EventKind::lcm_command))
    seen.emplace_back(static_cast<unsigned long>(e.a), static_cast<int>(e.b));
  EXPECT_EQ(seen, expected);
  // The driver is opened and closed around each command.
  EXPECT_EQ(lcm.opens(), 32u);
  EXPECT_EQ(dev.events(EventKind::close).size(), 32u);
}

// A DO whose write fails: the table shows what the driver holds, the
// checkbox what was asked.
TEST(pinpanel_page, failed_write_shows_state_read_back) {
  SimDevice dev;
  Lcm lcm(dev);
  start_device(lcm, {});
  lcm.fail_command(kSetDout, 2);
  Output r = run_cgi({}, "O3=on&O5=on");
  expect_clean_exit(r);
  EXPECT_EQ(r.out, page({1, kDi, levels({5}), points({3, 5})}));
  EXPECT_EQ(lcm.dout(2), 0);
}

// Each read that fails shows -1 in its cell, whatever the driver holds,
// and nothing else on the page changes.
struct FailedRead {
  unsigned long command;
  int point;
};

class pinpanel_failed_read : public ::testing::TestWithParam<FailedRead> {};

TEST_P(pinpanel_failed_read, shows_minus_one_in_its_cell) {
  const FailedRead& f = GetParam();
  SimDevice dev;
  Lcm lcm(dev);
  const std::array<int, 8> dout = levels({2, 4});
  start_device(lcm, dout);
  lcm.fail_command(f.command, f.point);
  Output r = run_cgi({}, std::nullopt);
  expect_clean_exit(r);
  Page expected{0, kDi, dout, points({})};
  (f.command == kGetDin ? expected.di : expected.dout)[static_cast<size_t>(f.point)] = -1;
  EXPECT_EQ(r.out, page(expected));
}

std::vector<FailedRead> failed_reads() {
  std::vector<FailedRead> all;
  for (unsigned long command : {kGetDin, kGetDout})
    for (int point = 0; point < 8; ++point) all.push_back({command, point});
  return all;
}

std::string failed_read_name(const ::testing::TestParamInfo<FailedRead>& info) {
  return std::string(info.param.command == kGetDin ? "DI" : "DO") + std::to_string(info.param.point + 1);
}

INSTANTIATE_TEST_SUITE_P(pinpanel_page, pinpanel_failed_read, ::testing::ValuesIn(failed_reads()),
                         failed_read_name);

// A command that does its work but reports failure is a failed read too.
TEST(pinpanel_page, read_reported_failed_shows_minus_one) {
  SimDevice dev;
  Lcm lcm(dev);
  start_device(lcm, levels({2, 4}));
  lcm.return_from_command(kGetDin, 3, 1);  // DI4 is 1, but the command reports failure
  Output r = run_cgi({}, std::nullopt);
  expect_clean_exit(r);
  std::array<int, 8> di = kDi;
  di[3] = -1;
  EXPECT_EQ(r.out, page({0, di, levels({2, 4}), points({})}));
}

// No driver at all: still the whole page, status 0, every read marked.
TEST(pinpanel_page, missing_driver_still_gives_page) {
  SimDevice dev;
  Lcm lcm(dev);
  start_device(lcm, levels({8}));
  devsim::testkit::set_fault(dev, "lcm", "missing");
  Output r = run_cgi({}, "O1=on");
  expect_clean_exit(r);
  std::array<int, 8> failed;
  failed.fill(-1);
  EXPECT_EQ(r.out, page({1, failed, failed, points({1})}));
  EXPECT_EQ(lcm.opens(), 0u);
  EXPECT_EQ(lcm.dout(7), 1);
}

}  // namespace
}  // namespace pinpanel_test
