// The pieces of one frame put together until its last piece comes, in pages
// mapped for it alone (platform::PageBuffer) as large as the frame may
// become: only the pages the pieces fill cost memory, nothing is copied as
// the frame grows, and when the frame is done, or dropped, its memory goes
// back to the system at once. With a share of the node's frame memory
// (secure/frame_memory.h) the pieces fill only as much as the share is
// granted; without one (a test's or a benchmark's own reader) only the
// frame limit bounds them.
//
// Owned by one reader; one task at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/memory.h"
#include "secure/crypto.h"
#include "secure/frame_memory.h"
#include "util/result.h"

namespace wf {

// The error of a reader whose frame found no room in the node's frame
// memory, or whose room was taken for another frame (kind invalid data).
inline constexpr std::string_view kFrameMemoryFull = "frame memory is full";

class FrameAssembly {
 public:
  FrameAssembly() = default;
  FrameAssembly(FrameAssembly&&) noexcept = default;
  FrameAssembly& operator=(FrameAssembly&&) = delete;
  FrameAssembly(const FrameAssembly&) = delete;
  FrameAssembly& operator=(const FrameAssembly&) = delete;

  // Puts the frames assembled from now on within `memory`.
  // REQUIRES: empty().
  void share(std::shared_ptr<FrameMemory> memory);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::string_view text() const;

  // Appends `piece` (and tells the share it was fed); the first piece of a
  // frame maps room for `limit` bytes. Fails with kFrameMemoryFull,
  // dropping the pieces so far, when the share cannot have the room or was
  // given up.
  // REQUIRES: size() + piece.size() <= limit.
  Status append(Bytes piece, std::size_t limit);

  // Drops the pieces and gives their memory back.
  void clear();

  // The signal that fires when the share is given up to another frame (the
  // pieces are lost); none without a share.
  const CancellationToken* given_up_signal() const {
    return share_ ? &share_->given_up_signal() : nullptr;
  }

 private:
  Error full();

  platform::PageBuffer buf_;
  std::size_t size_ = 0;
  std::optional<FrameMemory::Share> share_;
};

}  // namespace wf
