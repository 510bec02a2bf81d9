#include "tui/state.h"

#include <utility>

namespace wf::tui {

void set_status(TuiState& state, std::string text) {
  state.status = StatusLine{std::move(text), std::chrono::steady_clock::now()};
}

void set_status_text(TuiState& state, std::string_view text) {
  set_status(state, std::string(text));
}

}  // namespace wf::tui
