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
// without an offer as "wf: <error>" on standard error with status 1. The
// texts of an offer come from the update's publisher and are printed
// without terminal escape sequences (cli/terminal_text.h). No wait has a
// time limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wf {

// The lines of release notes as printed, each indented by two spaces:
// split at "\n" with a "\r" before it dropped; a line end at the very end
// starts no further line, and empty notes give none.
std::string indented_notes(std::string_view notes);

// The whole percent of `size` (0 counts as 1) that `downloaded` makes,
// rounded down, computed without overflow (and capped at the largest
// value for a service that reports far more than it offered).
std::uint64_t download_percent(std::uint64_t downloaded, std::uint64_t size);

}  // namespace wf
