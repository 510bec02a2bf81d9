// Texts that other devices or web browsers chose (device names, file names,
// messages, refusal reasons) made safe to print on this terminal.
//
// A peer controls these texts completely. Printed as they are, an escape
// sequence in a device name could move the cursor, retitle the window,
// switch the colours to hide what follows or rewrite lines printed earlier;
// a bidirectional override (U+202E) could make a terminal show the rest of
// the line reversed, and a zero-width joiner make "a<ZWJ>b" read as "ab",
// so that one name reads as another.
// Every place that prints such a text passes it through terminal_safe()
// first: the commands and the interactive screen alike.
#pragma once

#include <string>
#include <string_view>

namespace wf {

// `text` with every terminal escape sequence removed whole (ESC and the
// 8-bit C1 introducers: control sequences up to their final byte, command
// strings such as a window title up to their terminator or the end of the
// text, two-character escapes), every other character that is not
// term::printable_at() there (control characters, tab and line ends
// included, format characters, line and paragraph separators and
// default-ignorable code points, but not the joiners and presentation
// selectors of emoji; tui/term/printable.h) replaced by U+FFFD, and every
// ill-formed UTF-8 part replaced by U+FFFD. Printable text is kept
// unchanged. Pure.
std::string terminal_safe(std::string_view text);

}  // namespace wf
