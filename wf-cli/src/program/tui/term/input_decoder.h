// Turns the bytes a terminal sends into terminal events: characters and
// control keys, escape sequences for the special keys (with their modifier
// parameter), focus and mouse reports, and bracketed pastes.
//
// Reads may split a sequence at any byte: what is not yet whole waits in
// the decoder for the next feed(). An ESC with nothing after it cannot be
// told from the start of a sequence, so the reader waits a short while and
// then calls flush(), which makes it the Esc key. A paste is taken whole,
// ESC bytes and all, up to its end marker. A sequence the decoder does not
// know is dropped, and the byte that follows it is read as usual.
// External synchronization required.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/terminal_event.h"

namespace wf::term {

inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";

class InputDecoder {
 public:
  // Appends to `out` every event that the bytes seen so far complete.
  void feed(std::string_view bytes, std::vector<TerminalEvent>& out);
  // Whether bytes wait for the rest of a sequence or character that a
  // short pause may show to be all there is (never inside a paste).
  bool waiting() const { return !paste_ && !pending_.empty(); }
  // The pause has passed: a waiting ESC becomes the Esc key, the bytes
  // after it are read as typed, a cut character becomes U+FFFD.
  void flush(std::vector<TerminalEvent>& out);

 private:
  void decode(std::vector<TerminalEvent>& out);
  bool take_paste(std::vector<TerminalEvent>& out);

  std::string pending_;
  std::optional<std::string> paste_;  // the paste read so far, while inside one
};

}  // namespace wf::term
