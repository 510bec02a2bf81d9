/*
 * Checks how the data folder, the home folder and the base folders follow from WOBBLEFERN_DIR and
 * HOME, with the password database as the fallback for the home. The fixture changes the
 * environment of the whole process, so each test sets what it relies on. The case with no home at
 * all needs a user without a password entry, so it runs in a child process that gives up root.
 */
#include "store/dirs.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "scoped_env.h"

namespace wf {
namespace {

// Sets HOME and WOBBLEFERN_DIR for one test and puts the old values back.
class DirsTest : public ::testing::Test {
 protected:
  void set(const char* name, const std::optional<std::string>& value) { env_.set(name, value); }

 private:
  testing::ScopedEnv env_;
};

// A user id with no password entry, or nothing if none could be found.
std::optional<uid_t> unused_uid() {
  for (uid_t uid = 3'999'999'000u; uid < 3'999'999'100u; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return std::nullopt;
}

TEST(JoinPath, InsertsOneSeparator) {
  struct Case {
    std::string base, rel, expected;
  };
  // Only a missing separator is added: "a//" keeps both of its slashes. An empty base adds none,
  // or the relative "x" would turn into the absolute "/x".
  const Case cases[] = {
      {"/home/ann", "x", "/home/ann/x"},
      {"/home/ann/", "x", "/home/ann/x"},
      {"", "x", "x"},
      {"/", "x", "/x"},
      {"a//", "x", "a//x"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_path(c.base, c.rel), c.expected);
}

TEST_F(DirsTest, DataDirFollowsTheEnvironment) {
  const std::string app = std::string(platform::app_data_folder());
  struct Case {
    std::optional<std::string> wobblefern_dir;
    std::optional<std::string> home;
    std::string expected;
  };
  // A WOBBLEFERN_DIR that is not empty is taken byte for byte, even if relative or not UTF-8; an
  // empty one counts as unset.
  const Case cases[] = {
      {"/srv/wf data", "/home/ann", "/srv/wf data"},
      {"wfdata", "/home/ann", "wfdata"},  // relative, and no "v2" added
      {"/x/\xFF\xFE", std::nullopt, "/x/\xFF\xFE"},
      {"", "/home/ann", "/home/ann/" + app + "/Wobblefern/v2"},
      {std::nullopt, "/home/ann", "/home/ann/" + app + "/Wobblefern/v2"},
      {std::nullopt, "/home/ann/", "/home/ann/" + app + "/Wobblefern/v2"},
      {std::nullopt, "/home/\xC3(", "/home/\xC3(/" + app + "/Wobblefern/v2"},
      {std::nullopt, "relative", "relative/" + app + "/Wobblefern/v2"},
  };
  for (const Case& c : cases) {
    set("WOBBLEFERN_DIR", c.wobblefern_dir);
    set("HOME", c.home);
    EXPECT_EQ(data_dir(), c.expected)
        << c.wobblefern_dir.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

#ifndef __APPLE__
TEST_F(DirsTest, LinuxKeepsDataUnderLocalShare) {
  set("WOBBLEFERN_DIR", std::nullopt);
  set("HOME", "/home/ann");
  // Spelled out in full, since the table above takes its folder from app_data_folder() and would
  // not notice a change there.
  EXPECT_EQ(data_dir(), "/home/ann/.local/share/Wobblefern/v2");
}
#endif

TEST_F(DirsTest, BaseDirsComeFromHome) {
  set("HOME", "/home/ann/");
  auto dirs = base_dirs();
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->home, "/home/ann/");
  EXPECT_EQ(dirs->app_support, "/home/ann/" + std::string(platform::app_data_folder()));
}

TEST_F(DirsTest, EmptyHomeFallsThroughToThePasswordDatabase) {
  // The loop only shows that home_dir() falls back to this value; the comparison with getpwuid()
  // below ties it to the real entry. Two empty optionals are equal too, so a user without an entry
  // passes.
  auto from_passwd = password_home_dir(::getuid(), password_buffer_size());
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    set("HOME", home);
    EXPECT_EQ(home_dir(), from_passwd);
  }
  struct passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir[0] != '\0') {
    EXPECT_EQ(from_passwd, std::optional<std::string>(entry->pw_dir));
  }
}

TEST(PasswordHomeDir, GivesNothingWithoutAnEntryOrRoom) {
  if (auto uid = unused_uid()) {
    EXPECT_EQ(password_home_dir(*uid, password_buffer_size()), std::nullopt);
  }
  // A buffer too small for the entry is not retried with a bigger one.
  EXPECT_EQ(password_home_dir(::getuid(), 1), std::nullopt);
}

TEST(PasswordBufferSize, IsNeverZero) { EXPECT_GT(password_buffer_size(), 0u); }

TEST_F(DirsTest, WithoutAnyHomeTheDataDirIsRelative) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  // Giving up root cannot be undone, hence the child process. Its exit code 3 sets a failed setuid
  // apart from a wrong folder, which shows in the printed text.
  auto uid = unused_uid();
  if (!uid) GTEST_SKIP() << "no unused user id found";
  // The child gives up root for a user id that has no password entry.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        ::unsetenv("WOBBLEFERN_DIR");
        if (::setuid(*uid) != 0) std::_Exit(3);
        std::fprintf(stderr, "data_dir=%s base_dirs=%s\n", data_dir().c_str(),
                     base_dirs() ? "some" : "none");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "data_dir=\\.wobblefern/v2 base_dirs=none");
}

}  // namespace
}  // namespace wf
