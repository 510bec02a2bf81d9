// `wf service start|stop|status|install|uninstall` (run_service, in
// cli/actions.h) and what it needs to start the service program: where that
// program lies and how it is started.
//
// The commands never start a node in this process: they connect to the
// service's socket themselves, and a failed connection means "not running".
// Starting at login is the platform's launch agent (platform/launch_agent.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/runtime.h"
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

// The error of start when the service program ended before it answered,
// caused by the last line it printed (without its name in front), or by how
// it ended when it printed nothing ("it ended with exit status 1", "it was
// ended by signal 9"). The lines it printed before that one are written to
// standard error.
inline constexpr std::string_view kServiceDidNotStart = "the Wobblefern service did not start";

// The error of start when the service program neither answered nor ended
// within kServiceStartPatience; it is left running.
inline constexpr std::string_view kServiceDidNotAnswer =
    "the Wobblefern service did not answer within a minute";

// How long start waits for the new service to answer: a busy machine may
// take long to start a program.
inline constexpr std::chrono::milliseconds kServiceStartPatience{60'000};

// What a start found: the service it started answers, or another one
// already did.
enum class ServiceStart { Started, AlreadyRunning };

// The error of stop when the service's process, asked to quit, has not
// ended within kServiceStopPatience ("stopped" is said only once it has:
// until then it may still hold the data folder).
inline constexpr std::string_view kServiceDidNotStop =
    "the Wobblefern service did not stop within a minute";
inline constexpr std::chrono::milliseconds kServiceStopPatience{60'000};

// Starts the service program, detached, with its output going into a pipe
// (platform::spawn_watched), and waits until a service answers on the
// data folder's socket (hello), the program ends, or `patience` passes,
// looking at the socket and the program every 20 ms. What the program
// printed by the time it answered goes to standard error, made safe for
// the terminal.
//
// Starts exclude each other: from before the program is started until the
// wait ends, the start holds the data folder itself locked (where it can
// be locked; never its "wf.lock", which is the node's), and a second start
// waits for that, within the same patience, and then finds the first one's
// service answering (AlreadyRunning, nothing started). A service that
// answers after the program started here has ended (it lost the data
// folder to a service started otherwise) is AlreadyRunning too, and what
// the program printed is not shown. A program that ends while a service
// program started otherwise holds the data folder's "wf.lock" and does not
// answer yet (it is coming up) has lost to that one, which is waited for
// within the same patience; a program that ends while the folder is held
// by anything else (a node that the `wf` screen runs itself, a holder the
// system cannot name, nobody) has failed. Errors: kServiceProgramNotFound,
// why it could not be started, kServiceDidNotStart, kServiceDidNotAnswer.
asio::awaitable<Result<ServiceStart>> start_service_and_wait(RuntimeHandle runtime,
                                                             std::chrono::milliseconds patience);

}  // namespace wf
