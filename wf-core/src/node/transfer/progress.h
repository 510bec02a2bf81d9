// What a running transfer tells the node, and how a sending attempt ends.
//
// Both sides of a transfer report their progress as TransferProgress
// messages through a callable that the node gives them; the callable
// applies each message to the transfer's row and returns at once. The code
// that moves the data never touches the node's tables itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/transfer_snapshot.h"
#include "util/error.h"

namespace wf {

// How long a running transfer waits on the other side, for its next
// message or for room to send more, before it gives up: the attempt ends
// as interrupted ("the other side stopped responding"), keeping what
// arrived for a resume, and frees its place.
inline constexpr std::chrono::seconds kTransferIdleLimit{60};
inline constexpr std::string_view kStoppedResponding = "the other side stopped responding";

// The text of a failed read or write on a transfer connection: the error's
// own, or kStoppedResponding for a write that waited past its limit.
inline std::string connection_failure_text(const Error& e) {
  return e.kind() == ErrorKind::TimedOut ? std::string(kStoppedResponding) : e.full_text();
}

namespace progress {

// The transfer entered this state; a previous error text is cleared.
struct SetState {
  TransferState state = TransferState::Queued;
  friend bool operator==(const SetState&, const SetState&) = default;
};
// What the receiver already held when the data phase started.
struct Resumed {
  std::uint32_t files_done = 0;
  std::uint64_t bytes_done = 0;
  friend bool operator==(const Resumed&, const Resumed&) = default;
};
// This many more bytes moved since the last report.
struct BytesMoved {
  std::uint64_t count = 0;
  friend bool operator==(const BytesMoved&, const BytesMoved&) = default;
};
// One more file finished.
struct FileDone {
  friend bool operator==(const FileDone&, const FileDone&) = default;
};
// The file now being moved (the sender gives its relative path).
struct FileStarted {
  std::string path;
  friend bool operator==(const FileStarted&, const FileStarted&) = default;
};
// The local paths of the received top-level items (receiving side only).
struct SavedPaths {
  std::vector<std::string> paths;
  friend bool operator==(const SavedPaths&, const SavedPaths&) = default;
};

// From now the receiver is at work for the transfer (`working`: reading
// back what it holds, syncing files to disk), or waits on the sender again:
// the time at work does not count against the transfer's pace
// (moving_window.h). Nothing shows it; receiving side only.
struct AtWork {
  bool working = false;
  friend bool operator==(const AtWork&, const AtWork&) = default;
};

// The sender read back this many more bytes of the part of a resumed file
// that the receiver holds (it says so before the file's data): they count
// toward the transfer's pace as bytes moved do (moving_window.h). Nothing
// shows them; receiving side only.
struct ReadBack {
  std::uint64_t count = 0;
  friend bool operator==(const ReadBack&, const ReadBack&) = default;
};

}  // namespace progress

using TransferProgress =
    std::variant<progress::SetState, progress::Resumed, progress::BytesMoved, progress::FileDone,
                 progress::FileStarted, progress::SavedPaths, progress::AtWork, progress::ReadBack>;

// Called from the transfer's own task, one message after the other; returns
// without waiting.
using ProgressFn = std::function<void(TransferProgress)>;

// How one attempt of the sending side ended.
struct SendOutcome {
  enum class Kind { Done, Rejected, Canceled, Failed };

  Kind kind = Kind::Done;
  // Rejected: the reason; Canceled: "canceled" or the receiver's reason;
  // Failed: the message.
  std::string text;
  // Failed only: a new attempt would meet the same failure.
  bool fatal = false;

  static SendOutcome done() { return {}; }
  static SendOutcome rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  static SendOutcome canceled(std::string text) { return {Kind::Canceled, std::move(text)}; }
  static SendOutcome failed(bool fatal, std::string message) {
    return {Kind::Failed, std::move(message), fatal};
  }

  friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

}  // namespace wf
