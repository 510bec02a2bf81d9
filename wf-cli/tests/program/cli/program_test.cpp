#include "cli/program.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace wf {
namespace {

// Captures what report_fatal_error writes by pointing standard error at a
// temporary file for the duration of one call.
std::string reported(const Error& error) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  std::fflush(stderr);
  const platform::UniqueFd saved(::dup(2));
  ::dup2(::fileno(file), 2);
  report_fatal_error(error);
  ::dup2(saved.get(), 2);
  std::string text;
  std::rewind(file);
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  std::fclose(file);
  return text;
}

TEST(ReportFatalError, PrintsTheMessageAndEveryCause) {
  struct Case {
    Error error;
    std::string expected;
  };
  const Case cases[] = {
      {Error("message is empty"), "wf: message is empty\n"},
      {Error::from_errno(ENOENT).context("Could not read x"),
       "wf: Could not read x: No such file or directory (os error 2)\n"},
      {Error("inner").context("middle").context("outer"), "wf: outer: middle: inner\n"},
      // A device name in an error cannot reach the terminal as a sequence.
      {Error("Eve\x1b]0;owned\x07\x1b[2J is offline"), "wf: Eve is offline\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reported(c.error), c.expected);
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* ent = ::readdir(dir)) n += ent->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Printing a text starts no runtime and so no thread.
TEST(RunProgram, TextsAndWrongArgumentsStartNoThread) {
  const std::size_t before = thread_count();
  ASSERT_GT(before, 0u);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--help"}, {"no", "such"}}) {
    const int status = run_program(args);
    EXPECT_EQ(status, args.size() == 1 ? 0 : 2);
  }
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace wf
