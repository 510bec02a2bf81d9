#include "store/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>

#include "store/atomic_file.h"
#include "store/temp_dir.h"
#include "store/v1_config.h"

namespace wf {
namespace {

using testing::read_bytes;
using testing::write_bytes;

// A data folder two levels below a temporary folder, so that the older
// settings file lies in "<tmp>/parent/config.json".
class LoadSettings : public ::testing::Test {
 protected:
  // Starts over in a new temporary folder (one per case of a table).
  void fresh() { tmp_ = std::make_unique<testing::TempDir>(); }

  std::string parent() const { return *tmp_ / "parent"; }
  std::string data() const { return *tmp_ / "parent/data"; }
  std::string config_path() const { return data() + "/config.json"; }
  std::string v1_path() const { return parent() + "/config.json"; }
  void make_data_dir() const { ASSERT_TRUE(create_dir_all(data()).ok()); }

  // Loads the settings; the notices of the load are in notices_.
  Settings load(std::optional<std::string> initial_name = std::nullopt) {
    notices_.clear();
    auto s = load_settings(data(), initial_name, notices_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : Settings{};
  }

  // The notice of a file of the data folder that did not read.
  std::string notice(const std::string& name, const std::string& why, std::string_view consequence,
                     const std::string& kept) const {
    return data() + "/" + name + " could not be read (" + why + "); " + std::string(consequence) +
           ". Its old bytes are kept in " + data() + "/" + kept + ".";
  }

  std::unique_ptr<testing::TempDir> tmp_ = std::make_unique<testing::TempDir>();
  std::vector<std::string> notices_;
};

TEST_F(LoadSettings, FirstStartSavesTheDefaults) {
  Settings s = load();
  EXPECT_EQ(s.data_dir, data());
  EXPECT_EQ(s.config, default_config());
  EXPECT_EQ(s.state, State{});
  EXPECT_EQ(read_bytes(config_path()), config_to_json(default_config()));
  // Only the data folder is private; the missing folder above it is made
  // as the system makes folders.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(testing::mode_of(parent()), 0777u & ~umask_now);
  EXPECT_EQ(testing::mode_of(data()), 0700u);
  EXPECT_EQ(testing::mode_of(config_path()), 0600u);
  EXPECT_FALSE(testing::exists(data() + "/state.json"));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(LoadSettings, DataFolderThatIsALinkToNothingFailsClearly) {
  ASSERT_EQ(::mkdir(parent().c_str(), 0700), 0);
  ASSERT_EQ(::symlink((*tmp_ / "gone").c_str(), data().c_str()), 0);
  auto s = load_settings(data(), std::nullopt, notices_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), data() + " is a symbolic link to a folder that does not exist");
}

// A damaged "config.json" gives the defaults, as before, but not in silence:
// its bytes are kept aside at once and the load says where. The file itself
// is left as it is until the settings are saved, and a load that finds it
// again keeps no second copy.
TEST_F(LoadSettings, DamagedConfigGivesDefaultsKeptAsideWithANotice) {
  struct Case {
    std::string bytes, why;
  };
  const Case cases[] = {
      {R"({"tcp_port": "80"})", "invalid type: string \"80\", expected u16"},
      {R"({"auto_accept": null})", "invalid type: null, expected a boolean"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} trailing", "trailing characters at line 1 column 4"},
      {"{\"display_name\": \"\xff\"}", "stream did not contain valid UTF-8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    fresh();
    make_data_dir();
    write_bytes(config_path(), c.bytes);
    write_bytes(v1_path(), R"({"displayName": "Older"})");
    Settings s = load("Initial");
    // Not a first start: no initial name, no older file, no save.
    EXPECT_EQ(s.config, default_config()) << c.bytes;
    EXPECT_EQ(read_bytes(config_path()), c.bytes);
    EXPECT_EQ(notices_,
              std::vector<std::string>{
                  notice("config.json", c.why, kDamagedConfigConsequence, "config.damaged.json")});
    EXPECT_EQ(read_bytes(data() + "/config.damaged.json"), c.bytes);

    load();
    EXPECT_EQ(notices_.size(), 1u);
    ASSERT_TRUE(save_config(data(), s.config).ok());
    EXPECT_EQ(read_bytes(data() + "/config.damaged.json"), c.bytes);
    EXPECT_FALSE(testing::exists(data() + "/config.damaged-2.json")) << c.bytes;
    EXPECT_EQ(read_bytes(config_path()), config_to_json(default_config()));
    load();
    EXPECT_TRUE(notices_.empty());
  }
}

// Something at the name that cannot be read at all is told the same way;
// when it cannot be kept aside either, the notice says why.
TEST_F(LoadSettings, AConfigThatCannotBeReadOrKeptIsToldSo) {
  make_data_dir();
  ASSERT_EQ(::mkdir(config_path().c_str(), 0700), 0);
  Settings s = load();
  EXPECT_EQ(s.config, default_config());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], config_path() + " could not be read (Is a directory (os error 21)); " +
                             std::string(kDamagedConfigConsequence) +
                             ". It could not be kept aside: could not keep damaged file " +
                             config_path() + ": Operation not permitted (os error 1).");
}

TEST_F(LoadSettings, ValuesAreNotValidatedAtLoad) {
  make_data_dir();
  const std::string long_name(100, 'n');
  const std::string text = R"({"display_name": ")" + long_name +
                           R"(", "tcp_port": 0, "download_dir": "", "unknown": [1, {"a": null}]})";
  write_bytes(config_path(), text);
  Settings s = load();
  EXPECT_EQ(s.config.display_name, long_name);
  EXPECT_EQ(s.config.tcp_port, 0);
  EXPECT_EQ(s.config.download_dir, "");
  EXPECT_EQ(read_bytes(config_path()), text);
  ASSERT_TRUE(save_config(data(), s.config).ok());
  EXPECT_EQ(read_bytes(config_path()).find("unknown"), std::string::npos);
  EXPECT_FALSE(testing::exists(data() + "/config.damaged.json"));
}

TEST_F(LoadSettings, TechnicalNameIsRepairedInMemoryOnly) {
  make_data_dir();
  const std::string text = R"j({"technical_name": "My Mac (2)"})j";
  write_bytes(config_path(), text);
  Settings s = load();
  EXPECT_EQ(s.config.technical_name, "My_Mac_2");
  EXPECT_EQ(read_bytes(config_path()), text);
}

// Settings and saved state kept on a disk that is not mounted, behind
// links: no first start, but defaults told as a file that cannot be read,
// with where the link leads. Neither file is written while these settings
// are in use, not even once the disk is back (that would put the defaults
// in place of the user's files); the next load reads them through the
// links, and a save then lands behind the links.
TEST_F(LoadSettings, ALinkToNothingIsToldAndNeverWrittenOver) {
  make_data_dir();
  const std::string disk = *tmp_ / "disk";
  const std::string state_path = data() + "/state.json";
  ASSERT_EQ(::symlink((disk + "/config.json").c_str(), config_path().c_str()), 0);
  ASSERT_EQ(::symlink((disk + "/state.json").c_str(), state_path.c_str()), 0);
  write_bytes(v1_path(), R"({"displayName": "Older"})");

  Settings s = load("Den");
  ASSERT_EQ(s.data_dir, data());  // loaded: its saves go nowhere else
  EXPECT_EQ(s.config, default_config());
  EXPECT_EQ(s.state, State{});
  const auto told = [&](const std::string& path, std::string_view consequence) {
    return path + " could not be read (it is a symbolic link to " + disk + "/" +
           path.substr(path.rfind('/') + 1) + ", which does not exist); " +
           std::string(consequence) +
           ". The link is left as it is, and nothing is saved to it until Wobblefern starts "
           "again.";
  };
  EXPECT_EQ(notices_, (std::vector<std::string>{told(config_path(), kDamagedConfigConsequence),
                                                told(state_path, kDamagedStateConsequence)}));

  // The disk comes back while these settings are in use.
  ASSERT_TRUE(create_dir_all(disk).ok());
  const std::string config_there = R"({"display_name": "On the disk"})";
  const std::string state_there = R"({"last_read": {"everyone": 5}})";
  write_bytes(disk + "/config.json", config_there);
  write_bytes(disk + "/state.json", state_there);
  const Status config_saved = save_settings_config(s);
  const Status state_saved = save_settings_state(s);
  ASSERT_FALSE(config_saved.ok());
  ASSERT_FALSE(state_saved.ok());
  EXPECT_EQ(config_saved.error().full_text(),
            config_path() + " was not read at start and is not written until Wobblefern starts " +
                "again: it is a symbolic link to " + disk + "/config.json, which does not exist");
  EXPECT_TRUE(state_saved.error().full_text().starts_with(state_path + " was not read at start"));
  EXPECT_EQ(read_bytes(disk + "/config.json"), config_there);
  EXPECT_EQ(read_bytes(disk + "/state.json"), state_there);
  for (const std::string& link : {config_path(), state_path}) {
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data()), {}), 2);  // nothing kept
  EXPECT_FALSE(std::filesystem::exists(disk + "/config.damaged.json"));

  Settings again = load();
  ASSERT_EQ(again.data_dir, data());
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(again.config.display_name, "On the disk");
  EXPECT_EQ(again.state.last_read.at("everyone"), 5);
  again.config.display_name = "Changed";
  ASSERT_TRUE(save_settings_config(again).ok());
  ASSERT_TRUE(save_settings_state(again).ok());
  EXPECT_EQ(read_bytes(disk + "/config.json"), config_to_json(again.config));
  EXPECT_EQ(read_bytes(disk + "/state.json"), state_to_json(again.state));
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_TRUE(std::filesystem::is_symlink(state_path));
}

TEST_F(LoadSettings, InitialNameOnlyAtFirstStart) {
  Settings first = load("  Ann's MacBook Pro \t");
  EXPECT_EQ(first.config.display_name, "Ann's MacBook Pro");
  EXPECT_EQ(first.config.technical_name, "ann_s_macbook_pro");
  Settings again = load("Other");
  EXPECT_EQ(again.config, first.config);
}

TEST_F(LoadSettings, BlankInitialNameChangesNothing) {
  Settings s = load(" \t ");
  EXPECT_EQ(s.config, default_config());
}

TEST_F(LoadSettings, OlderSettingsTakenOverAtFirstStart) {
  const Config d = default_config();
  struct Case {
    std::string v1;
    std::function<void(Config&)> expect;  // applied to the record expected without an older file
  };
  const Case cases[] = {
      {R"({"displayName": "  Older  ", "technicalName": "Old_1", "downloadDir": "/dl ",
           "autoAccept": false, "playSounds": false, "showNotifications": false,
           "manualPeers": ["host:80", "host2", "host3:", "a:b:80", "box"], "other": {"x": 1}})",
       [](Config& c) {
         c.display_name = "  Older  ";
         c.technical_name = "Old_1";
         c.download_dir = "/dl ";
         c.auto_accept = c.play_sounds = c.show_notifications = false;
         c.manual_peers = {"host", "host2", "box"};
       }},
      {R"({"displayName": " \t", "technicalName": "old-mac", "downloadDir": ""})", [](Config&) {}},
      {R"({"technicalName": "abcdefghijklmnopqrstuvwxyz0123456"})", [](Config&) {}},
      {R"({"displayName": null, "autoAccept": null, "manualPeers": null})", [](Config&) {}},
      {R"(["Arr", null, null, false, null, null, ["h:1"]])",
       [](Config& c) {
         c.display_name = "Arr";
         c.auto_accept = false;
         c.manual_peers = {"h"};
       }},
      // Ignored as a whole.
      {R"({"displayName": "A", "displayName": "B"})", [](Config&) {}},
      {R"({"displayName": "A", "autoAccept": 1})", [](Config&) {}},
      {R"(["A", null, null, false, null, null])", [](Config&) {}},
      {R"({"displayName": "A"} x)", [](Config&) {}},
      {R"("A")", [](Config&) {}},
  };
  for (const auto& c : cases) {
    fresh();
    ASSERT_TRUE(create_dir_all(parent()).ok());
    write_bytes(v1_path(), c.v1);
    Settings s = load("Initial Name");
    Config expected = d;
    expected.display_name = "Initial Name";
    expected.technical_name = "initial_name";
    c.expect(expected);
    EXPECT_EQ(s.config, expected) << c.v1;
    EXPECT_EQ(read_bytes(config_path()), config_to_json(expected)) << c.v1;
    EXPECT_EQ(read_bytes(v1_path()), c.v1);
  }
}

TEST_F(LoadSettings, OlderSettingsTakenOverOnlyOnce) {
  ASSERT_TRUE(create_dir_all(parent()).ok());
  write_bytes(v1_path(), R"({"displayName": "Older", "manualPeers": ["a"]})");
  EXPECT_EQ(load().config.display_name, "Older");
  write_bytes(v1_path(), R"({"displayName": "Changed", "manualPeers": ["b"]})");
  Settings again = load();
  EXPECT_EQ(again.config.display_name, "Older");
  EXPECT_EQ(again.config.manual_peers, std::vector<std::string>{"a"});
}

TEST_F(LoadSettings, SavedState) {
  make_data_dir();
  write_bytes(data() + "/state.json",
              R"({"last_read": {"everyone": 5}, "peers_seen": {"d": ["n", "t", "o", "phone", "v",
                  "h", 1, 2]}})");
  Settings s = load();
  EXPECT_EQ(s.state.last_read.at("everyone"), 5);
  EXPECT_EQ(s.state.peers_seen.at("d").kind, DeviceKind::Phone);

  // One device without a required key: nothing of the file is kept.
  const std::string damaged =
      R"({"last_read": {"everyone": 5}, "peers_seen": {"d": {"name": "n"}}})";
  write_bytes(data() + "/state.json", damaged);
  EXPECT_EQ(load().state, State{});
  EXPECT_EQ(read_bytes(data() + "/state.json"), damaged);
  EXPECT_EQ(notices_,
            std::vector<std::string>{notice("state.json", "missing field `tech`",
                                            kDamagedStateConsequence, "state.damaged.json")});
  EXPECT_EQ(read_bytes(data() + "/state.damaged.json"), damaged);
}

TEST_F(LoadSettings, DataFolderThatIsAFileFails) {
  ASSERT_TRUE(create_dir_all(parent()).ok());
  write_bytes(data(), "x");
  auto s = load_settings(data(), std::nullopt, notices_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "File exists (os error 17)");
}

TEST(V1ConfigPath, ParentFolder) {
  struct Case {
    std::string data_dir;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/home/ann/app/v2", "/home/ann/app/config.json"},
      {"/home/ann/app/v2/", "/home/ann/app/config.json"},
      {"/home/ann/app//v2", "/home/ann/app/config.json"},
      {"/v2", "/config.json"},
      {"rel/v2", "rel/config.json"},
      {"v2", "config.json"},
      {"v2/", "config.json"},
      {"/", std::nullopt},
      {"//", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(v1_config_path(c.data_dir), c.path) << c.data_dir;
}

}  // namespace
}  // namespace wf
