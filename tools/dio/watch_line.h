// The line dio watch prints for an event, made from a format in the manner
// of gpiomon's: %t the monotonic time, %r the real time (both SECONDS.USEC),
// %p the point (1-8), %e the edge (rise or fall), %% a percent sign.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace dio_tool {

// What the polling thread hands the printing thread for each event.
struct WatchEvent {
  int64_t mono_us;  // CLOCK_MONOTONIC
  int64_t real_us;  // CLOCK_REALTIME
  int32_t point;    // 0-7
  int32_t rise;     // 1 a change to 1, 0 a change to 0
};

inline constexpr const char* kDefaultWatchFormat = "%t DI%p %e";

// Null when format is good, else the offending directive ("%x", or "%" at
// the end) copied into bad.
const char* check_watch_format(const char* format, char (&bad)[3]);

// Writes the event as format says, then a line feed.
void print_watch_line(FILE* out, const char* format, const WatchEvent& event);

}  // namespace dio_tool
