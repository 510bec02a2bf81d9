#include "node/transfer_table.h"

#include <limits>

namespace wf {

std::uint64_t RateWindow::add(Clock::time_point now, std::uint64_t bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  samples_.emplace_back(now, bytes);
  sum_ += bytes;
  // A sample stamped after `now` has no age: the dropping stops there.
  while (samples_.size() > 1 && samples_.front().first <= now &&
         now - samples_.front().first > kSpan) {
    sum_ -= samples_.front().second;
    samples_.pop_front();
  }

  const Clock::time_point oldest = samples_.front().first;
  if (oldest > now || now - oldest < kShortest) return 0;
  const double window = std::chrono::duration<double>(now - oldest).count();
  const double rate = static_cast<double>(sum_) / window;
  if (rate >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint64_t>(rate);
}

void RateWindow::clear() {
  decltype(samples_)().swap(samples_);
  sum_ = 0;
}

}  // namespace wf
