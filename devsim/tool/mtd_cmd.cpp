// devsim commands for the simulated mtd driver.
#include "command.h"

namespace devsim::tool {

const Module mtd_module = {
    .name = "mtd",
    .commands = nullptr,
    .up = nullptr,
    .down = nullptr,
    .status = nullptr,
    .fault = nullptr,
};

}  // namespace devsim::tool
