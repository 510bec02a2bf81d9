// The lines of the chat pane's message area: a conversation's entries with
// day separators, times, senders and delivery marks, wrapped by display
// width, followed by the progress lines of the transfers with the device.
//
// Every text that came from elsewhere (names, messages, labels, paths) is
// drawn through terminal_safe(), so nothing a peer sends reaches the
// terminal as a command. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/pending_offer.h"
#include "ipc/transfer_snapshot.h"
#include "store/chat_entry.h"
#include "tui/term/text.h"

namespace wf::tui {

struct PaneLine {
  term::Line line;
  term::Align align = term::Align::Left;
};

// Splits `body` at line feeds and each part at single spaces, and lays the
// words greedily into lines of at most `width` cells, breaking a word that
// is wider than a line: after its last "/" that fits (a path breaks between
// its folders), else after its last "_" that fits, else after its last "-"
// or "." (a received name such as "ana_laptop__2026-12-15__Fotos" breaks
// between its parts), else where the line is full. Each part gives at least one
// line; blanks at the start of a part are dropped. The last line leaves
// `last_room` cells free (for a mark drawn after the text): the last word
// moves to a line of its own, or is broken earlier, rather than fill them.
std::vector<std::string> wrap_text(std::string_view body, int width, int last_room = 0);

// The lines of `entries` (oldest first) for a message area `area_width`
// cells wide, with the day labels computed against `now_ms`.
std::vector<PaneLine> entry_lines(const std::vector<ChatEntry>& entries, int area_width,
                                  std::int64_t now_ms);

// The progress of each transfer of `transfers` with the device `peer_id`,
// oldest start first, for lines of `width` cells: the label, the bar and the
// state (a percentage with its rate) on one line. An interrupted or refused
// transfer shows why (its row's error) in its state. When they do not fit,
// the label is shortened with "…", down to 8 cells; narrower still, the
// state goes under the label, wrapped, so that it is never cut. An
// incoming transfer whose offer waits in `offers` has no line: the offer's
// own line asks about it.
std::vector<PaneLine> transfer_lines(const std::map<std::string, TransferSnapshot>& transfers,
                                     std::string_view peer_id,
                                     const std::vector<PendingOffer>& offers, int width);

// The lines of one waiting offer, " ⬇ {peer} wants to send {label} ({size})
// — /accept or /decline", wrapped as a message is to `width` cells, the
// lines after the first indented under its text; "/accept or /decline"
// stays whole on one line.
std::vector<term::Line> offer_lines(const PendingOffer& offer, int width);

// The lines of one notice the person must read, and where each ends in
// the notice's text as drawn (terminal_safe() of it), so that a notice cut
// short can go on from there.
struct NoticeLines {
  std::vector<term::Line> lines;
  std::vector<std::size_t> ends;  // per line: the byte of the drawn text after it
};

// The lines of one notice the person must read (a file of the data folder
// that did not read, and what is in use instead), " ! {notice}" wrapped as a
// message is to `width` cells, the lines after the first indented under its
// text; a path too long for a line breaks between its folders. From byte
// `from` of the drawn text on (a line's end in an earlier call): the rest of
// a notice whose first lines were read, every line indented, with no mark.
NoticeLines notice_lines(std::string_view notice, int width, std::size_t from = 0);

// "▇" for each twelfth done and "░" for the rest, 12 cells; all done when
// there is nothing to move.
std::string progress_bar(std::uint64_t done, std::uint64_t total);

}  // namespace wf::tui
