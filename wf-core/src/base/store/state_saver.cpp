#include "store/state_saver.h"

#include <asio/steady_timer.hpp>

namespace wf {

StateSaver::StateSaver(asio::any_io_executor executor, std::mutex& state_lock,
                       const Settings& settings, bool save_enabled, StoreEvents& events,
                       std::chrono::milliseconds delay, Writer writer)
    : executor_(std::move(executor)),
      state_lock_(state_lock),
      settings_(settings),
      save_enabled_(save_enabled),
      events_(events),
      delay_(delay),
      writer_(writer ? std::move(writer) : Writer(save_settings_state)) {}

void StateSaver::schedule(std::shared_ptr<const void> keep_alive) {
  if (!save_enabled_) return;
  if (pending_.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(executor_, delay_);
  timer->async_wait([this, timer, keep_alive = std::move(keep_alive)](const std::error_code&) {
    // Cleared before the lock is taken: a change from now on needs a save
    // of its own, even if this one happens to include it.
    pending_.store(false);
    save_now();
  });
}

void StateSaver::save_now() { save(/*last=*/false); }

void StateSaver::finish() { save(/*last=*/true); }

void StateSaver::save(bool last) {
  if (!save_enabled_) return;
  Status st;
  {
    // The flag and the write share the lock: a waiting save that wakes
    // while finish() runs either writes before it or not at all.
    std::lock_guard lock(state_lock_);
    if (finished_) return;
    finished_ = last;
    st = writer_(settings_);
  }
  if (!st.ok()) events_.publish_log("Could not save state: " + st.error().full_text());
}

}  // namespace wf
