// devsim commands for the simulated lcm driver.
#include "command.h"

namespace devsim::tool {

const Module lcm_module = {
    .name = "lcm",
    .commands = nullptr,
    .up = nullptr,
    .down = nullptr,
    .status = nullptr,
    .fault = nullptr,
};

}  // namespace devsim::tool
