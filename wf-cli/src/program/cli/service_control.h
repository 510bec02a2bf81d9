// `wf service start|stop|status|install|uninstall` (run_service, in
// cli/actions.h) and what it needs to start the service program: where that
// program lies and how it is started.
//
// The commands never start a node in this process: they connect to the
// service's socket themselves, and a failed connection means "not running".
// Starting at login is the platform's launch agent (platform/launch_agent.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace wf {

// The service program's file name.
inline constexpr std::string_view kServiceProgramName = "wobblefern-service";

// The error of start and install when the service program is not found.
inline constexpr std::string_view kServiceProgramNotFound =
    "wobblefern-service was not found next to wf";

// Where the service program lies for a program whose file is `program`:
// first in the same folder, then in the login-item bundle beside it
// ("../Library/LoginItems/Wobblefern Service.app/Contents/MacOS"), the
// folder taken after `program` is made canonical. The first place that is
// a regular file (through symbolic links) is returned, made canonical;
// nothing when neither is, or `program` has no folder.
std::optional<std::string> find_service_program(std::string_view program);

// find_service_program for the running program (platform::own_program_path);
// nothing when the system cannot tell that program's path.
std::optional<std::string> service_program_path();

// Starts the service program, detached (platform::spawn_detached), and does
// not wait for it to come up. Errors: kServiceProgramNotFound, or why it
// could not be started.
Status start_service_program();

}  // namespace wf
