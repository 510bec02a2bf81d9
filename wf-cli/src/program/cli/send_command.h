// `wf send <device> <path>...` (run_send in cli/actions.h): what it makes of
// the paths and of each transfer event it follows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ipc/transfer_snapshot.h"
#include "util/result.h"

namespace wf {

// The path words as absolute path texts, in order, without touching the
// file system: a relative path is joined to the working directory, "."
// components and repeated "/" are dropped, ".." stays, links are not
// resolved, and bytes that are not UTF-8 become U+FFFD. Fails with "cannot
// make an empty path absolute" or the error of reading the working
// directory.
Result<std::vector<std::string>> absolute_path_texts(const std::vector<std::string>& paths);

// What one transfer event makes the command print (on standard error), and
// the exit status when the transfer has ended.
struct SendStep {
  std::string text;
  std::optional<int> status;  // 0 sent, 1 failed, rejected or canceled
};

// The progress line of `transfer` to the device named `device_name`, or its
// result line once it is done, failed, rejected or canceled. Texts that came
// from the other side (its name, a refusal reason) are made terminal-safe.
SendStep send_step(const TransferSnapshot& transfer, const std::string& device_name);

// What the command prints when its transfer `label` to the device named
// `device_name` ended while the command was held up (it missed the
// transfer's events) and the node no longer knows how: that the outcome is
// unknown, and where to look before sending again. One line, after the
// sequence that clears the progress line; the command then ends with
// kExitUnknown.
std::string unknown_outcome_text(const std::string& label, const std::string& device_name);

// The progress line of the transfer `last` to the device named
// `device_name` while the command waits for its service to answer again:
// the connection to it ended while the transfer was under way.
std::string waiting_for_service_text(const TransferSnapshot& last, const std::string& device_name);

// What the command prints when its service was restarted while it followed
// its transfer `label` to the device named `device_name`, and the service
// that answers now neither lists the transfer nor tells how it ended: that
// the outcome is unknown, and where to look before sending again. One
// line, after the sequence that clears the progress line; the command then
// ends with kExitUnknown.
std::string unknown_after_restart_text(const std::string& label, const std::string& device_name);

// The same when the service, gone while the command followed its transfer,
// did not answer again within `patience`: the outcome is unknown, a
// transfer that had not ended goes on once the service is back, and where
// to look before sending again.
std::string service_not_back_text(const std::string& label, const std::string& device_name,
                                  std::chrono::seconds patience);

// What the command prints when the user interrupts it (Ctrl+C) while it
// follows the transfer labelled `label` (empty: not yet known): where the
// transfer went (on in the service, or waiting in the outbox of an
// in-process node) and how to cancel it. One line, after the sequence that
// clears the progress line.
std::string interrupted_send_text(const std::string& label, const std::string& device_name,
                                  bool with_service);

}  // namespace wf
