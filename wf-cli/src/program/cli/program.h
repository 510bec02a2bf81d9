// Where the program starts: prepares the process, runs the command
// dispatcher on the one asynchronous runtime and ends the process with its
// exit status.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace wf {

// Resets SIGPIPE to its default action, takes the arguments after the
// program name, runs run_command on a multi-thread runtime and exits with
// its status; an error is printed with report_fatal_error and gives
// status 1. Tasks still running at the end are not waited for.
// An argument that is not UTF-8 text is refused with status 2.
[[noreturn]] void cli_main(int argc, char** argv);

// Runs the command of `args` (the words after the program name) and gives
// the exit status: the usage and version texts and wrong arguments without
// a runtime, any other command on a multi-thread runtime that is never
// destroyed (tasks still running at the end are not waited for). An error
// is printed with report_fatal_error and gives status 1.
// REQUIRES: every argument is UTF-8 text.
int run_program(std::vector<std::string> args);

// Writes "wf: ", the error's message and each cause after ": ", and a line
// end to standard error, in one write.
void report_fatal_error(const Error& error);

}  // namespace wf
