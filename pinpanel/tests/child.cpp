#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "program.h"

namespace pinpanel_test {

using devsim::testkit::Program;

Output run_request(const char* env_name, const Request& request, const std::string& scratch_dir) {
  std::vector<std::string> argv{env_or_die(env_name)};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  // Cross builds run the program under the emulator.
  if (const char* emu = getenv("FIELDKIT_EMULATOR"); emu && *emu) argv.insert(argv.begin(), emu);
  std::vector<std::string> env = sim_environment();
  if (request.body) {
    // The body on standard input, as the server hands it over, from a shell
    // that runs off the simulator: in a cross build its preload is the
    // target's. The program gets it back.
    const std::string file = scratch_dir + "/request-body";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *request.body;
    for (auto& v : env)
      if (v.rfind("LD_PRELOAD=", 0) == 0) v = "PROGRAM_PRELOAD=" + v.substr(11);
    argv.insert(argv.begin(), {"/bin/sh", "-c",
                               "if [ -n \"${PROGRAM_PRELOAD+set}\" ]; then export LD_PRELOAD=\"$PROGRAM_PRELOAD\"; "
                               "unset PROGRAM_PRELOAD; fi; exec \"$@\" <\"$0\"",
                               file});
  }
  if (request.method) env.push_back("REQUEST_METHOD=" + *request.method);
  if (request.query) env.push_back("QUERY_STRING=" + *request.query);
  env.insert(env.end(), request.variables.begin(), request.variables.end());
  Program program(argv, &env);
  if (!program.started()) {
    fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    abort();
  }
  Program::Result r = program.finish();
  return {std::move(r.out), std::move(r.err), r.wait_status};
}

Output run_cgi(const std::vector<std::string>& args, const std::optional<std::string>& query) {
  return run_request("PINPANEL_CGI", {std::nullopt, query, {}, std::nullopt, args}, "");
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
  std::string s = p.cross_site ? "Status: 403 Forbidden\r\n" : "";
  s += kPageHeader;
  s += "<TITLE>DIO results</TITLE>\n<H3>DIO results</H3>\n";
  if (p.cross_site) s += "No DO set: the request came from another site.<BR>\n";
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

std::string refusal(const std::string& status, const std::string& extra_header, const std::string& text) {
  std::string s = "Status: " + status + "\r\n";
  if (!extra_header.empty()) s += extra_header + "\r\n";
  return s + "Content-Type: text/plain\r\n\r\n" + text + "\n";
}

std::string method_refusal(const std::string& allowed) {
  return refusal("405 Method Not Allowed", "Allow: " + allowed, "Method Not Allowed");
}

}  // namespace pinpanel_test
