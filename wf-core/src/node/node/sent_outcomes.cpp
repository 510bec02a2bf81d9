/*
 * Holds ended outgoing transfers in a queue ordered by when they were kept, trimmed from the front
 * by keep and searched by id in find.
 */
#include "node/sent_outcomes.h"

#include <algorithm>
#include <utility>

#include "store/ids_and_text.h"

namespace wf {

namespace {

bool expired(Clock::time_point at, Clock::time_point now) {
  return now > at && now - at > kSentOutcomeKept;
}

}  // namespace

void SentOutcomes::keep(TransferSnapshot row, Clock::time_point now) {
  // Erasing and appending, rather than updating in place, keeps the newest time at the back, which
  // the trimming from the front relies on.
  std::erase_if(kept_, [&](const Kept& k) { return k.outcome.tid == row.tid; });
  row.paths = {};
  row.current_file = {};
  row.bps = 0;
  row.retry_at.reset();
  if (row.error) row.error = bound_announced(*row.error);
  kept_.push_back({now, std::move(row)});
  while (!kept_.empty() && expired(kept_.front().at, now)) kept_.pop_front();
  while (kept_.size() > kMaxSentOutcomes) kept_.pop_front();
}

std::optional<TransferSnapshot> SentOutcomes::find(std::string_view tid,
                                                   Clock::time_point now) const {
  auto it =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.outcome.tid == tid; });
  // Only keep trims, so an expired entry can still be found here.
  if (it == kept_.end() || expired(it->at, now)) return std::nullopt;
  return it->outcome;
}

}  // namespace wf
