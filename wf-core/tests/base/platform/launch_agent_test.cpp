// Start at login: both systems' texts with their escaping, and this
// system's files in a temporary home folder.
#include "platform/launch_agent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scoped_env.h"
#include "store/temp_dir.h"

namespace wf::platform {
namespace {

using testing::exists;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;

// The whole text is compared, so spacing and key order are fixed too. The document type and the
// program's arguments are single lines of the file, though each spans two literals here.
TEST(LaunchAgent, PropertyListIsTheTenLinesWithTheLabelAndProgram) {
  EXPECT_EQ(launch_agent_plist(kLaunchAgentLabel, "/Applications/wf/wobblefern-service"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>net.wobblefern.service</string>\n"
            "  <key>ProgramArguments</key><array><string>/Applications/wf/wobblefern-service"
            "</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// `&`, `<`, `>` and the double quote become entities, while an apostrophe and valid UTF-8 pass
// unchanged. The byte 0xff cannot occur in UTF-8 and is written as U+FFFD, the bytes ef bf bd, so
// such a path is not kept exactly.
TEST(LaunchAgent, PropertyListEscapesThePathOnly) {
  struct Case {
    std::string path;
    std::string written;
  };
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a&b<c>d\"e", "/a&amp;b&lt;c&gt;d&quot;e"},
      // Entities already in the path are text like any other: the
      // ampersand is escaped, the rest stays.
      {"/x&lt;y", "/x&amp;lt;y"},
      {"/&amp;", "/&amp;amp;"},
      {"/it's \xc3\xa9t\xc3\xa9", "/it's \xc3\xa9t\xc3\xa9"},
      {"/bad\xff/byte", "/bad\xef\xbf\xbd/byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_plist_text(c.path), c.written) << c.path;
    const std::string text = launch_agent_plist("label&", c.path);
    EXPECT_NE(text.find("<array><string>" + c.written + "</string></array>"), std::string::npos)
        << text;
    // The label goes in as given, so it must already be valid as XML text.
    EXPECT_NE(text.find("<string>label&</string>"), std::string::npos) << text;
  }
}

TEST(LaunchAgent, SystemdUnitRunsTheProgramForTheDefaultTarget) {
  EXPECT_EQ(systemd_unit_text("/opt/wf/wobblefern-service"),
            "[Unit]\n"
            "Description=Wobblefern service\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/wf/wobblefern-service\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// The double quotes keep a path with spaces as one word; inside them a quote or backslash gets a
// backslash and `%` is doubled. Control bytes, 0x7f and bytes that are not valid UTF-8 are written
// as `\x` with two hex digits. The byte 0xc3 shows the difference: followed by 0xa9 it forms a
// letter and stays, but at the end of the path it is an incomplete sequence and becomes `\xc3`.
TEST(LaunchAgent, SystemdWordKeepsEveryByteOfThePath) {
  struct Case {
    std::string path;
    std::string word;
  };
  const Case cases[] = {
      {"/usr/bin/wobblefern-service", "\"/usr/bin/wobblefern-service\""},
      {"/My Apps/wf", "\"/My Apps/wf\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      // Specifiers are expanded even in quotes; variables never are in the
      // program's path, where "$$" would stay two characters.
      {"/100%/%h", "\"/100%%/%%h\""},
      {"/$HOME/${X}", "\"/$HOME/${X}\""},
      {"/a&b<c>d'e;f", "\"/a&b<c>d'e;f\""},
      {"/line\nbreak\ttab\x7f", "\"/line\\x0abreak\\x09tab\\x7f\""},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
      {"/bad\xff\xc3", "\"/bad\\xff\\xc3\""},
  };
  for (const Case& c : cases) EXPECT_EQ(systemd_exec_word(c.path), c.word) << c.path;
}

#if !defined(__APPLE__)

// Points HOME at a temporary folder and unsets XDG_CONFIG_HOME, so that the tests neither read nor
// change the unit files of the user who runs them. An installed service consists of two entries:
// the unit itself, and a link to it under `default.target.wants`, through which systemd starts it
// with the default target.
class SystemdUnitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }

  std::string unit() const { return home_ / ".config/systemd/user/net.wobblefern.service"; }
  std::string link() const {
    return home_ / ".config/systemd/user/default.target.wants/net.wobblefern.service";
  }
  // `readlink` adds no terminating zero, so the length comes from its result. A missing link, or
  // an entry that is not a link, gives an empty text, which cannot equal `unit()`.
  std::string link_target() const {
    char target[4096];
    const ssize_t n = ::readlink(link().c_str(), target, sizeof target);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
  }

  TempDir home_;
  // Declared after `home_` and therefore destroyed first, while the folder still exists.
  ScopedEnv env_;
};

TEST_F(SystemdUnitFiles, InstallWritesTheUnitAndEnablesIt) {
  EXPECT_EQ(launch_agent_path(), unit());
  EXPECT_FALSE(launch_agent_installed());

  ASSERT_TRUE(set_launch_agent(true, "/old/wobblefern-service").ok());
  // Installing again over an earlier install must replace the program's path in the unit and
  // accept the link that is already there. The space in the new path has to survive as part of one
  // word.
  ASSERT_TRUE(set_launch_agent(true, "/opt/w f/wobblefern-service").ok());
  EXPECT_TRUE(launch_agent_installed());
  EXPECT_EQ(read_bytes(unit()), systemd_unit_text("/opt/w f/wobblefern-service"));
  EXPECT_EQ(link_target(), unit());

  ASSERT_TRUE(set_launch_agent(false).ok());
  EXPECT_FALSE(launch_agent_installed());
  EXPECT_FALSE(exists(unit()));
  EXPECT_FALSE(exists(link()));
  // Nothing to remove is no error.
  EXPECT_TRUE(set_launch_agent(false).ok());
}

TEST_F(SystemdUnitFiles, AnAbsoluteXdgConfigHomeTakesThePlaceOfDotConfig) {
  TempDir config;
  env_.set("XDG_CONFIG_HOME", config.path());
  EXPECT_EQ(launch_agent_path(), config / "systemd/user/net.wobblefern.service");
  // A relative value is ignored, as the XDG rules ask, and the path falls back to `.config` in the
  // home folder.
  env_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(launch_agent_path(), unit());
}

TEST_F(SystemdUnitFiles, ReportsWhatTheFileSystemRefuses) {
  // A file where the systemd folder should be.
  ASSERT_EQ(::mkdir((home_ / ".config").c_str(), 0700), 0);
  testing::write_bytes(home_ / ".config/systemd", "in the way");
  // The folders for the unit would have to be made below `.config/systemd`, which is a plain file
  // here, so the install must fail and leave nothing that counts as installed.
  Status installed = set_launch_agent(true, "/x");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().kind(), ErrorKind::AlreadyExists) << installed.error().full_text();
  EXPECT_FALSE(launch_agent_installed());

  // A folder in the unit's place cannot be removed as a file.
  ASSERT_EQ(::unlink((home_ / ".config/systemd").c_str()), 0);
  // `mkdir` makes one level at a time, so the folders are built from the top down to the unit's
  // own path.
  ASSERT_EQ(::mkdir((home_ / ".config/systemd").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home_ / ".config/systemd/user").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(unit().c_str(), 0700), 0);
  // Even a folder at the unit's path counts as installed: what the entry is or holds is not
  // examined.
  EXPECT_TRUE(launch_agent_installed());
  EXPECT_FALSE(set_launch_agent(false).ok());
}

#endif

}  // namespace
}  // namespace wf::platform
