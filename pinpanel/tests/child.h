// Running pinpanel.cgi and pinstate.cgi as the web server runs them, as real
// child processes on the simulated device, and the answers they should give.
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

// One request as a CGI program receives it: the method and the query in the
// environment (unset when nullopt), further CGI variables ("NAME=value"),
// the body on standard input, and the command-line arguments.
struct Request {
  std::optional<std::string> method;
  std::optional<std::string> query;
  std::vector<std::string> variables;
  std::optional<std::string> body;
  std::vector<std::string> args;
};

// Runs the program that env_name names (PINPANEL_CGI, PINSTATE_CGI) with the
// request, in an environment of the simulator's variables and the request's
// only. A body goes through a file in scratch_dir.
Output run_request(const char* env_name, const Request& request, const std::string& scratch_dir);

// Runs the built pinpanel.cgi with these arguments (after argv[0]) and
// QUERY_STRING when given, with no method: as from a shell.
Output run_cgi(const std::vector<std::string>& args, const std::optional<std::string>& query);

// The page pinpanel prints, built from its parts.
struct Page {
  int parses = 0;                  // "Set DO..<BR>" lines
  std::array<int, 8> di{};         // table, first row
  std::array<int, 8> dout{};       // table, second row
  std::array<bool, 8> checked{};   // checkboxes
  bool cross_site = false;         // refused: another site asked
};
std::string page(const Page& p);

// The header alone, as a HEAD request gets it.
inline const std::string kPageHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";

// A refusal: "405 Method Not Allowed" with its Allow header, and so on.
std::string refusal(const std::string& status, const std::string& extra_header, const std::string& text);
std::string method_refusal(const std::string& allowed);

// Same, from a list of 1-based point numbers.
std::array<bool, 8> points(const std::vector<int>& on);
std::array<int, 8> levels(const std::vector<int>& on);

using devsim::testkit::free_port;
using devsim::testkit::http_get;

}  // namespace pinpanel_test
