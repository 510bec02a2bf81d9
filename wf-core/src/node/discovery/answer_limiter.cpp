/*
 * Remembers when each source was last granted an answer and compares that with the present; a
 * refusal never moves the stored time.
 */
#include "discovery/answer_limiter.h"

namespace wf {

bool AnswerLimiter::allow(const asio::ip::address& source, Clock::time_point now) {
  auto it = last_answer_.find(source);
  if (it != last_answer_.end()) {
    if (now - it->second < kInterval) return false;
    it->second = now;
    return true;
  }
  // The sweep walks the whole table, hence only when full.
  if (last_answer_.size() >= kMaxSources) forget_older_than(now - kInterval);
  if (last_answer_.size() >= kMaxSources) return false;
  last_answer_.emplace(source, now);
  return true;
}

void AnswerLimiter::forget_older_than(Clock::time_point cutoff) {
  std::erase_if(last_answer_, [&](const auto& entry) { return entry.second <= cutoff; });
}

}  // namespace wf
