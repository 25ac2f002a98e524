/*
 * Builds both sides of a comparison: it runs the CGI programs as child processes and composes the
 * exact bytes they should print. The run functions assemble arguments and an environment, then
 * wait for the child's result. The page and refusal functions repeat the programs' output
 * literally, so a change to the text printed there must be made here too.
 */
#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <chrono>

#include "program.h"

namespace pinpanel_test {

// A variable left at nullopt is not set at all, which differs from an empty one: without
// REQUEST_METHOD the programs take the request as a GET.
Output run_request(const char* env_name, const Request& request, const std::string& /*scratch_dir*/) {
  std::vector<std::string> argv{env_or_die(env_name)};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env = sim_environment();
  if (request.method) env.push_back("REQUEST_METHOD=" + *request.method);
  if (request.query) env.push_back("QUERY_STRING=" + *request.query);
  env.insert(env.end(), request.variables.begin(), request.variables.end());
  // The body on standard input, as the server hands it over; cross builds
  // run the program under the emulator.
  Program p(argv, {.input = request.body.value_or(""), .env = env, .emulated = true});
  return p.finish(std::chrono::minutes(10));
}

Output run_cgi(const std::vector<std::string>& args, const std::optional<std::string>& query) {
  // The fields go by position: no method, the query, no variables, no body, the arguments.
  return run_request("PINPANEL_CGI", {std::nullopt, query, {}, std::nullopt, args}, "");
}

Output run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Program p(argv, {.env = env});
  return p.finish(std::chrono::minutes(10));
}

// Point 1 is index 0. A number outside 1 to 8 makes at() throw; 0 wraps to the largest size_t and
// throws too.
std::array<bool, 8> points(const std::vector<int>& on) {
  std::array<bool, 8> a{};
  for (int n : on) a.at(static_cast<size_t>(n - 1)) = true;
  return a;
}

std::array<int, 8> levels(const std::vector<int>& on) {
  std::array<int, 8> a{};
  for (int n : on) a.at(static_cast<size_t>(n - 1)) = 1;
  return a;
}

std::string page(const Page& p) {
  std::string s;
  s += kPageHeader;
  s += "<TITLE>DIO results</TITLE>\n<H3>DIO results</H3>\n";
  if (p.cross_site) s += "No DO set: the request came from another site.<BR>\n";
  // One line for each scan: a request with both an argument and a query gives two.
  for (int i = 0; i < p.parses; ++i) s += "Set DO..<BR>\n";
  s += "<table><tr>";
  for (size_t i = 0; i < 8; ++i) s += "<td>DI" + std::to_string(i + 1) + " = " + std::to_string(p.di[i]) + "</td>";
  s += "</tr><BR><tr>\n";
  for (size_t i = 0; i < 8; ++i)
    s += "<td>DO" + std::to_string(i + 1) + " = " + std::to_string(p.dout[i]) + "</td>";
  s += "</tr></table><br>\n<FORM action=pinpanel.cgi method=get>";
  for (size_t i = 0; i < 8; ++i) {
    std::string n = std::to_string(i + 1);
    s += "<input type=checkbox name=O" + n + (p.checked[i] ? " checked" : "") + ">DO" + n + " ";
  }
  s += "<br><input type=submit name=Submit<br>\n</FORM>";
  return s;
}

// An empty extra_header leaves out its whole line, since a blank line there would end the headers
// early.
std::string refusal(const std::string& status, const std::string& extra_header, const std::string& text) {
  std::string s = "Status: " + status + "\r\n";
  if (!extra_header.empty()) s += extra_header + "\r\n";
  return s + "Content-Type: text/plain\r\n\r\n" + text + "\n";
}

std::string method_refusal(const std::string& allowed) {
  return refusal("405 Method Not Allowed", "Allow: " + allowed, "Method Not Allowed");
}

}  // namespace pinpanel_test
