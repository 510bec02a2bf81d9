// `wf receive` (run_receive in cli/actions.h): what it prints about the
// uploads of the browser upload server.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "ipc/web_receive.h"

namespace wf {

// The uploads of `state` that are still running.
std::size_t active_uploads(const WebReceiveState& state);

// Turns each new state of the server into the text for standard error: one
// result line for every upload that has ended since the last state (each
// upload is reported once, however many later states still list it), then
// the progress line of the running uploads, or a cleared line when none
// runs. File names and the senders' labels come from browsers and are made
// terminal-safe. Not thread-safe.
class UploadReport {
 public:
  std::string update(const WebReceiveState& state);

 private:
  std::set<std::string> reported_;
};

}  // namespace wf
