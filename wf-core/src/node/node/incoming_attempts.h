// The attempts of each incoming transfer that are at work on this device,
// so that one attempt of a transfer runs at a time: the partial files of a
// transfer are read back and written by one attempt only.
//
// A new offer of a transfer (the same sending device, the same transfer id)
// takes the transfer's turn before it reads the resume folder: every
// earlier attempt of the transfer still listed is told to stop at once
// (its stop is called), and the new attempt waits until each of them has
// ended (its turn has gone), which its caller bounds. An attempt ends once
// nothing of it touches the transfer's files any more; a third attempt
// waits for the first and the second.
//
// Safe for concurrent use. The list's lock is held only for a short section
// that never waits or calls out: a stop is called after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/guarded.h"
#include "node/transfer_table.h"

namespace wf {

// Why a new attempt was told to come again later: the earlier attempts of
// its transfer did not end within its wait. Its sender is told so as a
// failure of this device's storage, which it tries again after a pause.
inline constexpr std::string_view kEarlierAttemptAtWork =
    "an earlier attempt of this transfer is still at work on the receiving device";

class IncomingAttempts {
 public:
  // One attempt's place among the attempts of its transfer, from take()
  // until it goes: its going (or leave()) is the attempt's end, which the
  // later attempts wait for. Move-only; one made by default holds no
  // place.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { leave(); }

    // Waits until every attempt of the transfer listed before this one has
    // ended (at once when there was none). Cancellable.
    asio::awaitable<void> earlier_ended() const;
    // Ends the attempt now: it is no longer listed, and the later attempts
    // stop waiting for it. Leaving again does nothing.
    void leave();

   private:
    friend class IncomingAttempts;
    Turn(IncomingAttempts* owner, TransferKey key, std::uint64_t id, CancellationToken ended,
         std::vector<CancellationToken> earlier);

    IncomingAttempts* owner_ = nullptr;  // null: no place
    TransferKey key_;
    std::uint64_t id_ = 0;
    CancellationToken ended_;                 // fired as it leaves
    std::vector<CancellationToken> earlier_;  // fired as each earlier one leaves
  };

  IncomingAttempts() = default;
  IncomingAttempts(const IncomingAttempts&) = delete;
  IncomingAttempts& operator=(const IncomingAttempts&) = delete;

  // Lists a new attempt of `key`, whose `stop` ends it at once (without
  // waiting: it fires the attempt's tokens) when a later attempt of the
  // same transfer comes. Calls the stop of every attempt of `key` listed
  // before it that was not stopped yet, with no lock held, and gives the
  // new attempt's turn.
  Turn take(const TransferKey& key, std::function<void()> stop);

  // The attempts of `key` listed now.
  std::size_t listed(const TransferKey& key) const;

 private:
  struct Attempt {
    std::uint64_t id = 0;
    std::function<void()> stop;  // emptied once called
    CancellationToken ended;
  };

  void remove(const TransferKey& key, std::uint64_t id);

  struct Listed {
    std::map<TransferKey, std::vector<Attempt>> attempts;  // oldest first
    std::uint64_t next_id = 1;
  };
  Guarded<Listed> listed_;
};

}  // namespace wf
