/*
 * Feeds raw terminal bytes to an InputDecoder and compares the events it appends with expected
 * ones. One table of sequences is run whole, cut in two and byte by byte, because the decoder has
 * to carry an unfinished sequence from one feed to the next. A flush settles what is still
 * waiting, except inside a paste, which stays open until its end marker.
 */
#include "tui/term/input_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wf::term {
namespace {

using Events = std::vector<TerminalEvent>;

// Events are compared as text so that a failed check prints them readably. A mouse event shows no
// detail, so the mouse cases check only that one event arrives and that its bytes produce nothing
// else.
std::string describe(const Events& events) {
  std::string out;
  for (const TerminalEvent& e : events) {
    if (auto* k = std::get_if<Key>(&e)) {
      out += "key(" + std::to_string(static_cast<int>(k->code)) + "," + std::to_string(k->ch) +
             "," + std::to_string(k->number) + "," + std::to_string(k->modifiers) + ") ";
    } else if (auto* p = std::get_if<Paste>(&e)) {
      out += "paste(" + p->text + ") ";
    } else if (auto* f = std::get_if<Focus>(&e)) {
      out += f->gained ? "focus-in " : "focus-out ";
    } else if (std::holds_alternative<Mouse>(e)) {
      out += "mouse ";
    }
  }
  return out;
}

// Decodes `bytes` fed in pieces cut at `cuts`, then flushed (the pause
// after the last read).
Events decode(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  InputDecoder d;
  Events out;
  std::size_t from = 0;
  // Cuts are offsets from the start of the input and must ascend, since cut - from is unsigned.
  // For five bytes, cuts 1 and 3 feed pieces of 1, 2 and 2 bytes.
  for (std::size_t cut : cuts) {
    d.feed(std::string_view(bytes).substr(from, cut - from), out);
    from = cut;
  }
  d.feed(std::string_view(bytes).substr(from), out);
  d.flush(out);
  return out;
}

struct Case {
  std::string bytes;
  Events expected;
};

// The zero fills the character field, which a function key does not use; n goes into the number
// field.
Key f(std::uint8_t n, std::uint8_t mods = 0) { return Key{KeyCode::F, 0, n, mods}; }

const std::vector<Case>& cases() {
  // Built on first use and shared by the table tests. The zero byte's entry needs an explicit
  // length, because a string made from a plain literal would end at that byte and be empty.
  static const std::vector<Case> table = {
      {"a", {char_key(U'a')}},
      {"X", {char_key(U'X')}},
      {"\xc3\xa9", {char_key(U'é')}},
      {"\xe4\xb8\xad", {char_key(U'中')}},
      {"\xf0\x9f\x98\x80", {char_key(U'\U0001F600')}},
      {"\r", {key(KeyCode::Enter)}},
      {"\n", {key(KeyCode::Enter)}},
      {"\t", {key(KeyCode::Tab)}},
      {"\x7f", {key(KeyCode::Backspace)}},
      {std::string(1, '\0'), {key(KeyCode::Null)}},
      {"\x03", {char_key(U'c', kControl)}},
      {"\x04", {char_key(U'd', kControl)}},
      {"\x15", {char_key(U'u', kControl)}},
      {"\x1b", {key(KeyCode::Esc)}},
      {"\x1bx", {char_key(U'x', kAlt)}},
      {"\x1b\x1b", {key(KeyCode::Esc), key(KeyCode::Esc)}},
      {"\x1b[A", {key(KeyCode::Up)}},
      {"\x1b[B", {key(KeyCode::Down)}},
      {"\x1b[C", {key(KeyCode::Right)}},
      {"\x1b[D", {key(KeyCode::Left)}},
      {"\x1b[H", {key(KeyCode::Home)}},
      {"\x1b[F", {key(KeyCode::End)}},
      {"\x1bOA", {key(KeyCode::Up)}},
      {"\x1bOH", {key(KeyCode::Home)}},
      {"\x1bOP", {f(1)}},
      {"\x1b[1~", {key(KeyCode::Home)}},
      {"\x1b[4~", {key(KeyCode::End)}},
      {"\x1b[2~", {key(KeyCode::Insert)}},
      {"\x1b[3~", {key(KeyCode::Delete)}},
      {"\x1b[5~", {key(KeyCode::PageUp)}},
      {"\x1b[6~", {key(KeyCode::PageDown)}},
      {"\x1b[Z", {key(KeyCode::BackTab, kShift)}},
      {"\x1b[15~", {f(5)}},
      {"\x1b[24~", {f(12)}},
      {"\x1b[1;5C", {key(KeyCode::Right, kControl)}},
      {"\x1b[1;2A", {key(KeyCode::Up, kShift)}},
      {"\x1b[1;3D", {key(KeyCode::Left, kAlt)}},
      {"\x1b[3;5~", {key(KeyCode::Delete, kControl)}},
      {"\x1b[1;2P", {f(1, kShift)}},
      {"\x1b[I", {Focus{true}}},
      {"\x1b[O", {Focus{false}}},
      {"\x1b[<0;12;5M", {Mouse{}}},
      {"\x1b[M !!", {Mouse{}}},
      // Pastes keep ESC bytes and line ends as they came.
      {"\x1b[200~a\x1b[Ab\r\nc\x1b[201~", {Paste{"a\x1b[Ab\r\nc"}}},
      {"\x1b[200~\x1b[201~", {Paste{""}}},
      {"\x1b[200~x\x1b[20\x1b[201~y", {Paste{"x\x1b[20"}, char_key(U'y')}},
      // Unknown sequences go, the next key stays.
      {"\x1b[99~a", {char_key(U'a')}},
      {"\x1b[?1;2cq", {char_key(U'q')}},
      {"\x1bOzq", {char_key(U'q')}},
      {"\x1b[1\x03", {char_key(U'c', kControl)}},
      {"ab\x1b[Ac", {char_key(U'a'), char_key(U'b'), key(KeyCode::Up), char_key(U'c')}},
  };
  return table;
}

TEST(InputDecoder, EachSequenceWhole) {
  for (const Case& c : cases()) {
    EXPECT_EQ(describe(decode(c.bytes, {})), describe(c.expected)) << describe(c.expected);
  }
}

// A read may end anywhere: every split into two reads, and one byte per
// read, gives the same events.
TEST(InputDecoder, EachSequenceSplitAtEveryByte) {
  for (const Case& c : cases()) {
    // Cuts from 1 to size - 1 keep both pieces non-empty, so a one-byte case skips this loop.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(describe(decode(c.bytes, {cut})), describe(c.expected))
          << describe(c.expected) << " cut at " << cut;
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(describe(decode(c.bytes, every)), describe(c.expected)) << describe(c.expected);
  }
}

// Without the pause, an ESC (or a partial sequence) waits; a paste never
// ends with a pause.
TEST(InputDecoder, WaitsForTheRestUntilFlushed) {
  InputDecoder d;
  Events out;
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.waiting());
  d.feed("[", out);
  EXPECT_TRUE(out.empty());
  // The pause shows that no sequence is coming, so the two held bytes become two separate keys
  // instead of being lost.
  d.flush(out);
  EXPECT_EQ(describe(out), describe({key(KeyCode::Esc), char_key(U'[')}));

  out.clear();
  d.feed("\x1b[200~half", out);
  // An open paste does not count as waiting, and the flush neither ends it nor drops its text, so
  // both halves arrive in one event.
  EXPECT_FALSE(d.waiting());
  d.flush(out);
  EXPECT_TRUE(out.empty());
  d.feed(" more\x1b[201~", out);
  EXPECT_EQ(describe(out), describe({Paste{"half more"}}));
}

TEST(InputDecoder, BrokenUtf8BecomesReplacementCharacters) {
  // The literal is in two parts because a hex escape takes in every hex digit that follows, and
  // the letter a is one.
  EXPECT_EQ(describe(decode("\xff"
                            "a",
                            {})),
            describe({char_key(U'\uFFFD'), char_key(U'a')}));
  // A lead byte alone could still be completed by the next read, so it is the flush in decode that
  // turns it into a replacement character.
  EXPECT_EQ(describe(decode("\xc3", {})), describe({char_key(U'\uFFFD')}));
  EXPECT_EQ(describe(decode("\x1b[200~\xff\x1b[201~", {})), describe({Paste{"\xef\xbf\xbd"}}));
}

}  // namespace
}  // namespace wf::term
