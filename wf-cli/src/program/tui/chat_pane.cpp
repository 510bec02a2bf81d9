/*
 * Paints the open conversation's column from TuiState, top to bottom. draw_chat_pane first turns
 * the offers and notices into lines, because their row counts decide the layout, then splits the
 * area and gives each part to a draw helper. Painting also writes to the state: the message area's
 * height, the clamped scroll and how much of the notices was shown. The key handling in
 * input_line.cpp reads these to page through messages and to drop notices, so a draw has to come
 * between two key presses for the second to act on fresh values.
 */
#include "tui/chat_pane.h"

#include <algorithm>

#include "cli/terminal_text.h"
#include "store/ids_and_text.h"
#include "tui/message_lines.h"
#include "tui/term/box.h"
#include "tui/term/layout.h"
#include "tui/term/text.h"
#include "tui/term/width.h"
#include "util/utf8.h"

namespace wf::tui {

namespace {

using term::Color;
using term::Line;
using term::Rect;
using term::Span;
using term::Surface;

// The rows the message area keeps; while notices are shown it gives them
// every row they need (the first key press takes them away again).
constexpr int kMessageRows = 3;
constexpr int kMessageRowsBesideNotices = 0;

// The result points into state.devices, so it holds only until that list changes. It is null when
// no device has this id, and both callers have a text for that case.
const PeerInfo* find_device(const TuiState& state, std::string_view id) {
  for (const PeerInfo& p : state.devices) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Line header_line(const TuiState& state) {
  if (state.selected == kEveryone) {
    const auto online = std::count_if(state.devices.begin(), state.devices.end(),
                                      [](const PeerInfo& p) { return p.online; });
    return Line{Span{"# everyone", term::attrs(term::kBold)},
                Span{"  · " + std::to_string(online) + " online", term::attrs(term::kDim)}};
  }
  const PeerInfo* p = find_device(state, state.selected);
  if (!p) return Line{Span{"unknown device", {}}};
  const std::string host = p->host.empty() ? "?" : terminal_safe(p->host);
  return Line{Span{terminal_safe(p->name), term::attrs(term::kBold)},
              p->online ? Span{"  ● online", term::fg(Color::Green)}
                        : Span{"  ○ offline", term::fg(Color::DarkGray)},
              Span{" · " + terminal_safe(p->tech) + " · " + host, term::attrs(term::kDim)}};
}

void draw_header(const TuiState& state, Surface& s, Rect area) {
  term::draw_line(s, area.row(0), header_line(state));
  const Rect rule = area.row(1);
  for (int x = rule.x; x < rule.right(); ++x) s.put_text(x, rule.y, "─", {}, 1);
}

// History entries come first and transfer and offer lines after them, in one list, so scrolling
// moves through both together.
void draw_messages(TuiState& state, Surface& s, Rect area, std::int64_t now_ms) {
  std::vector<PaneLine> lines;
  if (auto it = state.histories.find(state.selected); it != state.histories.end()) {
    lines = entry_lines(it->second, area.width, now_ms);
  }
  for (PaneLine& l :
       transfer_lines(state.transfers, state.selected, state.offers, std::max(area.width - 1, 0)))
    lines.push_back(std::move(l));

  const std::uint64_t height = static_cast<std::uint64_t>(area.height);
  const std::uint64_t count = lines.size();
  // Written before the early return below, since the page keys take their step from it even when
  // the conversation is empty.
  state.pane_height = height;
  // `scroll` counts lines up from the newest. PageUp adds to it without an upper limit and relies
  // on this clamp: with 50 lines, 20 rows and a scroll of 100 it becomes 30, which puts the oldest
  // line at the top.
  state.scroll = std::min(state.scroll, count > height ? count - height : 0);
  if (lines.empty()) {
    const char* hint = state.selected == kEveryone
                           ? "Messages here go to every online device."
                           : "No messages yet. Type below, or drop files onto the terminal.";
    term::draw_line(s, area.row(0), Line{Span{hint, term::fg(Color::DarkGray)}},
                    term::Align::Center);
    return;
  }
  const std::uint64_t first = count > height + state.scroll ? count - height - state.scroll : 0;
  // Leaves one blank column at the left edge; the transfer lines above were made one column
  // narrower to match.
  const Rect inner{area.x + 1, area.y, std::max(area.width - 1, 0), area.height};
  for (std::uint64_t i = first; i < count && static_cast<int>(i - first) < inner.height; ++i) {
    term::draw_line(s, inner.row(static_cast<int>(i - first)), lines[i].line, lines[i].align);
  }
}

// The lines of the first three waiting offers, oldest first; the others
// show as earlier ones close.
std::vector<Line> offers_lines(const TuiState& state, int width) {
  std::vector<Line> out;
  const std::size_t shown = std::min<std::size_t>(state.offers.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    for (Line& l : offer_lines(state.offers[i], width)) out.push_back(std::move(l));
  }
  return out;
}

// At most one of the two numbers is set: `count` when whole notices fit, `shown_to` when the first
// had to be cut. Both stay 0 when there are no notices or no rows for them.
struct ShownNotices {
  std::vector<Line> lines;
  std::size_t count = 0;     // the whole notices these lines hold, from the first
  std::size_t shown_to = 0;  // when they hold the first cut: where its part ends
};

// As many whole notices, from the first (from byte `read` of its drawn
// text on), as fit in `room` rows; when the first alone is taller, its
// first `room` rows.
ShownNotices fit_notices(const std::vector<std::string>& notices, std::size_t read, int width,
                         int room) {
  ShownNotices out;
  // `room` goes negative on a short terminal; it then counts as no rows, and nothing is shown or
  // marked as shown.
  const std::size_t rows = static_cast<std::size_t>(std::max(room, 0));
  for (std::size_t i = 0; i < notices.size(); ++i) {
    NoticeLines notice = notice_lines(notices[i], width, i == 0 ? read : 0);
    // Stops at the first notice that does not fit, so a shorter one behind it cannot jump the
    // queue. With 5 rows and notices of 2, 2 and 3 lines, the first two are taken and the third
    // waits whole.
    if (out.lines.size() + notice.lines.size() > rows) {
      if (out.count == 0 && rows > 0) {
        // No lines have been collected when `count` is 0, so this notice alone is taller than
        // `rows` and the resize can only shorten it.
        notice.lines.resize(rows);
        out.lines = std::move(notice.lines);
        // The end of the last row that is kept. It reaches the state as `notice_shown_to`, and the
        // next key press makes it `notice_read`, from where the rest is drawn.
        out.shown_to = notice.ends[rows - 1];
      }
      break;
    }
    for (Line& l : notice.lines) out.lines.push_back(std::move(l));
    ++out.count;
  }
  return out;
}

void draw_lines(Surface& s, Rect area, const std::vector<Line>& lines) {
  for (int i = 0; i < area.height && i < static_cast<int>(lines.size()); ++i) {
    term::draw_line(s, area.row(i), lines[static_cast<std::size_t>(i)]);
  }
}

void draw_status(const TuiState& state, Surface& s, Rect area) {
  if (!state.status) return;
  std::string text(1, ' ');
  text += terminal_safe(state.status->text);
  term::draw_line(s, area.row(0), Line{Span{std::move(text), term::fg(Color::DarkGray)}});
}

std::string input_title(const TuiState& state) {
  // Stays in the title when the selected id is not in the device list.
  std::string name = "…";
  if (state.selected == kEveryone) {
    name = "#everyone";
  } else if (const PeerInfo* p = find_device(state, state.selected)) {
    name = terminal_safe(p->name);
  }
  return " message " + name + " · /help ";
}

std::string attachment_list(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += terminal_safe(attachment_name(p));
  }
  return out;
}

// Draws the input line into `row`, scrolled sideways so that the cursor
// stays inside; returns the cursor's column.
int draw_input_line(const TuiState& state, Surface& s, Rect row) {
  // Decoded to code points because `state.cursor` counts characters, not bytes. Line ends are
  // replaced by a visible sign, as the whole input is drawn on one row.
  std::u32string shown = decode_utf8_lossy(state.input);
  std::replace(shown.begin(), shown.end(), U'\n', U'↵');
  const std::size_t cursor = std::min<std::size_t>(state.cursor, shown.size());
  int before_cursor = 0;
  for (std::size_t i = 0; i < cursor; ++i) before_cursor += term::char_width(shown[i]);
  // Columns that have to scroll off at the left, keeping one column for the cursor. In a row of 10
  // with 15 one-column characters before the cursor this is 6, and the cursor lands in the last
  // column, 9. Widths are summed rather than characters counted, because some characters take two
  // columns.
  const int hidden = std::max(before_cursor - (row.width - 1), 0);
  int dropped = 0;
  std::size_t start = 0;
  while (start < shown.size() && dropped + term::char_width(shown[start]) <= hidden) {
    dropped += term::char_width(shown[start]);
    ++start;
  }
  std::string rest;
  for (std::size_t i = start; i < shown.size(); ++i) append_utf8(rest, shown[i]);
  s.put_text(row.x, row.y, rest, {}, row.width);
  return row.x + before_cursor - dropped;
}

void draw_input(const TuiState& state, Surface& s, Rect area) {
  term::Box box;
  box.border = term::fg(Color::DarkGray);
  box.title = Line{Span{input_title(state), {}}};
  const Rect inner = term::draw_box(s, area, box);
  if (inner.empty()) return;
  // The lines run from the top: the attachments (if any), then the input
  // line, which the cursor stays on.
  int row = 0;
  // The attachment line moves the input line down by one row; draw_chat_pane asks for 4 rows
  // instead of 3 in the same case, and the two must agree.
  if (!state.attachments.empty()) {
    const std::string text =
        "📎 " + attachment_list(state.attachments) + "  (Enter sends · Esc removes)";
    term::draw_line(s, inner.row(row++), Line{Span{text, term::fg(Color::Magenta)}});
  }
  if (row >= inner.height) return;  // squeezed out
  const Rect input_row = inner.row(row);
  const int cursor_x = draw_input_line(state, s, input_row);
  // While an overlay is open a key press closes it instead of typing, so no cursor is placed.
  if (!state.overlay) s.set_cursor(term::Position{cursor_x, input_row.y});
}

}  // namespace

std::string attachment_name(const std::filesystem::path& path) {
  // Trailing slashes go first, or a folder would have an empty last component: "/home/docs/" is
  // listed as "docs".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  // These components would not tell the reader what is attached, so "../.." is listed in full. The
  // root "/" also ends here, as nothing follows its slash.
  if (last.empty() || last == "." || last == ".." || last == "/") return utf8_lossy(path.native());
  return utf8_lossy(last);
}

void draw_chat_pane(TuiState& state, Surface& s, Rect area, std::int64_t now_ms) {
  const std::vector<Line> offers = offers_lines(state, area.width);
  const int offer_rows = static_cast<int>(offers.size());
  // The box with its input line, plus one row for the attachments. In an area of 30 rows with 4
  // offer rows and nothing attached, the notices may then use 30 - 2 - 0 - 4 - 1 - 3 = 20 rows.
  const int input_rows = state.attachments.empty() ? 3 : 4;
  // The notices take their rows from the message area: the header, the
  // offers, the status line and the input box keep theirs.
  const ShownNotices notices =
      fit_notices(state.notices, state.notice_read, area.width,
                  area.height - 2 - kMessageRowsBesideNotices - offer_rows - 1 - input_rows);
  // Both are written on every draw, zeros included, and must match what is painted: the next key
  // press removes this many notices from the front, or moves the reading position of a cut one.
  state.notices_shown = notices.count;
  state.notice_shown_to = notices.shown_to;
  // The order here is the order on the screen, and the indexes into `parts` below depend on it.
  // The message area asks for its minimum rows only while no notice is shown.
  const term::Constraint rows[] = {
      term::Constraint::length(2),
      term::Constraint::min(notices.lines.empty() ? kMessageRows : kMessageRowsBesideNotices),
      term::Constraint::length(static_cast<int>(notices.lines.size())),
      term::Constraint::length(offer_rows),
      term::Constraint::length(1),
      term::Constraint::length(input_rows)};
  const std::vector<Rect> parts = term::split(area, term::Axis::Vertical, rows);
  draw_header(state, s, parts[0]);
  draw_messages(state, s, parts[1], now_ms);
  draw_lines(s, parts[2], notices.lines);
  draw_lines(s, parts[3], offers);
  draw_status(state, s, parts[4]);
  draw_input(state, s, parts[5]);
}

}  // namespace wf::tui
