// The calls of one service connection that wait for their answer
// (`PendingCalls`), by request id. Calls insert themselves; the
// connection's reader hands each answer to its call and, when the
// connection ends, closes the table, which fails every waiting call.
//
// Once closed the table refuses new calls, so a call made after the end of
// the connection fails at once instead of waiting for an answer that can
// never come.
//
// Safe for concurrent use; the lock is held only for one insertion, one
// removal or the closing, never while anyone waits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "async/guarded.h"
#include "async/oneshot.h"
#include "ipc/reply.h"
#include "util/result.h"

namespace wf {

class PendingCalls {
 public:
  // A reply, or the service's error text as the error's message.
  using Answer = Result<Reply>;

  PendingCalls() = default;
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;

  // Registers the call `id`, replacing any call under that id (whose wait
  // then ends without an answer). Returns false, dropping `slot`, when the
  // table is closed.
  bool insert(std::uint64_t id, OneshotSender<Answer> slot);
  // Forgets the call `id`, if registered.
  void remove(std::uint64_t id);
  // Hands `answer` to the call `id` and forgets it. Returns false when no
  // call waits under that id (the answer is dropped).
  bool answer(std::uint64_t id, Answer answer);
  // Ends every waiting call without an answer and refuses later ones.
  void close();

 private:
  // The call's slot, out of the table (dropped by the caller, outside the
  // lock).
  std::optional<OneshotSender<Answer>> take(std::uint64_t id);

  struct Table {
    std::map<std::uint64_t, OneshotSender<Answer>> slots;
    bool closed = false;
  };
  Guarded<Table> table_;
};

}  // namespace wf
