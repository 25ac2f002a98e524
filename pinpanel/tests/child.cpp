#include "child.h"

#include <cstdlib>

namespace pinpanel_test {

Output run_cgi(const std::vector<std::string>& args, const std::optional<std::string>& query) {
  std::vector<std::string> argv{env_or_die("PINPANEL_CGI")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = sim_environment();
  if (query) env.push_back("QUERY_STRING=" + *query);
  // Cross builds run the program under the emulator.
  Program p(argv, {.env = env, .emulated = true});
  return p.finish(std::chrono::minutes(10));
}

Output run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Program p(argv, {.env = env});
  return p.finish(std::chrono::minutes(10));
}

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
  std::string s = "Content-Type:text/html;charset=iso-8859-1\r\n\n";
  s += "<TITLE>DIO results</TITLE>\n<H3>DIO results</H3>\n";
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

}  // namespace pinpanel_test
