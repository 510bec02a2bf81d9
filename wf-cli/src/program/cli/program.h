// Where the program starts: prepares the process, runs the command
// dispatcher on the one asynchronous runtime and ends the process with its
// exit status.
#pragma once

#include "util/error.h"

namespace wf {

// Resets SIGPIPE to its default action, takes the arguments after the
// program name, runs run_command on a multi-thread runtime and exits with
// its status; an error is printed with report_fatal_error and gives
// status 1. Tasks still running at the end are not waited for.
// An argument that is not UTF-8 text is refused with status 2.
[[noreturn]] void cli_main(int argc, char** argv);

// Writes "wf: ", the error's message and each cause after ": ", and a line
// end to standard error, in one write.
void report_fatal_error(const Error& error);

}  // namespace wf
