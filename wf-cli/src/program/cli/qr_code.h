// A QR code drawn with Unicode half blocks, one text line per two rows of
// modules: the `qr` and `receive` commands print the lines, the interactive
// screen places them in its QR overlay.
//
// The code is encoded at error-correction level M in the smallest version
// that holds the text (a normal QR symbol, never a Micro QR one) and framed
// by a quiet zone of 4 light modules. Each character covers one column of
// two module rows: "█" both light, "▀" upper light, "▄" lower light, " "
// both dark. Light modules are thus drawn in the terminal's text colour, so
// the symbol shows true on light text over a dark background. No colour or
// attribute sequences are written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wf {

// The lines of the code of `text` (UTF-8 bytes, an empty text included)
// without line ends: (S + 1) / 2 lines of S characters each, S being the
// symbol's width plus 8; the last line stands for the bottom quiet-zone row
// alone. Empty when the text does not fit version 40 (more than 2331 bytes
// of arbitrary text). Pure; safe for concurrent use.
std::vector<std::string> render_qr(std::string_view text);

}  // namespace wf
