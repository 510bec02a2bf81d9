#include "tui/term/input_decoder.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "util/utf8.h"

namespace wf::term {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longer "sequences" are noise; they are dropped rather than kept waiting.
constexpr std::size_t kMaxSequence = 64;

// What one step of decoding found: `length` bytes make `event` (or nothing,
// when they are dropped or only start a paste); zero length = need more.
struct Step {
  std::size_t length = 0;
  std::optional<TerminalEvent> event;
  bool paste_start = false;
};

Step need_more() { return {}; }
Step drop(std::size_t n) { return {n, std::nullopt}; }
Step make(std::size_t n, TerminalEvent e) { return {n, std::move(e)}; }

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// A character or control key starting at bytes[0] (not ESC).
Step plain(std::string_view bytes) {
  const auto b = static_cast<unsigned char>(bytes[0]);
  switch (b) {
    case '\r':
    case '\n': return make(1, key(KeyCode::Enter));
    case '\t': return make(1, key(KeyCode::Tab));
    case 0x7F:
    case 0x08: return make(1, key(KeyCode::Backspace));
    case 0x00: return make(1, key(KeyCode::Null));
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return make(1, char_key(U'a' + (b - 1), kControl));
  if (b >= 0x1C && b <= 0x1F) return make(1, char_key(U'4' + (b - 0x1C), kControl));
  const std::size_t n = utf8_length(b);
  if (n == 0) return make(1, char_key(U'\uFFFD'));
  if (bytes.size() < n) return need_more();
  const std::u32string chars = decode_utf8_lossy(bytes.substr(0, n));
  if (chars.size() != 1) return make(1, char_key(U'\uFFFD'));  // a broken sequence
  return make(n, char_key(chars[0]));
}

// The numbers of a parameter list "a;b;c"; a missing or bad one reads 0.
std::vector<int> numbers(std::string_view params) {
  std::vector<int> out;
  while (true) {
    const std::size_t semi = params.find(';');
    const std::string_view part = params.substr(0, semi);
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return out;
}

// The modifier bits of a parameter that terminals send as bits + 1.
std::uint8_t modifiers_of(const std::vector<int>& nums, std::size_t index) {
  if (nums.size() <= index || nums[index] < 2) return 0;
  return static_cast<std::uint8_t>((nums[index] - 1) & (kShift | kAlt | kControl));
}

std::optional<Key> letter_key(char final) {
  switch (final) {
    case 'A': return key(KeyCode::Up);
    case 'B': return key(KeyCode::Down);
    case 'C': return key(KeyCode::Right);
    case 'D': return key(KeyCode::Left);
    case 'H': return key(KeyCode::Home);
    case 'F': return key(KeyCode::End);
    case 'E': return key(KeyCode::KeypadBegin);
    case 'P': return Key{KeyCode::F, 0, 1};
    case 'Q': return Key{KeyCode::F, 0, 2};
    case 'R': return Key{KeyCode::F, 0, 3};
    case 'S': return Key{KeyCode::F, 0, 4};
    default: return std::nullopt;
  }
}

std::optional<Key> tilde_key(int n) {
  switch (n) {
    case 1:
    case 7: return key(KeyCode::Home);
    case 2: return key(KeyCode::Insert);
    case 3: return key(KeyCode::Delete);
    case 4:
    case 8: return key(KeyCode::End);
    case 5: return key(KeyCode::PageUp);
    case 6: return key(KeyCode::PageDown);
    default: break;
  }
  // F1..F12 skip 16 and 22, as terminals number them.
  static constexpr int kF[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (std::size_t i = 0; i < std::size(kF); ++i) {
    if (kF[i] == n) return Key{KeyCode::F, 0, static_cast<std::uint8_t>(i + 1)};
  }
  return std::nullopt;
}

// "ESC [ parameters final", starting at bytes[0].
Step csi(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes[2] == 'M') {  // old-style mouse report: three bytes follow
    return bytes.size() < 6 ? need_more() : make(6, Mouse{});
  }
  std::size_t i = 2;
  while (i < bytes.size() && i < kMaxSequence) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x3F) return drop(i);  // not a sequence after all: keep that byte
    ++i;
  }
  if (i >= kMaxSequence) return drop(i);
  if (i == bytes.size()) return need_more();
  const std::size_t length = i + 1;
  const char final = bytes[i];
  const std::string_view params = bytes.substr(2, i - 2);
  if (!params.empty() && params[0] == '<') return make(length, Mouse{});
  if (params.empty() && (final == 'I' || final == 'O')) return make(length, Focus{final == 'I'});
  if (final == 'Z') return make(length, key(KeyCode::BackTab, kShift));
  const std::vector<int> nums = numbers(params);
  std::optional<Key> k;
  std::uint8_t mods = 0;
  if (final == '~') {
    if (nums[0] == 200) return {length, std::nullopt, true};
    k = tilde_key(nums[0]);
    mods = modifiers_of(nums, 1);
  } else {
    k = letter_key(final);
    mods = modifiers_of(nums, 1);
  }
  if (!k) return drop(length);
  k->modifiers = mods;
  return make(length, *k);
}

// "ESC O final": the keypad's form of arrows, Home, End and F1..F4.
Step ss3(std::string_view bytes) {
  if (bytes.size() < 3) return need_more();
  std::optional<Key> k = letter_key(bytes[2]);
  return k ? make(3, *k) : drop(3);
}

Step after_escape(std::string_view bytes) {
  if (bytes.size() < 2) return need_more();
  if (bytes[1] == '[') return csi(bytes);
  if (bytes[1] == 'O') return ss3(bytes);
  if (bytes[1] == kEsc) return make(1, key(KeyCode::Esc));
  // ESC before a key is how terminals send that key with Alt.
  Step inner = plain(bytes.substr(1));
  if (inner.length == 0) return inner;
  if (auto* k = inner.event ? std::get_if<Key>(&*inner.event) : nullptr) k->modifiers |= kAlt;
  inner.length += 1;
  return inner;
}

Step step(std::string_view bytes) { return bytes[0] == kEsc ? after_escape(bytes) : plain(bytes); }

// How many bytes at the end of `text` could begin the paste's end marker.
std::size_t marker_prefix_at_end(std::string_view text) {
  for (std::size_t n = std::min(text.size(), kPasteEnd.size() - 1); n > 0; --n) {
    if (text.ends_with(kPasteEnd.substr(0, n))) return n;
  }
  return 0;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, std::vector<TerminalEvent>& out) {
  pending_.append(bytes);
  decode(out);
}

// Moves pasted bytes into the paste; true once its end marker was read.
bool InputDecoder::take_paste(std::vector<TerminalEvent>& out) {
  const std::size_t end = pending_.find(kPasteEnd);
  if (end == std::string::npos) {
    const std::size_t keep = marker_prefix_at_end(pending_);
    paste_->append(pending_, 0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    return false;
  }
  paste_->append(pending_, 0, end);
  pending_.erase(0, end + kPasteEnd.size());
  out.emplace_back(Paste{utf8_lossy(*paste_)});
  paste_.reset();
  return true;
}

void InputDecoder::decode(std::vector<TerminalEvent>& out) {
  while (!pending_.empty()) {
    if (paste_ && !take_paste(out)) return;
    if (pending_.empty()) return;
    Step s = step(pending_);
    if (s.length == 0) return;
    pending_.erase(0, s.length);
    if (s.paste_start) paste_.emplace();
    if (s.event) out.push_back(std::move(*s.event));
  }
}

void InputDecoder::flush(std::vector<TerminalEvent>& out) {
  while (waiting()) {
    if (pending_[0] == kEsc) {
      out.emplace_back(key(KeyCode::Esc));
    } else {
      out.emplace_back(char_key(U'\uFFFD'));  // a character cut short
    }
    pending_.erase(0, 1);
    decode(out);
  }
}

}  // namespace wf::term
