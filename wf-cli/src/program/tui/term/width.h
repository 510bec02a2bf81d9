// Display widths of text in terminal cells.
//
// Widths follow the Unicode East Asian Width rules as utf8proc knows them:
// printable ASCII takes one cell, wide characters and emoji two, combining
// marks and the characters that are never printed (is_unprintable(),
// tui/term/printable.h) none. utf8proc rather than the C library's
// wcwidth() because the two disagree on thousands of code points, and the
// screen must measure exactly as its own drawing places characters.
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wf::term {

// The cells `c` takes: 0, 1 or 2.
int char_width(char32_t c);

// The sum of char_width() over the characters of `text`; ill-formed UTF-8
// counts as U+FFFD, one cell per maximal ill-formed part.
std::size_t text_width(std::string_view text);

// How many characters of `chars` make its longest start whose width is at
// most `room` cells (characters of no width after it included).
std::size_t chars_within_width(std::u32string_view chars, int room);

// The longest start of `text` whose width is at most `room` cells.
std::string cut_to_width(std::string_view text, int room);

// `text` when it is at most `room` cells wide; else its longest start that
// leaves a cell for "…", followed by "…" (nothing when `room` is below 1).
std::string shorten_to_width(std::string_view text, int room);

}  // namespace wf::term
