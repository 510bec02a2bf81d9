// Which characters of a text may be given to the terminal.
//
// Two kinds of character must never reach it from a text that another
// device chose. Control characters, because a terminal takes them as
// commands. And the characters a terminal shows as nothing while they
// change how the characters around them read: a bidirectional override
// (U+202E) shows the rest of the line reversed, a line separator (U+2028)
// may end the line, and a zero-width joiner, space or soft hyphen makes
// "a<ZWJ>b" read as "ab", so that one device's name reads as another's.
//
// The class is taken from Unicode's properties rather than from a list, so
// that every member of each kind is covered: see is_unprintable(). Two
// members stay where a person sees them at work, so that emoji show as
// they always have: see printable_at().
//
// terminal_safe() (cli/terminal_text.h) replaces what printable_at()
// refuses, and a Surface (tui/term/surface.h) never puts it in a cell, so
// the commands and the screen show the same text. Pure; safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <string_view>

namespace wf::term {

// True for the characters that take no cell of their own and are never
// printed on their own account:
// - control characters (general category Cc: C0, DEL, C1);
// - format characters (Cf): the bidirectional marks, embeddings, overrides
//   and isolates, the zero-width space, non-joiner and joiner, the word
//   joiner and the invisible operators, U+FEFF, the soft hyphen, U+180E,
//   the tag characters, the interlinear annotation marks, the prepended
//   number signs and the format controls of historic scripts;
// - the line and paragraph separators (Zl, Zp: U+2028, U+2029);
// - every default-ignorable code point (Default_Ignorable_Code_Point),
//   which adds the combining grapheme joiner (U+034F), the Hangul fillers
//   (U+115F, U+1160, U+3164, U+FFA0), the Khmer inherent vowels (U+17B4,
//   U+17B5), the Mongolian free variation selectors and all variation
//   selectors (U+FE00-U+FE0F, U+E0100-U+E01EF), and the code points Unicode
//   keeps in reserve for more of them (U+2065, U+FFF0-U+FFF8, the rest of
//   U+E0000-U+E0FFF), which a newer terminal may already hide.
bool is_unprintable(char32_t c);

// True when the character at `i` of `text` may be given to the terminal:
// every character that is not is_unprintable(), and two that are, where
// they belong to an emoji:
// - a zero-width joiner (U+200D) right between an emoji and an
//   Extended_Pictographic character, where the emoji before it may carry
//   its presentation selector (U+FE0F) or a skin tone (U+1F3FB-U+1F3FF),
//   as in U+1F468 U+200D U+1F469 U+200D U+1F467, one family;
// - a text or emoji presentation selector (U+FE0E, U+FE0F) right after an
//   Extended_Pictographic character or a keycap base (0-9, "#", "*").
// A joiner anywhere else (between letters, at either end, next to another
// joiner) and every other variation selector are not printable.
// REQUIRES: i < text.size().
bool printable_at(std::u32string_view text, std::size_t i);

}  // namespace wf::term
