// Running pinpanel.cgi and busybox httpd as real child processes (through the
// testkit), and the page the program should print.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "program.h"
#include "loopback_tcp.h"

namespace pinpanel_test {

using devsim::testkit::env_or_die;
using devsim::testkit::Program;
using devsim::testkit::sim_environment;
using Output = Program::Result;

// Runs argv to its end with exactly this environment.
Output run(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Runs the built pinpanel.cgi with these arguments (after argv[0]) in an
// environment of the simulator's variables only, plus QUERY_STRING when given.
Output run_cgi(const std::vector<std::string>& args, const std::optional<std::string>& query);

// The page pinpanel prints, built from its parts.
struct Page {
  int parses = 0;                  // "Set DO..<BR>" lines
  std::array<int, 8> di{};         // table, first row
  std::array<int, 8> dout{};       // table, second row
  std::array<bool, 8> checked{};   // checkboxes
};
std::string page(const Page& p);

// Same, from a list of 1-based point numbers.
std::array<bool, 8> points(const std::vector<int>& on);
std::array<int, 8> levels(const std::vector<int>& on);

using devsim::testkit::free_port;
using devsim::testkit::http_get;

}  // namespace pinpanel_test
