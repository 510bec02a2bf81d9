// How a cell looks: foreground and background colour from the terminal's
// 16-colour palette, and the attributes bold, dim and reversed.
#pragma once

#include <cstdint>

namespace wf::term {

// A palette colour by its index in the terminal's standard 16 colours, or
// the terminal's own default. Only the colours the screen uses are named.
enum class Color : std::uint8_t {
  Green = 2,
  Yellow = 3,
  Magenta = 5,
  Cyan = 6,
  DarkGray = 8,  // bright black
  Default = 255,
};

// Attribute bits; combine with |.
enum Attr : std::uint8_t {
  kNoAttr = 0,
  kBold = 1 << 0,
  kDim = 1 << 1,
  kReversed = 1 << 2,
};

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  std::uint8_t attrs = kNoAttr;

  friend bool operator==(const Style&, const Style&) = default;
};

inline Style fg(Color c, std::uint8_t attrs = kNoAttr) { return Style{c, Color::Default, attrs}; }
inline Style attrs(std::uint8_t a) { return Style{Color::Default, Color::Default, a}; }

}  // namespace wf::term
