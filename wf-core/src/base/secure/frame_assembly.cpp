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
  if (given_up()) return full();
  const std::size_t needed = size_ + piece.size();
  if (needed > buf_.size()) {
    const std::size_t ceiling = std::max(needed, limit);
    const std::size_t capacity =
        platform::PageBuffer::whole_pages(std::min(std::max(needed, 2 * buf_.size()), ceiling));
    // While the pieces move over, the old and the new buffer are both held.
    if (share_ && !share_->grow_to(buf_.size() + capacity)) return full();
    platform::PageBuffer bigger(capacity);
    if (bigger.empty()) return full();
    if (size_ > 0) std::memcpy(bigger.data(), buf_.data(), size_);
    buf_ = std::move(bigger);
    if (share_) share_->shrink_to(buf_.size());
  } else if (share_) {
    share_->fed();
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
