// The memory of the frames that a node's connections are putting together
// from their pieces, under one bound for the whole node. A frame may be
// 16 MiB, so without it every connection could pin that much with a frame
// it never finishes.
//
// Each reader holds a Share and grows it before its frame's buffer grows.
// When the bound would be passed, room is made by dropping the frame of
// another reader that holds at least as much as the grower asks for: the
// largest, the oldest among equals. A reader whose frame is dropped sees
// its share given up (given_up() fires) and ends its connection. When no
// reader holds that much, the grower itself is refused. So a small frame
// (a long chat message) always finds room while strangers hold large
// unfinished ones, and a large frame loses only to frames at least as large
// that began before it.
//
// Safe for concurrent use; a Share is used by one task at a time.
#pragma once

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
    std::size_t held = 0;
    std::uint64_t since = 0;  // when its frame began, in order of beginning
    bool given_up = false;
    CancellationToken given_up_signal;
  };

  bool grow(Holder& holder, std::size_t bytes);
  void shrink(Holder& holder, std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::set<Holder*> holders_;  // those that hold bytes
  std::size_t used_ = 0;
  std::uint64_t next_since_ = 0;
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
  // possibly after giving up another reader's frame; false when refused or
  // when this share was given up.
  bool grow_to(std::size_t bytes);
  // Makes this share hold `bytes` (no more than now); 0 when its frame is
  // done.
  void shrink_to(std::size_t bytes);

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
