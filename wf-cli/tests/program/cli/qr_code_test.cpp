#include "cli/qr_code.h"

#include <gtest/gtest.h>

#include "qr_decode.h"
#include "util/utf8.h"

namespace wf {
namespace {

const std::string kFull = "\u2588";
const std::string kUpper = "\u2580";
const std::string kLower = "\u2584";

std::string repeat(const std::string& glyph, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += glyph;
  return out;
}

// Every line has S characters and there are (S + 1) / 2 of them.
void expect_shape(const std::vector<std::string>& lines, std::size_t size) {
  ASSERT_EQ(lines.size(), (size + 1) / 2);
  for (const std::string& line : lines) EXPECT_EQ(count_characters(line), size);
}

TEST(RenderQr, VersionFollowsTheTextLength) {
  struct Case {
    std::size_t letters;
    std::size_t size;  // symbol width + 8; 0: does not fit
  };
  const Case cases[] = {
      {0, 29},      // the empty text still gives version 1
      {62, 41},     // version 4
      {63, 45},     // version 5
      {2331, 185},  // version 40, the most it holds
      {2332, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letters);
    const auto lines = render_qr(std::string(c.letters, 'q'));
    if (c.size == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      expect_shape(lines, c.size);
    }
  }
}

TEST(RenderQr, QuietZoneAndFinderPatternsAreDrawnWithHalfBlocks) {
  const auto lines = render_qr("");
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], repeat(kFull, 29));
  EXPECT_EQ(lines[1], repeat(kFull, 29));
  EXPECT_EQ(lines[14], repeat(kUpper, 29));
  // Rows 4 and 5: the finder patterns' dark top edge over their light ring,
  // between their dark sides, and the light separator column.
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a
  // literal followed by a temporary string.
  std::string finder = " ";
  finder += repeat(kLower, 5);
  finder += " " + kFull;
  const std::string mirrored = kFull + " " + repeat(kLower, 5) + " ";
  EXPECT_TRUE(lines[2].starts_with(repeat(kFull, 4) + finder)) << lines[2];
  const std::string tail = mirrored + repeat(kFull, 4);
  EXPECT_TRUE(lines[2].ends_with(tail)) << lines[2];
}

TEST(RenderQr, DecodesBackToTheText) {
  const std::vector<std::string> texts = {
      "wobblefern://add?id=abcdefghijklmnopqrstuvwxyz&p=47821&h=127.0.0.1&n=Anna%27s%20Mac",
      "http://127.0.0.1:8080/k3m9x",
      "MiXeD case 123",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(testing::decode_qr_lines(render_qr(text)), text);
  }
}

// A NUL byte does not end the text: the code holds all of it.
TEST(RenderQr, ATextWithANulByteIsEncodedWhole) {
  const std::string text("wobble\0fern", 11);
  const auto lines = render_qr(text);
  EXPECT_NE(lines, render_qr("wobble"));
  EXPECT_EQ(testing::decode_qr_lines(lines), text);
}

}  // namespace
}  // namespace wf
