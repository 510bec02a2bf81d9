/*
 * Checks the starting values of a fresh screen state, and that a status message is stored together
 * with the time it was set.
 */
#include "tui/state.h"

#include <gtest/gtest.h>

namespace wf::tui {
namespace {

TEST(TuiState, StartsOnEveryoneWithTenRowsAndNothingOpen) {
  const TuiState s;
  EXPECT_EQ(s.selected, "everyone");
  EXPECT_EQ(s.pane_height, 10u);
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_FALSE(s.status || s.quit || s.overlay);
}

TEST(SetStatus, ANewMessageReplacesTheOldAndStartsItsOwnTime) {
  const auto t0 = std::chrono::steady_clock::now();
  TuiState s;
  set_status(s, "first", t0);
  EXPECT_EQ(s.status->set_at, t0);
  const std::string text = "second";
  // The later time differs from t0, so a setter that kept the first message's stamp would fail
  // below.
  set_status_text(s, text, t0 + std::chrono::seconds(2));
  EXPECT_EQ(s.status->text, "second");
  EXPECT_EQ(s.status->set_at, t0 + std::chrono::seconds(2));
  // Unstamped, a message takes the clock's reading.
  const auto before = std::chrono::steady_clock::now();
  set_status(s, "third");
  EXPECT_GE(s.status->set_at, before);
}

}  // namespace
}  // namespace wf::tui
