// `wf update [--check]` (run_update, in cli/actions.h): asks the service
// whether a newer version is offered and, unless only checking or the
// offer needs a manual step, has the service download and install it while
// showing the progress. Checking, downloading and installing are the
// service's work; this command sends check_for_update and install_update
// and follows the update statuses the service pushes. It is the one
// command that needs the service: it never starts a node in this process.
//
// Output: the offer, its notes and the outcome on standard output; the
// download and install progress on standard error; a check that failed
// without an offer as "wf: <error>" on standard error with status 1. No
// wait has a time limit.
#pragma once

#include <string_view>

namespace wf {

// The error when no service answers.
inline constexpr std::string_view kServiceRequired =
    "the Wobblefern service is not running (start it with `wf service start`)";

}  // namespace wf
