// Runs the built program with argument lists and checks what it prints and
// its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include "cli/command.h"
#include "platform/unique_fd.h"
#include "run_program.h"
#include "util/version.h"

namespace wf {
namespace {

using testing::run_program;

// The program ends the usage text with one newline that USAGE itself lacks, so every expected
// output adds it here.
const std::string kUsage = std::string(USAGE) + "\n";

// Brackets keep word boundaries and empty arguments visible in a failure message: {"say", "dev"}
// gives "[say][dev]" and {""} gives "[]".
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += "[" + w + "]";
  return out;
}

// The arguments leave out the program itself; both outputs are compared whole, so an empty string
// means nothing may be printed there.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// The checks are EXPECT, so a failing case does not keep the later ones from running, and the
// joined arguments tell which case it was.
void expect_runs(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto run = run_program(WF_PROGRAM, c.args);
    EXPECT_EQ(run.exit_status, c.status) << join(c.args);
    EXPECT_EQ(run.out, c.out) << join(c.args);
    EXPECT_EQ(run.err, c.err) << join(c.args);
  }
}

TEST(Command, PrintsHelpAndVersionOnStandardOutput) {
  // Written out instead of read from a constant, so a change of the printed version has to be made
  // here too.
  const std::string version = "wf 2.0.0-alpha.8\n";
  expect_runs({
      {{"--help"}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
  });
}

// Misuse gives status 2 with nothing on standard output. The rows cover missing words, extra
// words, wrong case, unknown words and an empty argument.
TEST(Command, WrongArgumentsPrintUsageOnStandardError) {
  std::vector<Case> cases;
  const std::vector<std::vector<std::string>> wrong = {
      {"help", "extra"},
      {"--version", "extra"},
      {"PEERS"},
      {"Peers"},
      {"peers", "extra"},
      {"peers", "--remove-unused", "extra"},
      {"qr", "x"},
      {"receive", "x"},
      {"update", "--force"},
      {"say", "dev"},
      {"send", "dev"},
      {"say"},
      {"service"},
      {"service", "start", "now"},
      {"-v"},
      {"--Help"},
      {""},
      {"frobnicate"},
  };
  for (const auto& args : wrong) cases.push_back({args, 2, "", kUsage});
  expect_runs(cases);
}

// Without a terminal the screen cannot start: the error path prints one
// "wf: " line on standard error and the status is 1.
TEST(Command, TheScreenWithoutATerminalIsAFatalError) {
  // An empty argument list is what asks for the screen.
  expect_runs({
      {{},
       1,
       "",
       "wf: failed to initialize terminal: Inappropriate ioctl for device (os error 25)\n"},
  });
}

// A lone 0xE9 at the end of a word is an unfinished UTF-8 sequence. The message shows U+FFFD (EF
// BF BD) in its place, and no usage text follows.
TEST(Command, RefusesArgumentsThatAreNotUtf8) {
  expect_runs({
      {{"say", "dev", "caf\xE9"}, 2, "", "wf: argument is not valid UTF-8: caf\xEF\xBF\xBD\n"},
  });
}

TEST(Command, UsageTextHasSeventeenLinesInTwoColumns) {
  // Whole code points are stored so that an index is a column: the ellipsis takes three bytes but
  // one position.
  std::vector<std::u32string> lines;
  std::u32string line;
  // Decoding by hand keeps the check independent of the program's helpers.
  for (std::size_t i = 0; i < USAGE.size();) {
    // Plain char may be signed, which would make lead bytes negative and fail the comparisons
    // below.
    unsigned char c = static_cast<unsigned char>(USAGE[i]);
    char32_t cp = c;
    std::size_t len = 1;
    // The larger bound is tested first, since a three-byte lead also passes the 0xC0 test. E2 80
    // 94 gives 0x2000 | 0 | 0x14, which is U+2014. Sequences of four bytes are not handled, so the
    // usage text must do without them.
    if (c >= 0xE0) {
      cp = (c & 0x0F) << 12 | (USAGE[i + 1] & 0x3F) << 6 | (USAGE[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xC0) {
      cp = (c & 0x1F) << 6 | (USAGE[i + 1] & 0x3F);
      len = 2;
    }
    i += len;
    if (cp == U'\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += cp;
    }
  }
  // The last line has no newline to push it inside the loop.
  lines.push_back(line);
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], U"wf \u2014 Wobblefern in the terminal");
  EXPECT_EQ(lines[1], U"");
  EXPECT_EQ(lines[2], U"USAGE:");
  EXPECT_EQ(lines[7].substr(0, 26), U"  wf send <device> <path>\u2026");
  EXPECT_EQ(lines[8],
            U"  wf say <device> <text>    Send a message (device \"everyone\" for #everyone)");
  EXPECT_EQ(lines[11], U"  wf service start|stop|status|install|uninstall");
  EXPECT_EQ(lines[13],
            U"  wf update [--check]       Install the newest version from wobblefern.net");
  EXPECT_EQ(lines[14], U"  wf --version");
  EXPECT_EQ(lines[15], U"");
  EXPECT_EQ(lines[16], U"Without a running service, wf runs Wobblefern itself until you quit.");
  // The descriptions start after 28 characters, continuation lines too.
  for (std::size_t i : {3, 4, 5, 6, 7, 8, 9, 10, 12, 13}) {
    // This stops the test before index 28 is read from a line too short to have it.
    ASSERT_GT(lines[i].size(), 28u) << i;
    EXPECT_EQ(lines[i].substr(26, 2), U"  ") << i;
    EXPECT_NE(lines[i][28], U' ') << i;
  }
  EXPECT_EQ(lines[6], std::u32string(28, U' ') + U"messages or files with");
  EXPECT_EQ(lines[12].substr(0, 28), std::u32string(28, U' '));
}

// With SIGPIPE ignored by its parent, the program would only see failed
// writes; it puts the default action back, so writing help into a pipe
// nobody reads ends it with that signal.
TEST(Command, AClosedOutputPipeEndsTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd ends[2] = {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
  ends[0].reset();  // nobody reads
  // An ignored signal stays ignored across exec, so the child starts with SIGPIPE ignored, as the
  // test needs.
  auto old_action = std::signal(SIGPIPE, SIG_IGN);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 loses the close-on-exec flag, so it alone outlives the exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = WF_PROGRAM, help = "--help";
  char* argv[] = {program.data(), help.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ends[1].reset();
  // Restored before the spawn result is asserted, so a failed spawn cannot leave SIGPIPE ignored
  // for later tests.
  std::signal(SIGPIPE, old_action);
  ASSERT_EQ(rc, 0);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
}  // namespace wf
