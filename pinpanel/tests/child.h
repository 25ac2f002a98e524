// Running pinpanel.cgi and busybox httpd as real child processes, and
// talking HTTP to the server over loopback TCP.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace pinpanel_test {

struct Output {
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr (sanitizer reports land here)
  int status;       // as waitpid gives it
};

// Runs the built pinpanel.cgi with these arguments (after argv[0]) in an
// environment of the simulator's variables only, plus QUERY_STRING when given.
Output run_cgi(const std::vector<std::string>& args, const std::optional<std::string>& query);

// Runs a program to its end with exactly this environment.
Output run(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// What a program on the simulated device needs in its environment.
std::vector<std::string> sim_environment();

// Starts a program with this environment and stdin from /dev/null; -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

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

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// One HTTP/1.0 GET over TCP to 127.0.0.1:port; the whole response, or
// nullopt when the connection fails.
std::optional<std::string> http_get(int port, const std::string& path);

std::string env_or_die(const char* name);

}  // namespace pinpanel_test
