// The memory of the frames that a node's connections are putting together
// from their pieces, under one bound for the whole node. A frame may be
// 16 MiB, so without it every connection could pin that much with a frame
// it never finishes.
//
// Each reader holds a Share, grows it before its frame's buffer grows and
// says when a piece came (fed). When the bound would be passed, room is
// made by dropping the frames whose last piece came longest ago: a frame
// being sent goes on, one that a peer leaves unfinished is the first to
// go. A reader whose frame is dropped sees its share given up
// (given_up_signal() fires) and ends its connection. A grower that would
// not fit even alone is refused. So to hold the memory a peer must keep
// sending, at the cost of its own bandwidth, while a device's frame that
// is arriving (a long chat message, a large offer) is not the one dropped.
//
// Safe for concurrent use; a Share is used by one task at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "async/cancellation_token.h"

namespace wf {

class FrameMemory {
 public:
  class Share;

  explicit FrameMemory(std::size_t capacity) : capacity_(capacity) {}
  FrameMemory(const FrameMemory&) = delete;
  FrameMemory& operator=(const FrameMemory&) = delete;

  std::size_t capacity() const { return capacity_; }
  // The bytes the shares hold now.
  std::size_t used() const;

 private:
  struct Holder {
    std::size_t held = 0;                    // guarded by mu_
    bool given_up = false;                   // guarded by mu_
    std::atomic<std::uint64_t> last_fed{0};  // when its last piece came, in order
    CancellationToken given_up_signal;
  };

  bool grow(Holder& holder, std::size_t bytes);
  void shrink(Holder& holder, std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::set<Holder*> holders_;  // those that hold bytes
  std::size_t used_ = 0;
  std::atomic<std::uint64_t> feeds_{1};
};

// One reader's part of a FrameMemory. Gives back what it holds when
// destroyed.
class FrameMemory::Share {
 public:
  explicit Share(std::shared_ptr<FrameMemory> memory);
  ~Share();
  Share(Share&&) noexcept = default;
  Share& operator=(Share&&) = delete;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Makes this share hold `bytes` in all (more than now): true when granted,
  // possibly after giving up other readers' frames; false when `bytes` is
  // more than the whole bound, or this share was given up.
  bool grow_to(std::size_t bytes);
  // Makes this share hold `bytes` (no more than now); 0 when its frame is
  // done.
  void shrink_to(std::size_t bytes);
  // A piece of this share's frame came.
  void fed();

  std::size_t held() const;
  // Whether another reader's frame took this share's room; its frame is
  // lost then and the reader must stop.
  bool given_up() const;
  // Fires when the share is given up.
  const CancellationToken& given_up_signal() const { return holder_->given_up_signal; }

 private:
  std::shared_ptr<FrameMemory> memory_;
  std::unique_ptr<Holder> holder_;
};

}  // namespace wf
