// The first tools' names for the CLI core (cli/cli.h): exit statuses,
// messages and number parsing in fieldkit::tools.
#pragma once

#include "cli.h"

namespace fieldkit::tools {

using cli::Exit;
using cli::kExitFailed;
using cli::kExitIo;
using cli::kExitOk;
using cli::kExitUsage;

using cli::fail;
using cli::line_buffer_stdout;
using cli::message;
using cli::parse_decimal;
using cli::parse_long;
using cli::parse_u32;
using cli::program_name;
using cli::same;
using cli::set_program_name;
using cli::usage_error;

}  // namespace fieldkit::tools
