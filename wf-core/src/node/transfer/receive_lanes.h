// How much memory incoming transfers hold for their buffers, however many
// run at once.
//
// A transfer that moves data at full speed holds two write buffers of
// 1 MiB and a read-ahead of 512 KiB. Only a few transfers at a time hold
// them: each of those has a "lane". The others read one message at a time
// and write each piece of data straight to its file: slower, but they go
// on, so that a device that opens hundreds of transfers and stalls them
// takes a bounded amount of memory and keeps nobody else's transfer out.
// Once no transfer is running any more, the memory they freed is given back
// to the system.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace wf {

// Incoming transfers that may hold full-size buffers at once.
inline constexpr std::size_t kReceiveLanes = 4;

class ReceiveLanes {
 public:
  explicit ReceiveLanes(std::size_t lanes) : lanes_(lanes) {}
  ReceiveLanes(const ReceiveLanes&) = delete;
  ReceiveLanes& operator=(const ReceiveLanes&) = delete;

  // One running transfer, for as long as it lives.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<ReceiveLanes> owner);
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Gives back its lane; the last running transfer gives the system the
    // memory freed meanwhile.
    ~Ticket();

    // Takes a lane when one is free (never waits); true while this ticket
    // holds one.
    bool take_lane();

   private:
    const std::shared_ptr<ReceiveLanes> owner_;
    bool lane_ = false;
  };

 private:
  const std::size_t lanes_;
  std::mutex mu_;
  std::size_t taken_ = 0;    // guarded by mu_
  std::size_t running_ = 0;  // guarded by mu_
};

}  // namespace wf
