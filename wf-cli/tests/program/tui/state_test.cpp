#include "tui/state.h"

#include <gtest/gtest.h>

#include <thread>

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
  TuiState s;
  set_status(s, "first");
  const auto first_at = s.status->set_at;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string text = "second";
  set_status_text(s, text);
  EXPECT_EQ(s.status->text, "second");
  EXPECT_GT(s.status->set_at, first_at);
}

}  // namespace
}  // namespace wf::tui
