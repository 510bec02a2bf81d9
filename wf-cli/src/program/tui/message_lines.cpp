#include "tui/message_lines.h"

#include <algorithm>
#include <cmath>

#include "cli/local_time.h"
#include "cli/terminal_text.h"
#include "store/ids_and_text.h"
#include "tui/term/width.h"
#include "util/utf8.h"

namespace wf::tui {

namespace {

using term::Color;
using term::Line;
using term::Span;

// Lays one line-feed-free part of a body into `out`.
class Wrapper {
 public:
  Wrapper(int width, std::vector<std::string>& out) : width_(width), out_(out) {}

  // Adds `word`; `room` more cells must follow it on its last line.
  void add_word(std::string_view word, int room = 0) {
    const int w = static_cast<int>(term::text_width(word));
    if (line_width_ > 0) {
      if (line_width_ + 1 + w + room > width_) {
        finish();
      } else {
        line_ += ' ';
        ++line_width_;
      }
    }
    word_start_ = line_.size();
    const std::u32string chars = decode_utf8_lossy(word);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const int cw = term::char_width(chars[i]);
      const int need = cw + (i + 1 == chars.size() ? room : 0);
      while (line_width_ + need > width_ && line_width_ > 0) break_word();
      append_utf8(line_, chars[i]);
      line_width_ += cw;
    }
  }

  void finish() {
    out_.push_back(std::move(line_));
    line_.clear();
    line_width_ = 0;
    word_start_ = 0;
  }

 private:
  // Ends the line inside the word being added: after its last "/" on this
  // line, so a path breaks between its folders; else after its last "_",
  // else after its last "-" or ".", so a name breaks between its parts; or
  // else where the line is full. A mark that begins the word's part on this
  // line is no place to break.
  void break_word() {
    std::size_t at = std::string::npos;
    for (const char* marks : {"/", "_", "-."}) {
      const std::size_t found = line_.find_last_of(marks);
      if (found != std::string::npos && found > word_start_) {
        at = found;
        break;
      }
    }
    if (at == std::string::npos) {
      finish();
      return;
    }
    std::string rest = line_.substr(at + 1);
    line_.erase(at + 1);
    finish();
    line_width_ = static_cast<int>(term::text_width(rest));
    line_ = std::move(rest);
  }

  int width_;
  std::vector<std::string>& out_;
  std::string line_;
  int line_width_ = 0;
  std::size_t word_start_ = 0;  // where the word being added begins in line_
};

template <class F>
void for_each_piece(std::string_view text, char sep, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    f(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// `text` made safe for the terminal line by line, its line feeds kept as
// the places where the pane breaks it.
std::string safe_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for_each_piece(text, '\n', [&](std::string_view part) {
    if (!first) out += '\n';
    first = false;
    out += terminal_safe(part);
  });
  return out;
}

std::string file_body(const ChatEntry& e) {
  const FileSummary& f = *e.file;
  std::string body = e.dir == Direction::In ? "📄" : "⬆ sent";
  body += ' ';
  body += terminal_safe(f.label);
  body += " · " + format_size(f.bytes);
  if (e.dir == Direction::In && !f.paths.empty())
    body += "\nsaved as " + terminal_safe(f.paths.front());
  return body;
}

std::string body_of(const ChatEntry& e) {
  if (e.kind == EntryKind::File && e.file) return file_body(e);
  return safe_lines(e.text.value_or(""));
}

void add_entry(std::vector<PaneLine>& out, const ChatEntry& e, int area_width) {
  const bool out_dir = e.dir == Direction::Out;
  const std::string sender = out_dir ? "you" : terminal_safe(e.sender_name);
  const term::Style sender_style = term::fg(out_dir ? Color::Cyan : Color::Yellow, term::kBold);
  const int prefix_width = 8 + static_cast<int>(term::text_width(sender));
  const int text_width = std::max(area_width - 1 - prefix_width, 4);
  const bool marked = out_dir && e.delivered;
  // The mark " ✓" is never cut off: the text leaves it room.
  const std::vector<std::string> wrapped = wrap_text(body_of(e), text_width, marked ? 2 : 0);
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    Line line;
    if (i == 0) {
      line.push_back(Span{clock_text(e.ts), term::fg(Color::DarkGray)});
      line.push_back(Span{sender, sender_style});
      line.push_back(Span{"  ", {}});
    } else {
      line.push_back(Span{std::string(static_cast<std::size_t>(prefix_width), ' '), {}});
    }
    line.push_back(Span{wrapped[i], {}});
    out.push_back(PaneLine{std::move(line)});
  }
  if (marked) out.back().line.push_back(Span{" ✓", term::fg(Color::Green)});
}

// ": " and the row's error (why it stopped), when it has one.
std::string reason_of(const TransferSnapshot& t) {
  if (!t.error || t.error->empty()) return "";
  return ": " + terminal_safe(*t.error);
}

std::string transfer_state_text(const TransferSnapshot& t) {
  switch (t.state) {
    case TransferState::Queued: return "queued";
    case TransferState::Connecting: return "connecting…";
    case TransferState::Waiting: return "waiting for accept…";
    // Why, so that a user whose own disk is full learns it, and what to
    // do about it.
    case TransferState::Interrupted:
      return "interrupted" + reason_of(t) + " — resumes automatically";
    case TransferState::Rejected: return "refused" + reason_of(t);
    default: break;
  }
  std::uint64_t percent = 0;
  if (t.total_bytes > 0) {
    percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(t.done_bytes) * 100 /
                                         t.total_bytes);
  }
  return std::to_string(percent) + "% · " + format_rate(t.bps);
}

// The progress of `t` as its lines must be to fit in `width` cells.
void add_transfer(std::vector<PaneLine>& out, const TransferSnapshot& t, int width) {
  static constexpr int kShortestLabel = 8;
  const std::string arrow = t.dir == Direction::Out ? "⬆ " : "⬇ ";
  const std::string label = terminal_safe(t.label);
  const std::string bar = progress_bar(t.done_bytes, t.total_bytes);
  const std::string state = "  " + transfer_state_text(t);
  const int fixed = static_cast<int>(term::text_width(arrow) + 2 + term::text_width(bar));
  const int state_width = static_cast<int>(term::text_width(state));
  const int label_width = static_cast<int>(term::text_width(label));
  const int room = width - fixed - state_width;
  auto head = [&](int label_room) {
    return Line{
        Span{arrow + term::shorten_to_width(label, label_room) + "  ", term::fg(Color::Magenta)},
        Span{bar, {}}};
  };
  if (room >= std::min(label_width, kShortestLabel)) {
    Line line = head(room);
    line.push_back(Span{state, {}});
    out.push_back(PaneLine{std::move(line)});
    return;
  }
  out.push_back(PaneLine{head(width - fixed)});
  // Under the label, wrapped: a reason is read whole.
  for (const std::string& part : wrap_text(transfer_state_text(t), std::max(width - 2, 4))) {
    out.push_back(PaneLine{Line{Span{"  " + part, {}}}});
  }
}

// The room for the text of a line that starts with a one-cell mark
// (" ⬇ ", " ! ") in `width` cells.
int marked_text_width(int width) { return std::max(width - 3, 4); }

// `wrapped` in yellow, the first line after " {mark} ", the others indented
// under it.
std::vector<Line> marked_lines(std::string_view mark, const std::vector<std::string>& wrapped) {
  std::vector<Line> out;
  for (const std::string& text : wrapped) {
    std::string shown(1, ' ');
    if (out.empty()) {
      shown.append(mark).append(" ");
    } else {
      shown.append("  ");
    }
    shown += text;
    out.push_back(Line{Span{std::move(shown), term::fg(Color::Yellow)}});
  }
  return out;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view body, int width, int last_room) {
  std::vector<std::string> out;
  Wrapper wrapper(width, out);
  for_each_piece(body, '\n', [&](std::string_view part) {
    for_each_piece(part, ' ', [&](std::string_view word) {
      // The room goes with the body's last word.
      const bool last = word.data() + word.size() == body.data() + body.size();
      wrapper.add_word(word, last ? last_room : 0);
    });
    wrapper.finish();
  });
  return out;
}

std::vector<PaneLine> entry_lines(const std::vector<ChatEntry>& entries, int area_width,
                                  std::int64_t now_ms) {
  std::vector<PaneLine> out;
  std::string previous_label;
  for (const ChatEntry& e : entries) {
    std::string label = day_label(e.ts, now_ms);
    if (out.empty() || label != previous_label) {
      out.push_back(PaneLine{Line{Span{"── " + label + " ──", term::attrs(term::kDim)}},
                             term::Align::Center});
      previous_label = std::move(label);
    }
    add_entry(out, e, area_width);
  }
  return out;
}

std::string progress_bar(std::uint64_t done, std::uint64_t total) {
  long filled = 12;
  if (total > 0) {
    filled =
        std::min(std::lround(static_cast<double>(done) / static_cast<double>(total) * 12.0), 12L);
  }
  std::string bar;
  for (long i = 0; i < 12; ++i) bar += i < filled ? "▇" : "░";
  return bar;
}

std::vector<PaneLine> transfer_lines(const std::map<std::string, TransferSnapshot>& transfers,
                                     std::string_view peer_id,
                                     const std::vector<PendingOffer>& offers, int width) {
  auto offered = [&](const TransferSnapshot& t) {
    return t.dir == Direction::In &&
           std::any_of(offers.begin(), offers.end(), [&](const PendingOffer& o) {
             return o.tid == t.tid && o.peer_id == t.peer_id;
           });
  };
  std::vector<const TransferSnapshot*> shown;
  for (const auto& [tid, t] : transfers) {
    if (t.peer_id == peer_id && !offered(t)) shown.push_back(&t);
  }
  std::stable_sort(shown.begin(), shown.end(),
                   [](const TransferSnapshot* a, const TransferSnapshot* b) {
                     return a->started_at < b->started_at;
                   });
  std::vector<PaneLine> out;
  for (const TransferSnapshot* t : shown) add_transfer(out, *t, width);
  return out;
}

std::vector<Line> offer_lines(const PendingOffer& offer, int width) {
  static constexpr std::string_view kHint = "/accept or /decline";
  const int text_width = marked_text_width(width);
  std::vector<std::string> wrapped =
      wrap_text(terminal_safe(offer.peer_name) + " wants to send " + terminal_safe(offer.label) +
                    " (" + format_size(offer.total_bytes) + ") —",
                text_width);
  const int last = static_cast<int>(term::text_width(wrapped.back()));
  if (last + 1 + static_cast<int>(kHint.size()) <= text_width) {
    wrapped.back().append(" ").append(kHint);
  } else {
    for (std::string& l : wrap_text(kHint, text_width)) wrapped.push_back(std::move(l));
  }
  return marked_lines("⬇", wrapped);
}

NoticeLines notice_lines(std::string_view notice, int width, std::size_t from) {
  const std::string drawn = terminal_safe(notice);
  from = std::min(from, drawn.size());
  const std::vector<std::string> wrapped =
      wrap_text(std::string_view(drawn).substr(from), marked_text_width(width));
  NoticeLines out;
  out.lines = marked_lines(from == 0 ? "!" : " ", wrapped);
  // Each line is the drawn text as it is from where the blanks before it
  // end: the wrapping drops the blanks where it breaks a line.
  std::size_t at = from;
  for (const std::string& line : wrapped) {
    while (at < drawn.size() && drawn[at] == ' ') ++at;
    at = std::min(at + line.size(), drawn.size());
    out.ends.push_back(at);
  }
  return out;
}

}  // namespace wf::tui
