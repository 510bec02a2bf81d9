#include "node/transfer_table.h"

#include <limits>

namespace wf {

std::uint64_t RateWindow::add(Clock::time_point now, std::uint64_t bytes) {
  samples_.emplace_back(now, bytes);
  sum_ += bytes;
  return rate_at(now);
}

std::uint64_t RateWindow::rate_at(Clock::time_point now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A sample stamped after `now` has no age: the dropping stops there. A
  // sample added at `now` is 0 s old and stays.
  while (!samples_.empty() && samples_.front().first <= now &&
         now - samples_.front().first > kSpan) {
    sum_ -= samples_.front().second;
    samples_.pop_front();
  }
  if (samples_.empty()) return 0;

  const Clock::time_point oldest = samples_.front().first;
  if (oldest > now || now - oldest < kShortest) return 0;
  const double window = std::chrono::duration<double>(now - oldest).count();
  const double rate = static_cast<double>(sum_) / window;
  if (rate >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint64_t>(rate);
}

std::optional<Clock::time_point> RateWindow::newest() const {
  if (samples_.empty()) return std::nullopt;
  return samples_.back().first;
}

void RateWindow::clear() {
  decltype(samples_)().swap(samples_);
  sum_ = 0;
}

}  // namespace wf
