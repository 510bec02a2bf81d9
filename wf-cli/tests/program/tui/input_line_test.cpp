#include "tui/input_line.h"

#include <gtest/gtest.h>

#include "store/temp_dir.h"

namespace wf::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
using term::KeyKind;

KeyEvent press(KeyCode code, std::uint8_t mods = term::kNoModifier, KeyKind kind = KeyKind::Press) {
  return KeyEvent{code, 0, 0, mods, kind};
}
KeyEvent letter(char32_t c, std::uint8_t mods = term::kNoModifier) {
  return KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press};
}

TuiState with_input(std::string input, std::uint64_t cursor) {
  TuiState s;
  s.input = std::move(input);
  s.cursor = cursor;
  return s;
}

TEST(CharByteOffset, CountsCharactersNotBytes) {
  EXPECT_EQ(char_byte_offset("héllo", 0), 0u);
  EXPECT_EQ(char_byte_offset("héllo", 2), 3u);
  EXPECT_EQ(char_byte_offset("héllo", 5), 6u);
  EXPECT_EQ(char_byte_offset("héllo", 99), 6u);
  EXPECT_EQ(char_byte_offset("a\n📱b", 3), 6u);
  EXPECT_EQ(char_byte_offset("", 0), 0u);
}

TEST(InsertAtCursor, InsertsBetweenCharactersAndMovesTheCursor) {
  TuiState s = with_input("héllo", 2);
  insert_at_cursor(s, "中\nx");
  EXPECT_EQ(s.input, "hé中\nxllo");
  EXPECT_EQ(s.cursor, 5u);  // the line feed counts as one character
}

TEST(PasteLineEnds, CrLfBecomesOneLineFeedALoneCrStays) {
  EXPECT_EQ(paste_line_ends("a\r\nb"), "a\nb");
  EXPECT_EQ(paste_line_ends("a\rb\r"), "a\rb\r");
  EXPECT_EQ(paste_line_ends("\r\r\n\n"), "\r\n\n");
}

TEST(ApplyPaste, ExistingPathsAreAttachedOtherTextIsTyped) {
  wf::testing::TempDir dir;
  wf::testing::write_bytes(dir / "a b.txt", "1");
  wf::testing::write_bytes(dir / "c", "2");
  TuiState s = with_input("xy", 1);
  s.attachments = {"/earlier"};
  std::string pasted(1, '\'');
  pasted += (dir / "a b.txt") + "' " + (dir / "c") + "\r\n";
  apply_paste(s, pasted);
  EXPECT_EQ(s.attachments, (std::vector<std::filesystem::path>{"/earlier", dir / "a b.txt", dir / "c"}));
  ASSERT_TRUE(s.status);
  EXPECT_EQ(s.status->text, "Attached 2 item(s) — press Enter to send, Esc to remove");
  EXPECT_EQ(s.input, "xy");

  apply_paste(s, dir / "missing");
  EXPECT_EQ(s.input, std::string(1, 'x') + (dir / "missing") + "y");
  EXPECT_EQ(s.attachments.size(), 3u);

  TuiState t;
  apply_paste(t, "a\r\nb\rc");
  EXPECT_EQ(t.input, "a\nb\rc");
  EXPECT_EQ(t.cursor, 5u);

  t.overlay = Overlay{Overlay::Help{}};
  apply_paste(t, "lost");
  EXPECT_EQ(t.input, "a\nb\rc");
}

TEST(ApplyKey, EditsTheLineByCharacters) {
  TuiState s = with_input("héllo", 5);
  apply_key(s, press(KeyCode::Backspace));
  EXPECT_EQ(s.input, "héll");
  EXPECT_EQ(s.cursor, 4u);
  for (int i = 0; i < 3; ++i) apply_key(s, press(KeyCode::Left));
  apply_key(s, press(KeyCode::Delete));
  EXPECT_EQ(s.input, "hll");
  EXPECT_EQ(s.cursor, 1u);
  apply_key(s, press(KeyCode::Home));
  apply_key(s, press(KeyCode::Left));
  apply_key(s, press(KeyCode::Backspace));
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_EQ(s.input, "hll");
  apply_key(s, press(KeyCode::End));
  apply_key(s, press(KeyCode::Right));
  apply_key(s, press(KeyCode::Delete));
  EXPECT_EQ(s.cursor, 3u);
  EXPECT_EQ(s.input, "hll");
  apply_key(s, letter(U'x', term::kAlt));
  apply_key(s, letter(U'X', term::kShift));
  apply_key(s, KeyEvent{KeyCode::Char, U'y', 0, term::kNoModifier, KeyKind::Repeat});
  apply_key(s, KeyEvent{KeyCode::Char, U'z', 0, term::kNoModifier, KeyKind::Release});
  EXPECT_EQ(s.input, "hllxXy");
  for (KeyCode other : {KeyCode::Insert, KeyCode::F, KeyCode::Null}) apply_key(s, press(other));
  apply_key(s, letter(U'k', term::kControl));
  EXPECT_EQ(s.input, "hllxXy");
  EXPECT_FALSE(s.quit);
}

TEST(ApplyKey, PageKeysScrollBySteps) {
  struct Case {
    std::uint64_t pane_height, scroll;
    KeyCode key;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {2, 0, KeyCode::PageUp, 1},    {3, 0, KeyCode::PageUp, 1},      {20, 0, KeyCode::PageUp, 18},
      {20, 5, KeyCode::PageDown, 0}, {20, 30, KeyCode::PageDown, 12}, {1, 1, KeyCode::PageDown, 0},
  };
  for (const Case& c : cases) {
    TuiState s;
    s.pane_height = c.pane_height;
    s.scroll = c.scroll;
    apply_key(s, press(c.key));
    EXPECT_EQ(s.scroll, c.expected) << c.pane_height << " " << c.scroll;
  }
}

TEST(ApplyKey, ClearingAndQuittingKeys) {
  TuiState s = with_input("text", 4);
  s.attachments = {"/tmp/a"};
  apply_key(s, letter(U'd', term::kControl));
  EXPECT_FALSE(s.quit);  // not with text in the line
  apply_key(s, letter(U'u', term::kControl));
  EXPECT_EQ(s.input, "");
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_EQ(s.attachments.size(), 1u);
  apply_key(s, letter(U'D', term::kControl));  // only the lower-case letters
  EXPECT_FALSE(s.quit);
  apply_key(s, letter(U'd', term::kControl));
  EXPECT_EQ(s.quit, std::string());

  TuiState t = with_input("text", 2);
  t.attachments = {"/tmp/a"};
  apply_key(t, press(KeyCode::Esc));
  EXPECT_EQ(t.input, "");
  EXPECT_EQ(t.cursor, 0u);
  EXPECT_TRUE(t.attachments.empty());
  t.input = "more";
  t.attachments = {"/tmp/b"};
  apply_key(t, letter(U'c', term::kControl));
  EXPECT_EQ(t.quit, std::string());
}

TEST(ApplyKey, HandsBackTheKeysThatNeedTheNode) {
  TuiState s;
  EXPECT_EQ(apply_key(s, press(KeyCode::Enter)), KeyAction::Enter);
  EXPECT_EQ(apply_key(s, press(KeyCode::Up)), KeyAction::PreviousConversation);
  EXPECT_EQ(apply_key(s, press(KeyCode::BackTab, term::kShift)), KeyAction::PreviousConversation);
  EXPECT_EQ(apply_key(s, press(KeyCode::Down)), KeyAction::NextConversation);
  EXPECT_EQ(apply_key(s, press(KeyCode::Tab)), KeyAction::NextConversation);
  EXPECT_EQ(apply_key(s, press(KeyCode::Enter, 0, KeyKind::Release)), KeyAction::None);
}

TEST(ApplyKey, WithAnOverlayOpenAPressOnlyClosesIt) {
  TuiState s = with_input("ab", 2);
  s.overlay = Overlay{Overlay::Help{}};
  EXPECT_EQ(apply_key(s, press(KeyCode::Enter, 0, KeyKind::Repeat)), KeyAction::None);
  EXPECT_EQ(apply_key(s, press(KeyCode::Enter, 0, KeyKind::Release)), KeyAction::None);
  EXPECT_TRUE(s.overlay);
  EXPECT_EQ(apply_key(s, letter(U'c', term::kControl)), KeyAction::None);
  EXPECT_FALSE(s.overlay);
  EXPECT_FALSE(s.quit);
  EXPECT_EQ(s.input, "ab");
}

}  // namespace
}  // namespace wf::tui
