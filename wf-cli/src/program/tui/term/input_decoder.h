// Turns the bytes a terminal sends into events: characters and keys with
// their modifiers, escape sequences (CSI and SS3, xterm's forms), bracketed
// pastes, and focus reports.
//
// Reads may cut a sequence at any byte: what cannot be decided yet is kept
// for the next feed. A lone ESC cannot be told from the start of a
// sequence, so the reader waits a short time for more bytes and then calls
// flush(), which makes it the Esc key. Inside a bracketed paste every byte,
// ESC included, is text until the paste's end marker. A sequence that is
// not understood is dropped whole; the byte after it is read afresh.
// External synchronization required.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/term/event.h"

namespace wf::term {

class InputDecoder {
 public:
  // The events that `bytes` complete, in order.
  std::vector<TerminalEvent> feed(std::string_view bytes);

  // The wait for more bytes is over: what is held outside a paste is
  // decoded as it stands (a lone ESC becomes the Esc key, a cut-off
  // character U+FFFD). A paste in progress keeps waiting for its end.
  std::vector<TerminalEvent> flush();

  // True when bytes are held that more input could still complete, outside
  // a paste: the caller should wait a little and then flush().
  bool waiting() const { return !in_paste_ && !held_.empty(); }

 private:
  std::vector<TerminalEvent> decode(bool final);
  // Moves what `held_` holds of the paste (from `pos`) into `paste_`; true
  // when the paste ended. Updates `pos`.
  bool take_paste(std::size_t& pos, std::vector<TerminalEvent>& out);

  std::string held_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace wf::term
