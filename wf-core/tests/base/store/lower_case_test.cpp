#include "store/lower_case.h"

#include <gtest/gtest.h>

namespace wf {
namespace {

TEST(LowerCase, FullMapping) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"Studio-MAC 2", "studio-mac 2"},
      {"ÄÖÜ Ÿ", "äöü ÿ"},
      {"İstanbul", "i\xCC\x87stanbul"},
      {"ΟΔΟΣ", "οδος"},  // a sigma that ends a word
      {"ΟΔΟΣ.", "οδος."},
      {"ΣΑ Σ", "σα σ"},  // not after a letter: the ordinary sigma
      {"ΑΣ'Α", "ασ'α"},  // inside a word, past an apostrophe
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace wf
