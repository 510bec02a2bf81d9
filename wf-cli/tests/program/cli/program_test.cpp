#include "cli/program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace wf {
namespace {

// Captures what report_fatal_error writes by pointing standard error at a
// temporary file for the duration of one call.
std::string reported(const Error& error) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  report_fatal_error(error);
  ::dup2(saved, 2);
  ::close(saved);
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

}  // namespace
}  // namespace wf
