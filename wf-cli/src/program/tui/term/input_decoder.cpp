#include "tui/term/input_decoder.h"

#include <algorithm>
#include <optional>

#include "util/utf8.h"

namespace wf::term {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::size_t kLongestSequence = 64;  // longer is no key

// The result of reading one item at the start of the held bytes.
struct Item {
  enum class Kind { Event, Dropped, PasteStart, NeedMore } kind = Kind::NeedMore;
  std::size_t used = 0;
  TerminalEvent event;
};

Item event(std::size_t used, TerminalEvent e) { return Item{Item::Kind::Event, used, std::move(e)}; }
Item key(std::size_t used, KeyCode code, std::uint8_t mods = kNoModifier) {
  return event(used, KeyEvent{code, 0, 0, mods, KeyKind::Press});
}
Item character(std::size_t used, char32_t c, std::uint8_t mods = kNoModifier) {
  return event(used, KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press});
}
Item function_key(std::size_t used, int n, std::uint8_t mods) {
  return event(used, KeyEvent{KeyCode::F, 0, n, mods, KeyKind::Press});
}
Item dropped(std::size_t used) { return Item{Item::Kind::Dropped, used, {}}; }
Item need_more() { return Item{}; }

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// One key that is not an escape sequence.
Item plain(std::string_view s, bool final) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == '\r' || c == '\n') return key(1, KeyCode::Enter);
  if (c == '\t') return key(1, KeyCode::Tab);
  if (c == 0x7F || c == 0x08) return key(1, KeyCode::Backspace);
  if (c == 0) return key(1, KeyCode::Null);
  if (c <= 0x1A) return character(1, U'a' + (c - 1), kControl);
  if (c >= 0x1C && c <= 0x1F) return character(1, U'4' + (c - 0x1C), kControl);
  if (c < 0x80) return character(1, c);
  const std::size_t len = utf8_length(c);
  if (len == 0) return character(1, 0xFFFD);
  std::size_t continuation = 1;  // the lead and the continuation bytes after it
  while (continuation < len && continuation < s.size() &&
         (static_cast<unsigned char>(s[continuation]) & 0xC0) == 0x80) {
    ++continuation;
  }
  // Wait while what came so far can still become a character.
  if (continuation == s.size() && continuation < len && !final) return need_more();
  const std::string_view piece = s.substr(0, continuation);
  if (continuation < len || !is_valid_utf8(piece)) return character(continuation, 0xFFFD);
  return character(len, decode_utf8_lossy(piece)[0]);
}

// The modifier bits of xterm's parameter (1 + shift + 2 alt + 4 control).
std::uint8_t modifiers_from(int param) {
  if (param <= 1) return kNoModifier;
  const int bits = param - 1;
  std::uint8_t mods = kNoModifier;
  if (bits & 1) mods |= kShift;
  if (bits & 2) mods |= kAlt;
  if (bits & 4) mods |= kControl;
  return mods;
}

std::vector<int> numbers(std::string_view params) {
  std::vector<int> out;
  int value = 0;
  bool any = false;
  for (char c : params) {
    if (c == ';') {
      out.push_back(any ? value : -1);
      value = 0;
      any = false;
    } else if (c >= '0' && c <= '9' && value < 100000) {
      value = value * 10 + (c - '0');
      any = true;
    }
  }
  out.push_back(any ? value : -1);
  return out;
}

std::optional<KeyCode> letter_key(char final) {
  switch (final) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    case 'Z': return KeyCode::BackTab;
    default: return std::nullopt;
  }
}

// The key of "CSI n ~".
Item tilde_key(std::size_t used, int n, std::uint8_t mods) {
  switch (n) {
    case 1: case 7: return key(used, KeyCode::Home, mods);
    case 2: return key(used, KeyCode::Insert, mods);
    case 3: return key(used, KeyCode::Delete, mods);
    case 4: case 8: return key(used, KeyCode::End, mods);
    case 5: return key(used, KeyCode::PageUp, mods);
    case 6: return key(used, KeyCode::PageDown, mods);
    case 200: return Item{Item::Kind::PasteStart, used, {}};
    default: break;
  }
  if (n >= 11 && n <= 15) return function_key(used, n - 10, mods);
  if (n >= 17 && n <= 21) return function_key(used, n - 11, mods);
  if (n >= 23 && n <= 24) return function_key(used, n - 12, mods);
  return dropped(used);
}

Item csi_event(std::size_t used, std::string_view params, char final) {
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return dropped(used);  // private: mouse, reports
  const std::vector<int> n = numbers(params);
  const std::uint8_t mods = modifiers_from(n.size() > 1 ? n[1] : 0);
  if (final == '~') return tilde_key(used, n[0], mods);
  if (const auto code = letter_key(final)) {
    return key(used, *code, *code == KeyCode::BackTab ? std::uint8_t{kShift} : mods);
  }
  if (final >= 'P' && final <= 'S') return function_key(used, final - 'P' + 1, mods);
  if (params.empty() && (final == 'I' || final == 'O')) return event(used, FocusEvent{final == 'I'});
  return dropped(used);
}

// "ESC [": parameters and intermediates up to the final byte.
Item csi(std::string_view s, bool final) {
  std::size_t i = 2;
  while (i < s.size() && i < kLongestSequence && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
  if (i >= kLongestSequence) return dropped(i);
  if (i >= s.size()) return final ? key(1, KeyCode::Esc) : need_more();
  if (s[i] < 0x40 || s[i] > 0x7E) return dropped(i);  // broken off: the byte there starts anew
  return csi_event(i + 1, s.substr(2, i - 2), s[i]);
}

// "ESC O": one letter for arrows, Home, End and F1 to F4.
Item ss3(std::string_view s, bool final) {
  if (s.size() < 3) return final ? key(1, KeyCode::Esc) : need_more();
  if (const auto code = letter_key(s[2])) return key(3, *code);
  if (s[2] >= 'P' && s[2] <= 'S') return function_key(3, s[2] - 'P' + 1, kNoModifier);
  return dropped(3);
}

Item escape(std::string_view s, bool final) {
  if (s.size() == 1) return final ? key(1, KeyCode::Esc) : need_more();
  if (s[1] == '[') return csi(s, final);
  if (s[1] == 'O') return ss3(s, final);
  if (s[1] == kEsc) return key(1, KeyCode::Esc);
  Item next = plain(s.substr(1), final);  // Alt and a key
  if (next.kind != Item::Kind::Event) return next;
  std::get<KeyEvent>(next.event).modifiers |= kAlt;
  ++next.used;
  return next;
}

Item read_item(std::string_view s, bool final) {
  return s[0] == kEsc ? escape(s, final) : plain(s, final);
}

}  // namespace

bool InputDecoder::take_paste(std::size_t& pos, std::vector<TerminalEvent>& out) {
  const std::size_t end = held_.find(kPasteEnd, pos);
  if (end == std::string::npos) {
    // Keep back what could be the start of the end marker.
    const std::size_t keep = std::min(held_.size() - pos, kPasteEnd.size() - 1);
    paste_.append(held_, pos, held_.size() - pos - keep);
    pos = held_.size() - keep;
    return false;
  }
  paste_.append(held_, pos, end - pos);
  out.push_back(PasteEvent{utf8_lossy(paste_)});
  paste_.clear();
  pos = end + kPasteEnd.size();
  return true;
}

std::vector<TerminalEvent> InputDecoder::decode(bool final) {
  std::vector<TerminalEvent> out;
  std::size_t pos = 0;
  while (pos < held_.size()) {
    if (in_paste_) {
      if (!take_paste(pos, out)) break;
      in_paste_ = false;
      continue;
    }
    Item item = read_item(std::string_view(held_).substr(pos), final);
    if (item.kind == Item::Kind::NeedMore) break;
    pos += item.used;
    if (item.kind == Item::Kind::Event) out.push_back(std::move(item.event));
    if (item.kind == Item::Kind::PasteStart) in_paste_ = true;
  }
  held_.erase(0, pos);
  return out;
}

std::vector<TerminalEvent> InputDecoder::feed(std::string_view bytes) {
  held_.append(bytes);
  return decode(false);
}

std::vector<TerminalEvent> InputDecoder::flush() { return decode(true); }

}  // namespace wf::term
