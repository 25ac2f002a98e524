// devsim commands for the simulated serial driver.
#include "command.h"

namespace devsim::tool {

const Module serial_module = {
    .name = "serial",
    .commands = nullptr,
    .up = nullptr,
    .down = nullptr,
    .status = nullptr,
    .fault = nullptr,
};

}  // namespace devsim::tool
