/*
 * Keeps the waiting calls in a guarded map, where a slot taken out under the lock belongs to one
 * party alone. Sending to a slot or dropping it happens after the lock is released.
 */
#include "ipc/pending_calls.h"

#include <optional>
#include <utility>

namespace wf {

bool PendingCalls::insert(std::uint64_t id, OneshotSender<Answer> slot) {
  // A replaced slot is dropped outside the lock: dropping it wakes its call.
  std::optional<OneshotSender<Answer>> replaced;
  const bool inserted = table_.with([&](Table& t) {
    if (t.closed) return false;
    // try_emplace leaves `slot` unmoved when the id is already there, so it can still be moved in
    // below.
    auto [it, fresh] = t.slots.try_emplace(id, std::move(slot));
    if (!fresh) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(slot);
    }
    return true;
  });
  return inserted;
}

std::optional<OneshotSender<PendingCalls::Answer>> PendingCalls::take(std::uint64_t id) {
  return table_.with([&](Table& t) -> std::optional<OneshotSender<Answer>> {
    auto it = t.slots.find(id);
    if (it == t.slots.end()) return std::nullopt;
    OneshotSender<Answer> slot = std::move(it->second);
    t.slots.erase(it);
    return slot;
  });
}

void PendingCalls::remove(std::uint64_t id) { (void)take(id); }

bool PendingCalls::answer(std::uint64_t id, Answer answer) {
  std::optional<OneshotSender<Answer>> slot = take(id);
  if (!slot) return false;
  // A call that stopped waiting discards the answer.
  (void)std::move(*slot).send(std::move(answer));
  return true;
}

void PendingCalls::close() {
  std::map<std::uint64_t, OneshotSender<Answer>> ended;
  table_.with([&](Table& t) {
    // Set under the same lock as the swap, so no insertion can slip in between and wait for ever.
    t.closed = true;
    ended.swap(t.slots);
  });
}

}  // namespace wf
