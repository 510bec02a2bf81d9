#include "tui/term/terminal.h"

#include <dlfcn.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace {

// No real descriptor reliably takes no byte, so this program's write() does
// so for the one descriptor a test names and passes every other call on.
// After that many empty writes it fails with EIO, so a writer that tries
// again for ever ends with an error the test can tell apart.
std::atomic<int> g_stalled_fd{-1};
std::atomic<int> g_empty_writes{0};
constexpr int kEmptyWritesBeforeFailing = 1000;

}  // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t n) {
  if (fd >= 0 && fd == g_stalled_fd.load()) {
    if (g_empty_writes.fetch_add(1) < kEmptyWritesBeforeFailing) return 0;
    errno = EIO;
    return -1;
  }
  using Write = ssize_t (*)(int, const void*, std::size_t);
  static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  return real(fd, data, n);
}

namespace wf::term {
namespace {

TEST(WriteAll, AWriteThatTakesNoByteFailsAtOnce) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const platform::UniqueFd read_end(ends[0]);
  const platform::UniqueFd write_end(ends[1]);
  g_empty_writes = 0;
  g_stalled_fd = write_end.get();
  const Status written = write_all(write_end.get(), "frame");
  g_stalled_fd = -1;
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), ErrorKind::WriteZero);
  EXPECT_EQ(g_empty_writes.load(), 1);
}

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
