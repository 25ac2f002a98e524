// The dio tool's commands and what they share. Points are typed 1 to 8, as
// on the web panel and the device's labels; the library numbers them 0 to 7.
#pragma once

namespace dio_tool {

constexpr int kPoints = 8;

// The library's number of a point typed as 1-8; a usage error otherwise.
int parse_point(const char* text);

// The driver commands a failure can name.
enum class Command { get_di, get_do, set_do };

// Says on stderr what failed when the library refused a call on point (a
// DIO_ result code rc, err the errno it left), then exits with status 1.
[[noreturn]] void device_failure(Command command, int point, int rc, int err);

// Each command gets the words after its name.
int get_command(int argc, char** argv);
int set_command(int argc, char** argv);
int watch_command(int argc, char** argv);

}  // namespace dio_tool
