// What the terminal reports: key presses, pastes, size changes and focus
// changes, as the screen's handlers receive them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace wf::term {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,  // Shift+Tab
  Delete,
  Insert,
  F,  // `number` holds n of F(n)
  Null,
  Esc,
};

// Modifier bits; combine with |.
enum Modifier : std::uint8_t {
  kNoModifier = 0,
  kShift = 1 << 0,
  kAlt = 1 << 1,
  kControl = 1 << 2,
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;  // for Char
  int number = 0;   // for F
  std::uint8_t modifiers = kNoModifier;
  KeyKind kind = KeyKind::Press;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct PasteEvent {
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct ResizeEvent {
  int width = 0;
  int height = 0;
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

struct FocusEvent {
  bool gained = false;
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

using TerminalEvent = std::variant<KeyEvent, PasteEvent, ResizeEvent, FocusEvent>;

}  // namespace wf::term
