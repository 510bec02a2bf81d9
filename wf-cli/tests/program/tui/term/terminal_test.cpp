#include "tui/term/terminal.h"

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace wf::term {
namespace {

// A pseudo-terminal pair, closed at the end.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 91;
    ws.ws_row = 17;
    int leader = -1;
    int follower = -1;
    ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, &ws), 0);
    leader_.reset(leader);
    follower_.reset(follower);
  }
  termios settings() const {
    termios t{};
    ::tcgetattr(follower_.get(), &t);
    return t;
  }

  platform::UniqueFd leader_;
  platform::UniqueFd follower_;
};

TEST_F(PtyTest, RawModeIsLeftForExactlyTheSettingsFoundBefore) {
  const termios before = settings();
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    RawMode raw;
    ASSERT_TRUE(raw.enable(follower_.get()).ok());
    ASSERT_TRUE(raw.enable(follower_.get()).ok());  // a second time keeps the first saved settings
    const termios during = settings();
    EXPECT_FALSE(during.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_FALSE(during.c_oflag & OPOST);
    ASSERT_TRUE(raw.disable().ok());
    EXPECT_EQ(settings().c_lflag, before.c_lflag);
    ASSERT_TRUE(raw.enable(follower_.get()).ok());
  }  // the destructor leaves raw mode too
  const termios after = settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST_F(PtyTest, SizeAndFramesComeFromTheTerminal) {
  ASSERT_EQ(terminal_size(follower_.get()).value(), (Size{91, 17}));
  Terminal terminal(follower_.get());
  Result<Surface> frame = terminal.new_frame();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->width(), 91);
  frame->put_text(0, 0, "hi", {}, 2);
  ASSERT_TRUE(terminal.draw(*frame).ok());
  char buf[64] = {};
  const ssize_t n = ::read(leader_.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "\x1b[0m\x1b[2J\x1b[1;1Hhi\x1b[?25l");
  EXPECT_FALSE(terminal_size(-1).ok());
}

}  // namespace
}  // namespace wf::term
