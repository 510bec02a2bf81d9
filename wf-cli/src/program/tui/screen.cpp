#include "tui/screen.h"

#include <algorithm>
#include <array>

#include "cli/device_lookup.h"
#include "cli/terminal_text.h"
#include "tui/chat_pane.h"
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
using term::Style;
using term::Surface;

constexpr int kDeviceColumn = 28;
// The narrowest chat pane in which a conversation still reads: a message
// keeps about 20 cells beside its time and sender.
constexpr int kMinChatPane = 40;
// The narrowest device column worth showing (a marker and a dozen cells of
// name); a narrower one is hidden and the chat pane takes the whole width.
constexpr int kMinDeviceColumn = 14;

constexpr std::array<std::string_view, 15> kHelpLines = {
    "↑ ↓ Tab        switch conversation",
    "PgUp PgDn      scroll",
    "Enter          send · Esc clears",
    "drop files     onto the terminal to attach them",
    "",
    "/send <path>…  send files or folders",
    "/accept /decline   answer a file offer",
    "/cancel        cancel the latest transfer here",
    "/name <name>   your display name",
    "/tech <name>   technical name (file prefix)",
    "/downloads <dir>   where files are saved",
    "/autoaccept on|off",
    "/add <ip[:port]>   add a device by address",
    "/qr            QR code for phones",
    "/peers  /quit",
};

// The frame's title in at most `room` cells. Whole parts give way, the
// least wanted first: the fingerprint, the technical name, then the
// program's name; then the display name is shortened, down to one
// character and "…", and last it goes too. The mode (whether quitting stops
// the node) stays. A title that still does not fit is cut at the frame's
// corner.
Line title(const TuiState& state, int room) {
  const std::string mode = state.backend.is_local() ? "standalone" : "service";
  const std::string name = terminal_safe(state.settings.display_name);
  const std::string tech = " (" + terminal_safe(state.settings.technical_name) + ")";
  const std::string fingerprint = " · " + terminal_safe(state.fingerprint);
  const std::string program = " Wobblefern ";
  auto line = [&](const std::string& shown_program, const std::string& details) {
    Line l;
    if (!shown_program.empty()) l.push_back(Span{shown_program, term::attrs(term::kBold)});
    l.push_back(Span{"── you: " + details + " · " + mode + " ", term::attrs(term::kDim)});
    return l;
  };
  for (const Line& l : {line(program, name + tech + fingerprint), line(program, name + tech),
                        line(program, name), line("", name)}) {
    if (term::line_width(l) <= room) return l;
  }
  const int name_room = room - term::line_width(line("", ""));
  if (name_room >= 2) return line("", term::shorten_to_width(name, name_room));
  return Line{Span{"── " + mode + " ", term::attrs(term::kDim)}};
}

// The width of the device column beside a chat pane in `inside` cells: the
// full column while the pane keeps its minimum, narrower down to its own
// minimum, then none.
int device_column_width(int inside) {
  const int column = std::min(kDeviceColumn, inside - kMinChatPane);
  return column >= kMinDeviceColumn ? column : 0;
}

// One row of the device list, exactly `width` cells: marker, name with its
// filler, and the unread badge flush right.
Line device_row(std::string marker, Style marker_style, const std::string& name, Style name_style,
                std::uint32_t unread, bool selected, int width) {
  std::string badge;
  if (unread != 0) badge = ' ' + std::to_string(unread);
  const int marker_w = static_cast<int>(term::text_width(marker));
  const int badge_w = static_cast<int>(term::text_width(badge));
  const std::string shown = term::cut_to_width(name, std::max(width - (marker_w + badge_w + 1), 0));
  const int filler =
      std::max(width - (marker_w + static_cast<int>(term::text_width(shown)) + badge_w + 1), 0);
  if (selected) {
    marker_style.attrs |= term::kReversed;
    name_style.attrs |= term::kReversed;
  }
  std::string middle(1, ' ');
  middle += shown;
  middle.append(static_cast<std::size_t>(filler), ' ');
  Line line{Span{std::move(marker), marker_style}, Span{std::move(middle), name_style}};
  if (!badge.empty()) line.push_back(Span{badge, term::fg(Color::Yellow, term::kBold)});
  return line;
}

std::uint32_t unread_of(const TuiState& state, const std::string& key) {
  const auto it = state.unread.find(key);
  return it == state.unread.end() ? 0 : it->second;
}

void draw_device_list(const TuiState& state, Surface& s, Rect area) {
  std::vector<Line> rows;
  rows.push_back(device_row("#", {}, "everyone", {}, unread_of(state, std::string(kEveryone)),
                            state.selected == kEveryone, area.width));
  rows.push_back(Line{});
  for (const PeerInfo& p : state.devices) {
    std::string marker = p.online ? "●" : "○";
    if (p.kind == DeviceKind::Phone) marker += "📱";
    const Style marker_style = term::fg(p.online ? Color::Green : Color::DarkGray);
    const Style name_style = p.online ? Style{} : term::fg(Color::DarkGray);
    rows.push_back(device_row(std::move(marker), marker_style, terminal_safe(p.name), name_style,
                              unread_of(state, p.id), state.selected == p.id, area.width));
  }
  if (state.devices.empty())
    rows.push_back(Line{Span{"Looking for devices…", term::attrs(term::kDim)}});
  for (int i = 0; i < area.height && i < static_cast<int>(rows.size()); ++i) {
    term::draw_line(s, area.row(i), rows[static_cast<std::size_t>(i)]);
  }
}

// `text` followed by spaces up to `size` characters; never cut.
std::string padded(const std::string& text, std::size_t size) {
  const std::size_t chars = count_characters(text);
  return chars >= size ? text : text + std::string(size - chars, ' ');
}

std::string devices_popup_line(const PeerInfo& p) {
  const char* marker = p.blocked ? "⊘" : p.online ? "●" : "○";
  const std::string kind = p.kind == DeviceKind::Phone ? "phone" : terminal_safe(p.os);
  return std::string(marker) + " " + padded(terminal_safe(peer_label(p)), 22) + " " +
         padded(terminal_safe(p.tech), 16) + " " + padded(kind, 8) + " " +
         padded(terminal_safe(p.host), 15) + " " + format_fingerprint(p.id);
}

struct Popup {
  std::string title;
  std::vector<Line> body;
};

Popup popup_for(const TuiState& state, const Overlay& overlay) {
  Popup popup;
  if (std::holds_alternative<Overlay::Help>(overlay.kind)) {
    popup.title = " Help ";
    for (std::string_view l : kHelpLines) popup.body.push_back(Line{Span{std::string(l), {}}});
  } else if (std::holds_alternative<Overlay::Devices>(overlay.kind)) {
    popup.title = " Devices ";
    for (const PeerInfo& p : state.devices)
      popup.body.push_back(Line{Span{devices_popup_line(p), {}}});
    if (state.devices.empty()) popup.body.push_back(Line{Span{"No devices found yet.", {}}});
  } else {
    const auto& qr = std::get<Overlay::Qr>(overlay.kind);
    popup.title = " Scan with your phone ";
    for (const std::string& l : qr.lines) popup.body.push_back(Line{Span{l, {}}});
    popup.body.push_back(Line{});
    popup.body.push_back(Line{Span{terminal_safe(qr.link), term::attrs(term::kDim)}});
  }
  return popup;
}

void draw_overlay(const TuiState& state, Surface& s, const Overlay& overlay) {
  const Popup popup = popup_for(state, overlay);
  int widest = 0;
  for (const Line& l : popup.body) widest = std::max(widest, term::line_width(l));
  const Rect screen = s.area();
  const int width = std::min(screen.width, widest + 4);
  const int height = std::min(screen.height, static_cast<int>(popup.body.size()) + 2);
  const Rect area{screen.x + (screen.width - width) / 2, screen.y + (screen.height - height) / 2,
                  width, height};
  s.clear(area);
  term::Box box;
  box.title = Line{Span{popup.title, {}}};
  box.bottom_title = Line{Span{" any key closes ", {}}};
  const Rect inner = term::draw_box(s, area, box);
  for (int i = 0; i < inner.height && i < static_cast<int>(popup.body.size()); ++i) {
    term::draw_line(s, inner.row(i), popup.body[static_cast<std::size_t>(i)]);
  }
}

}  // namespace

std::vector<std::string> conversation_ids(const std::vector<PeerInfo>& devices) {
  std::vector<std::string> ids{std::string(kEveryone)};
  for (const PeerInfo& p : devices) ids.push_back(p.id);
  return ids;
}

void draw_screen(Surface& s, TuiState& state, std::int64_t now_ms) {
  term::Box frame;
  frame.title = title(state, s.area().width - 2);
  const Rect inside = term::draw_box(s, s.area(), frame);
  const term::Constraint columns[] = {term::Constraint::length(device_column_width(inside.width)),
                                      term::Constraint::min(0)};
  const std::vector<Rect> parts = term::split(inside, term::Axis::Horizontal, columns);
  if (!parts[0].empty()) {
    term::Box divider;
    divider.sides = term::kRight;
    draw_device_list(state, s, term::draw_box(s, parts[0], divider));
  }
  draw_chat_pane(state, s, parts[1], now_ms);
  if (state.overlay) draw_overlay(state, s, *state.overlay);
}

}  // namespace wf::tui
