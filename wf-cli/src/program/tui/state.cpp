/*
 * Stores the status message with its time; replacing both together makes each new message's life
 * start afresh.
 */
#include "tui/state.h"

#include <utility>

namespace wf::tui {

void set_status(TuiState& state, std::string text, std::chrono::steady_clock::time_point now) {
  state.status = StatusLine{std::move(text), now};
}

void set_status_text(TuiState& state, std::string_view text,
                     std::chrono::steady_clock::time_point now) {
  set_status(state, std::string(text), now);
}

}  // namespace wf::tui
