// `devsim record`'s log (see devsim/record/record_preload.cpp for its lines)
// as a scenario in the step language of `devsim script`: what the program
// read becomes a `send` of the far end, what it wrote an `expect`, the time
// between them `wait` and `within`; settings, modem lines and breaks are
// comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devsim::script {

struct RecordingInfo {
  std::string command;  // the program and its arguments, for the heading
  uint64_t start_ns = 0;  // monotonic time the program was started
  uint64_t end_ns = 0;    // and when it ended
  std::string ended;      // how it ended ("exit status 0"), for the last comment
};

// Lines of the log that cannot be read are left out and counted in *skipped.
std::string recording_to_script(std::string_view log, const RecordingInfo& info, int* skipped = nullptr);

}  // namespace devsim::script
