// What the terminal sends the screen (`TerminalEvent`): key presses, pastes,
// resizes, focus changes and mouse reports, as the input decoder reads them
// from the terminal's bytes (and the reader thread adds resizes).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace wf::term {

enum class KeyCode : std::uint8_t {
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
  BackTab,
  Delete,
  Insert,
  F,
  Char,
  Null,
  Esc,
  // Keys the screen ignores; a terminal without extended key reports
  // sends only KeypadBegin of these.
  CapsLock,
  ScrollLock,
  NumLock,
  PrintScreen,
  Pause,
  Menu,
  KeypadBegin,
  Media,
  Modifier,
};

// Modifier bits, as terminals encode them (their parameter minus one).
enum Modifier : std::uint8_t { kShift = 1, kAlt = 2, kControl = 4 };

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct Key {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;          // KeyCode::Char: the character
  std::uint8_t number = 0;  // KeyCode::F: 1 for F1, ...
  std::uint8_t modifiers = 0;
  KeyKind kind = KeyKind::Press;

  bool control() const { return (modifiers & kControl) != 0; }
  friend bool operator==(const Key&, const Key&) = default;
};

struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};

struct Resize {
  int width = 0;
  int height = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};

struct Focus {
  bool gained = false;
  friend bool operator==(const Focus&, const Focus&) = default;
};

// The screen does not use the mouse; reports are recognised so that their
// bytes never turn into typed characters.
struct Mouse {
  friend bool operator==(const Mouse&, const Mouse&) = default;
};

using TerminalEvent = std::variant<Key, Paste, Resize, Focus, Mouse>;

inline Key key(KeyCode code, std::uint8_t modifiers = 0) { return Key{code, 0, 0, modifiers}; }
inline Key char_key(char32_t ch, std::uint8_t modifiers = 0) {
  return Key{KeyCode::Char, ch, 0, modifiers};
}

}  // namespace wf::term
