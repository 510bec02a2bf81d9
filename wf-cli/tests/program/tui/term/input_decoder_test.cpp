#include "tui/term/input_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wf::term {
namespace {

using Events = std::vector<TerminalEvent>;

KeyEvent key(KeyCode code, std::uint8_t mods = kNoModifier) { return KeyEvent{code, 0, 0, mods, KeyKind::Press}; }
KeyEvent ch(char32_t c, std::uint8_t mods = kNoModifier) { return KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press}; }
KeyEvent f(int n, std::uint8_t mods = kNoModifier) { return KeyEvent{KeyCode::F, 0, n, mods, KeyKind::Press}; }

Events feed_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  InputDecoder d;
  Events out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    for (auto& e : d.feed(bytes.substr(from, cut - from))) out.push_back(std::move(e));
    from = cut;
  }
  for (auto& e : d.feed(bytes.substr(from))) out.push_back(std::move(e));
  EXPECT_FALSE(d.waiting()) << bytes;
  return out;
}

struct Case {
  std::string bytes;
  Events expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a", {ch(U'a')}},
      {"A", {ch(U'A')}},
      {"é", {ch(U'é')}},
      {"中", {ch(U'中')}},
      {"📱", {ch(U'📱')}},
      {"\r", {key(KeyCode::Enter)}},
      {"\n", {key(KeyCode::Enter)}},
      {"\t", {key(KeyCode::Tab)}},
      {"\x7f", {key(KeyCode::Backspace)}},
      {"\x08", {key(KeyCode::Backspace)}},
      {std::string(1, '\0'), {key(KeyCode::Null)}},
      {"\x03", {ch(U'c', kControl)}},
      {"\x04", {ch(U'd', kControl)}},
      {"\x15", {ch(U'u', kControl)}},
      {"\x1b[A", {key(KeyCode::Up)}},
      {"\x1b[B", {key(KeyCode::Down)}},
      {"\x1b[C", {key(KeyCode::Right)}},
      {"\x1b[D", {key(KeyCode::Left)}},
      {"\x1bOA", {key(KeyCode::Up)}},
      {"\x1bOD", {key(KeyCode::Left)}},
      {"\x1b[H", {key(KeyCode::Home)}},
      {"\x1b[F", {key(KeyCode::End)}},
      {"\x1bOH", {key(KeyCode::Home)}},
      {"\x1b[1~", {key(KeyCode::Home)}},
      {"\x1b[4~", {key(KeyCode::End)}},
      {"\x1b[2~", {key(KeyCode::Insert)}},
      {"\x1b[3~", {key(KeyCode::Delete)}},
      {"\x1b[5~", {key(KeyCode::PageUp)}},
      {"\x1b[6~", {key(KeyCode::PageDown)}},
      {"\x1b[Z", {key(KeyCode::BackTab, kShift)}},
      {"\x1b[1;5D", {key(KeyCode::Left, kControl)}},
      {"\x1b[1;2C", {key(KeyCode::Right, kShift)}},
      {"\x1b[1;3A", {key(KeyCode::Up, kAlt)}},
      {"\x1b[1;8B", {key(KeyCode::Down, kShift | kAlt | kControl)}},
      {"\x1b[3;5~", {key(KeyCode::Delete, kControl)}},
      {"\x1bOP", {f(1)}},
      {"\x1bOS", {f(4)}},
      {"\x1b[1;2P", {f(1, kShift)}},
      {"\x1b[15~", {f(5)}},
      {"\x1b[17~", {f(6)}},
      {"\x1b[24~", {f(12)}},
      {"\x1bx", {ch(U'x', kAlt)}},
      {"\x1b\xc3\xa9", {ch(U'é', kAlt)}},
      {"\x1b\r", {key(KeyCode::Enter, kAlt)}},
      {"\x1b[I", {FocusEvent{true}}},
      {"\x1b[O", {FocusEvent{false}}},
      {"ab\x1b[Dc", {ch(U'a'), ch(U'b'), key(KeyCode::Left), ch(U'c')}},
      // Pastes keep every byte, escapes and CR LF included, until their end.
      {"\x1b[200~a\x1b[31mb\r\nc\x1b[201~x", {PasteEvent{"a\x1b[31mb\r\nc"}, ch(U'x')}},
      {"\x1b[200~\x1b[201~", {PasteEvent{""}}},
      {"\x1b[200~\x1b[201\x1b[201~", {PasteEvent{"\x1b[201"}}},
      {"\x1b[200~\xff\x1b[201~", {PasteEvent{"\uFFFD"}}},
      // Sequences that are no key are dropped; the next key survives.
      {"\x1b[99zq", {ch(U'q')}},
      {"\x1b[<0;10;5Mq", {ch(U'q')}},    // a mouse report
      {"\x1b[?1;2cq", {ch(U'q')}},       // a device attribute report
      {"\x1b[201~q", {ch(U'q')}},        // a paste end without a start
      {"\x1b[12\x01q", {ch(U'a', kControl), ch(U'q')}},  // broken off by a control byte
      {"\x1bOzq", {ch(U'q')}},
      {"\x1b\x1b[A", {key(KeyCode::Esc), key(KeyCode::Up)}},
      {"\xff" "a", {ch(0xFFFD), ch(U'a')}},
      {"\xc3" "a", {ch(0xFFFD), ch(U'a')}},
  };
  return all;
}

TEST(InputDecoder, DecodesEachSequenceWholeAndSplitAtEveryByte) {
  for (const Case& c : cases()) {
    EXPECT_EQ(feed_in_pieces(c.bytes, {}), c.expected) << c.bytes;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(feed_in_pieces(c.bytes, {cut}), c.expected) << c.bytes << " cut at " << cut;
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(feed_in_pieces(c.bytes, every), c.expected) << c.bytes << " byte by byte";
  }
}

TEST(InputDecoder, ALoneEscIsTheEscKeyOnceTheWaitIsOver) {
  InputDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.waiting());
  EXPECT_EQ(d.flush(), (Events{key(KeyCode::Esc)}));
  EXPECT_FALSE(d.waiting());
  EXPECT_EQ(d.feed("a"), (Events{ch(U'a')}));

  // A sequence cut off for good: ESC, then what followed as keys.
  EXPECT_TRUE(d.feed("\x1b[").empty());
  EXPECT_EQ(d.flush(), (Events{key(KeyCode::Esc), ch(U'[')}));
  // A character cut off for good.
  EXPECT_TRUE(d.feed("\xe4\xb8").empty());
  EXPECT_EQ(d.flush(), (Events{ch(0xFFFD)}));
  EXPECT_TRUE(d.flush().empty());
}

TEST(InputDecoder, APasteWaitsForItsEndEvenPastTheWait) {
  InputDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~/tmp/a b\x1b").empty());
  EXPECT_FALSE(d.waiting());
  EXPECT_TRUE(d.flush().empty());
  EXPECT_EQ(d.feed("[201~"), (Events{PasteEvent{"/tmp/a b"}}));
}

}  // namespace
}  // namespace wf::term
