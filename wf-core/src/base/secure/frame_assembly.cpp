#include "secure/frame_assembly.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace wf {

void FrameAssembly::share(std::shared_ptr<FrameMemory> memory) {
  share_.emplace(std::move(memory));
}

std::string_view FrameAssembly::text() const {
  return {reinterpret_cast<const char*>(buf_.data()), size_};
}

Error FrameAssembly::full() {
  clear();
  return Error(std::string(kFrameMemoryFull), ErrorKind::InvalidData);
}

Status FrameAssembly::append(Bytes piece, std::size_t limit) {
  const std::size_t needed = size_ + piece.size();
  // The share counts what the pieces fill (growing it is also its sign
  // that a piece came).
  if (share_ && !share_->grow_to(platform::PageBuffer::whole_pages(needed))) return full();
  if (needed > buf_.size()) {
    // Room for the largest frame, taken at once: its pages cost nothing
    // until pieces fill them, so the buffer never grows by copying. (Only
    // a limit raised in the middle of a frame gets here with pieces.)
    platform::PageBuffer room(std::max(needed, limit));
    if (room.empty()) return full();
    if (size_ > 0) std::memcpy(room.data(), buf_.data(), size_);
    buf_ = std::move(room);
  }
  if (!piece.empty()) std::memcpy(buf_.data() + size_, piece.data(), piece.size());
  size_ = needed;
  return Status();
}

void FrameAssembly::clear() {
  buf_ = platform::PageBuffer();
  size_ = 0;
  if (share_) share_->shrink_to(0);
}

}  // namespace wf
