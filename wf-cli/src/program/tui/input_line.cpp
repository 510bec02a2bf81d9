#include "tui/input_line.h"

#include <algorithm>

#include "tui/dropped_paths.h"
#include "util/utf8.h"

namespace wf::tui {

namespace {

using term::KeyCode;

void remove_character_at(TuiState& state, std::uint64_t n) {
  const std::size_t from = char_byte_offset(state.input, n);
  state.input.erase(from, char_byte_offset(state.input, n + 1) - from);
}

// The effect of a control key: Ctrl+C quits, Ctrl+D quits on an empty line,
// Ctrl+U empties the line but keeps the attachments.
void control_character(TuiState& state, char32_t c) {
  if (c == U'c' || (c == U'd' && state.input.empty())) {
    state.quit = std::string();
  } else if (c == U'u') {
    state.input.clear();
    state.cursor = 0;
  }
}

std::uint64_t scroll_step(const TuiState& state) {
  return state.pane_height > 2 ? state.pane_height - 2 : 1;  // max(pane_height - 2, 1)
}

}  // namespace

std::size_t char_byte_offset(std::string_view text, std::uint64_t n) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen++ == n) return i;
  }
  return text.size();
}

void insert_at_cursor(TuiState& state, std::string_view text) {
  state.input.insert(char_byte_offset(state.input, state.cursor), text);
  state.cursor += count_characters(text);
}

std::string paste_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void apply_paste(TuiState& state, std::string_view text) {
  if (state.overlay) return;
  const std::vector<std::string> paths = parse_dropped_paths(text, path_exists);
  if (!paths.empty() && all_paths_exist(paths)) {
    state.attachments.insert(state.attachments.end(), paths.begin(), paths.end());
    set_status(state, "Attached " + std::to_string(paths.size()) + " item(s) — press Enter to send, Esc to remove");
    return;
  }
  insert_at_cursor(state, paste_line_ends(text));
}

KeyAction apply_key(TuiState& state, const term::KeyEvent& key) {
  if (state.overlay) {
    if (key.kind == term::KeyKind::Press) state.overlay.reset();
    return KeyAction::None;
  }
  if (key.kind == term::KeyKind::Release) return KeyAction::None;
  const std::uint64_t length = count_characters(state.input);
  switch (key.code) {
    case KeyCode::Backspace:
      if (state.cursor > 0) remove_character_at(state, --state.cursor);
      break;
    case KeyCode::Delete:
      if (state.cursor < length) remove_character_at(state, state.cursor);
      break;
    case KeyCode::Left: state.cursor = state.cursor > 0 ? state.cursor - 1 : 0; break;
    case KeyCode::Right: state.cursor = std::min(state.cursor + 1, length); break;
    case KeyCode::Home: state.cursor = 0; break;
    case KeyCode::End: state.cursor = length; break;
    case KeyCode::Up: case KeyCode::BackTab: return KeyAction::PreviousConversation;
    case KeyCode::Down: case KeyCode::Tab: return KeyAction::NextConversation;
    case KeyCode::PageUp: state.scroll += scroll_step(state); break;
    case KeyCode::PageDown: state.scroll -= std::min(state.scroll, scroll_step(state)); break;
    case KeyCode::Esc:
      state.input.clear();
      state.cursor = 0;
      state.attachments.clear();
      break;
    case KeyCode::Enter: return KeyAction::Enter;
    case KeyCode::Char:
      if (key.modifiers & term::kControl) {
        control_character(state, key.ch);
      } else {
        std::string text;
        append_utf8(text, key.ch);
        insert_at_cursor(state, text);
      }
      break;
    default: break;  // Insert, F(n), Null
  }
  return KeyAction::None;
}

}  // namespace wf::tui
