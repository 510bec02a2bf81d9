#include "tui/input_line.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "tui/conversations.h"
#include "tui/dropped_paths.h"
#include "tui/slash_commands.h"
#include "util/utf8.h"

namespace wf::tui {

namespace {

using term::Key;
using term::KeyCode;

std::uint64_t char_count(std::string_view text) { return count_characters(text); }

void remove_char_at(TuiState& state, std::uint64_t n) {
  const std::size_t from = char_byte_offset(state.input, n);
  const std::size_t to = char_byte_offset(state.input, n + 1);
  state.input.erase(from, to - from);
}

void clear_line(TuiState& state) {
  state.input.clear();
  state.cursor = 0;
}

// The notice about attached paths goes with them: once they are sent or
// removed it would only mislead.
void drop_attached_status(TuiState& state) {
  constexpr std::string_view kPrefix = "Attached ";
  const std::string suffix = attached_status(0).substr(kPrefix.size() + 1);
  if (state.status && state.status->text.starts_with(kPrefix) &&
      state.status->text.ends_with(suffix)) {
    state.status.reset();
  }
}

// A key press answers the notices that were on the screen: they go, and
// any that did not fit there yet take their place. Of a notice that was
// cut, only the part shown goes; its rest is shown next.
void drop_shown_notices(TuiState& state) {
  const std::size_t shown = std::min(state.notices_shown, state.notices.size());
  if (shown > 0) {
    state.notices.erase(state.notices.begin(),
                        state.notices.begin() + static_cast<std::ptrdiff_t>(shown));
    state.notice_read = 0;
  } else if (state.notice_shown_to > state.notice_read) {
    state.notice_read = state.notice_shown_to;
  }
  state.notices_shown = 0;
  state.notice_shown_to = 0;
}

void attach(TuiState& state, const std::vector<std::string>& paths) {
  state.attachments.insert(state.attachments.end(), paths.begin(), paths.end());
  set_status(state, attached_status(paths.size()));
}

std::string without_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

void paste(TuiState& state, const std::string& text) {
  const std::vector<std::string> paths = parse_dropped_paths(text, path_exists);
  if (!paths.empty() && all_paths_exist(paths)) {
    attach(state, paths);
  } else {
    insert_at_cursor(state, without_crlf(text));
  }
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

asio::awaitable<void> send_text(TuiState& state, std::string typed) {
  std::string text(trim_end(typed));
  Request request = Request::SendMessage{state.selected, std::move(text)};
  Result<Reply> reply = co_await backend_request(state.backend, std::move(request));
  if (reply) {
    state.scroll = 0;
    co_return;
  }
  state.cursor = char_count(typed);
  state.input = std::move(typed);
  set_status(state, reply.error().full_text());
}

// A typed line that names existing files or folders is taken as files only
// when it looks like a path: a word without "/" (a chat word that happens
// to name something in the current folder) stays a message. And files it
// names are attached first, not sent, so that nothing leaves unless the
// person presses Enter once more.
std::optional<std::vector<std::string>> typed_paths(std::string_view line) {
  if (line.find('/') == std::string_view::npos) return std::nullopt;
  std::vector<std::string> paths = parse_dropped_paths(line, path_exists);
  if (paths.empty() || !all_paths_exist(paths)) return std::nullopt;
  return paths;
}

asio::awaitable<void> enter(TuiState& state) {
  std::string typed = std::exchange(state.input, {});
  state.cursor = 0;
  const std::string_view line = trim_unicode_white_space(typed);
  if (line.starts_with('/')) {
    co_await run_slash_command(state, line.substr(1));
  } else if (!state.attachments.empty()) {
    const bool with_text = !line.empty();
    drop_attached_status(state);
    co_await send_attachments(state);
    if (with_text) co_await send_text(state, std::move(typed));
  } else if (line.empty()) {
    co_return;
  } else if (auto paths = typed_paths(line)) {
    attach(state, *paths);
  } else {
    co_await send_text(state, std::move(typed));
  }
}

asio::awaitable<void> control_char(TuiState& state, char32_t ch) {
  if (ch == U'c') {
    state.quit = "";
  } else if (ch == U'd') {
    if (state.input.empty()) state.quit = "";
  } else if (ch == U'u') {
    clear_line(state);
  }
  co_return;
}

asio::awaitable<void> key(TuiState& state, const Key& k) {
  const std::uint64_t step = std::max<std::uint64_t>(state.pane_height, 3) - 2;
  const std::uint64_t length = char_count(state.input);
  switch (k.code) {
    case KeyCode::Backspace:
      if (state.cursor > 0) remove_char_at(state, --state.cursor);
      break;
    case KeyCode::Delete:
      if (state.cursor < length) remove_char_at(state, state.cursor);
      break;
    case KeyCode::Left: state.cursor = state.cursor > 0 ? state.cursor - 1 : 0; break;
    case KeyCode::Right: state.cursor = std::min(state.cursor + 1, length); break;
    case KeyCode::Home: state.cursor = 0; break;
    case KeyCode::End: state.cursor = length; break;
    case KeyCode::Up:
    case KeyCode::BackTab: co_await switch_conversation(state, -1); break;
    case KeyCode::Down:
    case KeyCode::Tab: co_await switch_conversation(state, +1); break;
    case KeyCode::PageUp: state.scroll += step; break;
    case KeyCode::PageDown: state.scroll = state.scroll > step ? state.scroll - step : 0; break;
    case KeyCode::Esc:
      clear_line(state);
      if (!state.attachments.empty()) drop_attached_status(state);
      state.attachments.clear();
      break;
    case KeyCode::Enter: co_await enter(state); break;
    case KeyCode::Char:
      if (k.control()) {
        co_await control_char(state, k.ch);
      } else {
        std::string text;
        append_utf8(text, k.ch);
        insert_at_cursor(state, text);
      }
      break;
    default: break;  // Insert, F(n), Null and the keys after them
  }
}

}  // namespace

asio::awaitable<void> handle_terminal_event(TuiState& state, term::TerminalEvent event) {
  const Key* k = std::get_if<Key>(&event);
  if (state.overlay) {
    // The first key press after an overlay opens only closes it.
    if (k != nullptr && k->kind == term::KeyKind::Press) state.overlay.reset();
    co_return;
  }
  if (k != nullptr && k->kind != term::KeyKind::Release) {
    drop_shown_notices(state);
    co_await key(state, *k);
  } else if (auto* p = std::get_if<term::Paste>(&event)) {
    paste(state, p->text);
  }
}

void insert_at_cursor(TuiState& state, std::string_view text) {
  state.input.insert(char_byte_offset(state.input, state.cursor), text);
  state.cursor += char_count(text);
}

std::size_t char_byte_offset(std::string_view text, std::uint64_t n) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

std::string attached_status(std::size_t count) {
  return "Attached " + std::to_string(count) + " item(s) \u2014 press Enter to send, Esc to remove";
}

}  // namespace wf::tui
