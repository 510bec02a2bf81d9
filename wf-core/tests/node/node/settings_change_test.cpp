// Settings changes: validation as a whole, application, saving and the
// announcements that follow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "node/device_settings.h"
#include "node/node_fixture.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The tests below compare these sentences whole, so a change of wording, even of a full stop, has
// to be made in both places.
const std::string kEmptyName = "Display name cannot be empty.";
const std::string kLongName = "Display name is too long (max 48 characters).";
// The three escaped bytes are the en dash in UTF-8. The literal is split right after them because
// a hex escape takes every hex digit that follows: joined up, "\x93" and "32" would be read as one
// escape.
const std::string kTechName =
    "Technical name may only contain letters, numbers and underscores (1\xE2\x80\x93"
    "32 characters).";
const std::string kNoDownloads = "Download directory cannot be empty.";
const std::string kTcpPort = "TCP port must be between 1 and 65535.";
const std::string kUdpPort = "UDP port must be between 1 and 65535.";

// The entry is quoted exactly as passed in, so the caller decides whether its blanks show: a patch
// that holds " " is told with the blank, while add_manual_peer is expected to tell "" for the same
// kind of input.
std::string bad_address(const std::string& entry) {
  return "Invalid address: \"" + entry + "\" (use host or host:port).";
}

// Each row is one patch with the complete list of errors it must give. The lists are compared in
// order, so a rule that stops at the first error, or reports in another order, fails here just as
// a wrong sentence does.
TEST(ValidateConfigPatch, EveryFailingRuleAddsItsSentenceInKeyOrder) {
  // Each "ü" takes two bytes, so this name is 48 characters but 96 bytes long. It has to pass,
  // which shows that the limit of 48 counts characters and not bytes.
  std::string umlauts48;
  for (int i = 0; i < 48; ++i) umlauts48 += "\xC3\xBC";
  const std::string letters48(48, 'n');
  struct Case {
    const char* what;
    ConfigPatch patch;
    ErrorList expected;
  };
  // Starts from an empty patch and lets the row set only the fields it is about. Fields left unset
  // are not checked, as the "nothing given" row shows, so the expected errors come from the named
  // fields alone.
  auto with = [](auto set) {
    ConfigPatch p;
    set(p);
    return p;
  };
  const Case cases[] = {
      {"nothing given", {}, {}},
      {"blank name", with([](auto& p) { p.display_name = " \t "; }), {kEmptyName}},
      {"empty name", with([](auto& p) { p.display_name = ""; }), {kEmptyName}},
      {"name with blanks around", with([](auto& p) { p.display_name = "  Den  "; }), {}},
      {"48 letters between blanks count as received",
       with([&](auto& p) { p.display_name = " " + letters48 + " "; }),
       {kLongName}},
      {"48 letters", with([&](auto& p) { p.display_name = letters48; }), {}},
      {"48 two-byte letters", with([&](auto& p) { p.display_name = umlauts48; }), {}},
      {"49 letters", with([&](auto& p) { p.display_name = letters48 + "n"; }), {kLongName}},
      {"empty technical name", with([](auto& p) { p.technical_name = ""; }), {kTechName}},
      {"33 characters",
       with([](auto& p) { p.technical_name = std::string(33, 'a'); }),
       {kTechName}},
      {"32 characters", with([](auto& p) { p.technical_name = std::string(32, 'a'); }), {}},
      {"blank inside", with([](auto& p) { p.technical_name = "my desk"; }), {kTechName}},
      {"leading blank", with([](auto& p) { p.technical_name = " desk"; }), {kTechName}},
      {"letter outside ASCII",
       with([](auto& p) { p.technical_name = "caf\xC3\xA9"; }),
       {kTechName}},
      {"valid technical name", with([](auto& p) { p.technical_name = "computer"; }), {}},
      {"blank download folder", with([](auto& p) { p.download_dir = "  "; }), {kNoDownloads}},
      {"download folder with blanks", with([](auto& p) { p.download_dir = " x "; }), {}},
      {"TCP port 0", with([](auto& p) { p.tcp_port = 0; }), {kTcpPort}},
      {"UDP port 0", with([](auto& p) { p.udp_port = 0; }), {kUdpPort}},
      {"ports 1 and 65535",
       with([](auto& p) {
         p.tcp_port = 1;
         p.udp_port = 65535;
       }),
       {}},
      {"bad addresses, each untrimmed, in list order",
       with([](auto& p) {
         // A host alone and host:port pass. A blank entry, port 0 and both IPv6 forms are refused,
         // each with its own sentence, so six entries give four errors in the order of the list.
         p.manual_peers = std::vector<std::string>{" ",   "printer",    "host:0",
                                                   "::1", "[::1]:5000", "127.0.0.2:47821"};
       }),
       {bad_address(" "), bad_address("host:0"), bad_address("::1"), bad_address("[::1]:5000")}},
      {"an empty list", with([](auto& p) { p.manual_peers = std::vector<std::string>{}; }), {}},
      {"blank name and UDP port 0",
       with([](auto& p) {
         p.display_name = " ";
         p.udp_port = 0;
       }),
       {kEmptyName, kUdpPort}},
      {"every rule",
       with([](auto& p) {
         // The fields are set in the reverse of the order in which their errors are expected. The
         // technical name "-" has an allowed length, so it fails for its character alone.
         p.manual_peers = std::vector<std::string>{"a:b:c"};
         p.udp_port = 0;
         p.tcp_port = 0;
         p.download_dir = "";
         p.technical_name = "-";
         p.display_name = "";
       }),
       {kEmptyName, kTechName, kNoDownloads, kTcpPort, kUdpPort, bad_address("a:b:c")}},
  };
  // EXPECT lets the remaining rows run after a failure, and the text of the row tells which one it
  // was.
  for (const Case& c : cases) EXPECT_EQ(validate_config_patch(c.patch), c.expected) << c.what;
}

// The space goes between sentences only: an empty list gives an empty text, and a single sentence
// comes back without a blank after it.
TEST(JoinErrorList, JoinsWithOneSpace) {
  EXPECT_EQ(join_error_list({}), "");
  EXPECT_EQ(join_error_list({kEmptyName}), kEmptyName);
  EXPECT_EQ(join_error_list({kEmptyName, kUdpPort}), kEmptyName + " " + kUdpPort);
}

TEST_F(OneNode, RefusedPatchChangesNothingAndAnnouncesNothing) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const Config before = current_config(*node_);
    const std::string file_before = testing::read_bytes(dir_ / "config.json");
    ConfigPatch patch;
    patch.display_name = "New";
    patch.play_sounds = false;
    // The only invalid field. The name and the sounds beside it are fine on their own, and must
    // still not be applied, since a patch is taken as a whole or not at all.
    patch.udp_port = 0;
    auto refused = apply_settings_change(node_, patch);
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ErrorList{kUdpPort});
    EXPECT_EQ(current_config(*node_), before);
    EXPECT_EQ(testing::read_bytes(dir_ / "config.json"), file_before);
    // The first config event is the one of the next accepted change.
    ConfigPatch accepted;
    accepted.play_sounds = false;
    CO_ASSERT_TRUE(apply_settings_change(node_, accepted).ok());
    auto event = co_await next_event(*events_, is_kind<Event::Config>());
    CO_ASSERT_TRUE(event.has_value());
    // The name is what tells the two patches apart, as both turn the sounds off. An event sent for
    // the refused patch would have come first and carried "New".
    EXPECT_EQ(std::get<Event::Config>(event->kind).config.display_name, before.display_name);
    EXPECT_FALSE(std::get<Event::Config>(event->kind).config.play_sounds);
    co_await stop();
  });
}

TEST_F(OneNode, AcceptedPatchIsStoredSavedAndAnnounced) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::uint16_t tcp = current_config(*node_).tcp_port;
    ConfigPatch patch;
    patch.display_name = "  Den  ";
    patch.download_dir = " /tmp/in ";
    // Addresses on this computer where nothing listens: the woken dialer
    // tries them and fails.
    const std::string closed = "127.0.0.1:" + std::to_string(free_port());
    // The other loopback host keeps the two entries distinct even if free_port gives the same
    // number twice.
    const std::string closed_too = "127.0.0.2:" + std::to_string(free_port());
    patch.manual_peers = std::vector<std::string>{" " + closed + " ", closed_too};
    patch.tcp_port = tcp;  // the same port: no restart
    patch.chat_style = ChatStyle::Irc;
    auto applied = apply_settings_change(node_, patch);
    CO_ASSERT_TRUE(applied.ok());
    // The value of an accepted change tells whether a restart is needed. The patch does name a TCP
    // port, but the one already set, so the answer is no.
    EXPECT_FALSE(*applied);
    const Config now = current_config(*node_);
    EXPECT_EQ(now.display_name, "Den");
    // Unlike the display name and the addresses, the folder keeps its blanks, since they may be
    // part of a path. Only a folder of nothing but blanks is refused.
    EXPECT_EQ(now.download_dir, " /tmp/in ");
    EXPECT_EQ(now.manual_peers, (std::vector<std::string>{closed, closed_too}));
    EXPECT_EQ(now.chat_style, ChatStyle::Irc);
    EXPECT_EQ(testing::read_bytes(dir_ / "config.json"), config_to_json(now));
    auto event = co_await next_event(*events_, is_kind<Event::Config>());
    CO_ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<Event::Config>(event->kind).config, now);

    // A new port needs a restart; the listener stays where it is.
    ConfigPatch port;
    // Picks a valid port that differs from the current one: 47821 gives 47822, and 65535 gives 1.
    // Without that case the sum 65536 would be cast to 0, which validation refuses.
    port.tcp_port = static_cast<std::uint16_t>(tcp == 65535 ? 1 : tcp + 1);
    auto moved = apply_settings_change(node_, port);
    CO_ASSERT_TRUE(moved.ok());
    EXPECT_TRUE(*moved);
    // The new port is in the settings only. What the node tells others has to remain the port it
    // really listens on until it is started again.
    EXPECT_EQ(local_info(*node_).port, node_->tcp_port);
    EXPECT_NE(node_->tcp_port, *port.tcp_port);
    co_await stop();
  });
}

TEST_F(OneNode, EmptyPatchStillSavesAndAnnounces) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    // Marks the file so that the save can be seen: the patch changes no setting, and a skipped
    // save would leave "{}" in place.
    testing::write_bytes(dir_ / "config.json", "{}");
    auto applied = apply_settings_change(node_, ConfigPatch{});
    CO_ASSERT_TRUE(applied.ok());
    EXPECT_FALSE(*applied);
    EXPECT_EQ(testing::read_bytes(dir_ / "config.json"), config_to_json(current_config(*node_)));
    EXPECT_TRUE(co_await next_event(*events_, is_kind<Event::Config>()));
    co_await stop();
  });
}

TEST_F(OneNode, WithoutPersistNothingIsWritten) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    NodeOptions options = test_options(dir_.path());
    options.persist = false;
    co_await start(rt, options);
    CO_ASSERT_TRUE(node_);
    const std::string file_before = testing::read_bytes(dir_ / "config.json");
    ConfigPatch patch;
    patch.display_name = "Elsewhere";
    CO_ASSERT_TRUE(apply_settings_change(node_, patch).ok());
    // The change still counts for the running node; persist only decides whether it reaches the
    // file.
    EXPECT_EQ(current_config(*node_).display_name, "Elsewhere");
    EXPECT_EQ(testing::read_bytes(dir_ / "config.json"), file_before);
    co_await stop();
  });
}

TEST_F(OneNode, FailedSaveIsALogAndTheChangeStays) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    // A folder where the file should be cannot be replaced.
    ::unlink((dir_ / "config.json").c_str());
    ::mkdir((dir_ / "config.json").c_str(), 0700);
    ConfigPatch patch;
    patch.auto_accept = false;
    auto applied = apply_settings_change(node_, patch);
    // The change is already in force when the save fails, so the caller gets a success and learns
    // of the failure from the log event alone.
    CO_ASSERT_TRUE(applied.ok());
    EXPECT_FALSE(current_config(*node_).auto_accept);
    auto log = co_await next_event(*events_, is_kind<Event::Log>());
    CO_ASSERT_TRUE(log.has_value());
    const std::string& message = std::get<Event::Log>(log->kind).message;
    EXPECT_TRUE(message.starts_with("Could not save settings: ")) << message;
    EXPECT_NE(message.find("(os error"), std::string::npos) << message;
    EXPECT_TRUE(co_await next_event(*events_, is_kind<Event::Config>()));
    co_await stop();
  });
}

// Settings and saved state behind links to a disk that is not mounted are
// told at start, and neither is written while the node runs on defaults:
// not by a change of the settings, not by a change of the saved state, not
// at stop, even once the disk is back. Each save that is not made is a log.
TEST_F(OneNode, SettingsBehindALinkToNothingAreNeverWrittenOver) {
  // Stands for the disk that is not mounted. Its files do not exist yet, so the links made below
  // lead nowhere when the node starts. It is declared outside the coroutine because its files are
  // read until the end of it.
  testing::TempDir disk;
  for (const char* name : {"config.json", "state.json"}) {
    ::unlink((dir_ / name).c_str());
    // The plain ASSERT macros leave by a return statement, which is fine here but not allowed in a
    // coroutine; the body below therefore uses the CO_ASSERT ones.
    ASSERT_EQ(::symlink((disk / name).c_str(), (dir_ / name).c_str()), 0);
  }
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    NodeOptions options = test_options(dir_.path());
    options.listen = false;
    co_await start(rt, options);
    CO_ASSERT_TRUE(node_);
    CO_ASSERT_EQ(node_->data_folder_notices().size(), 2u);
    EXPECT_TRUE(node_->data_folder_notices()[0].starts_with(
        dir_ / "config.json" + " could not be read (it is a symbolic link to "))
        << node_->data_folder_notices()[0];

    // From here on the links lead to real files with contents of their own, so a save that
    // followed them would succeed and wipe these texts out.
    const std::string config_there = R"({"display_name": "On the disk"})";
    const std::string state_there = R"({"last_read": {"everyone": 5}})";
    testing::write_bytes(disk / "config.json", config_there);
    testing::write_bytes(disk / "state.json", state_there);

    // Makes a filter for the log of one refused save, such as "Could not save state: ", then the
    // path of state.json, then " was not read at start". The inner lambda owns its text, as it is
    // called after this one has returned.
    const auto not_saved = [&](std::string what, const char* name) {
      return is_kind<Event::Log>([what = std::move(what) + dir_ / name](const Event::Log& log) {
        return log.message.starts_with(what + " was not read at start");
      });
    };
    ConfigPatch patch;
    patch.auto_accept = false;
    CO_ASSERT_TRUE(apply_settings_change(node_, patch).ok());
    EXPECT_FALSE(current_config(*node_).auto_accept);
    EXPECT_TRUE(
        co_await next_event(*events_, not_saved("Could not save settings: ", "config.json")));
    mark_read(node_, "everyone");
    EXPECT_TRUE(co_await next_event(*events_, not_saved("Could not save state: ", "state.json")));
    co_await stop();
    // The log of the change above was taken before the stop, so this is a second one, from the
    // save tried at stop.
    EXPECT_TRUE(co_await next_event(*events_, not_saved("Could not save state: ", "state.json")));

    EXPECT_EQ(testing::read_bytes(disk / "config.json"), config_there);
    EXPECT_EQ(testing::read_bytes(disk / "state.json"), state_there);
    // lstat looks at the link itself. A save that replaced the link by a regular file would leave
    // the disk's files as they were, so comparing their contents alone would miss it.
    for (const char* name : {"config.json", "state.json"}) {
      struct stat st {};
      EXPECT_EQ(::lstat((dir_ / name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
  });
}

TEST_F(OneNode, NamesGoToEverySessionAsInfoFrames) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    auto one = fake_session(*node_, test_device_id(1));
    auto two = fake_session(*node_, test_device_id(2));
    const Config config = current_config(*node_);

    // Other keys send nothing; a name, even the current one, goes out.
    ConfigPatch sounds;
    sounds.play_sounds = false;
    CO_ASSERT_TRUE(apply_settings_change(node_, sounds).ok());
    ConfigPatch same_name;
    same_name.display_name = config.display_name;
    CO_ASSERT_TRUE(apply_settings_change(node_, same_name).ok());
    ConfigPatch tech;
    tech.technical_name = "renamed";
    CO_ASSERT_TRUE(apply_settings_change(node_, tech).ok());

    for (auto* frames : {&one, &two}) {
      auto first = co_await next_frame(*frames);
      CO_ASSERT_TRUE(first.has_value());
      EXPECT_EQ(*first, Frame(frame::Info{config.display_name, config.technical_name}));
      // Three patches, two frames. Had the one for the sounds sent a frame, it would have looked
      // just like the first, and this second one would still carry the old technical name.
      auto second = co_await next_frame(*frames);
      CO_ASSERT_TRUE(second.has_value());
      EXPECT_EQ(*second, Frame(frame::Info{config.display_name, "renamed"}));
    }
    EXPECT_EQ(local_info(*node_).tech, "renamed");
    co_await stop();
  });
}

TEST_F(OneNode, AddManualPeerTrimsAndKeepsEntriesOnce) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string closed = "127.0.0.1:" + std::to_string(free_port());
    const std::string closed_too = "127.0.0.2:" + std::to_string(free_port());
    CO_ASSERT_TRUE(add_manual_peer(node_, " " + closed + " ").ok());
    CO_ASSERT_TRUE(add_manual_peer(node_, closed).ok());
    CO_ASSERT_TRUE(add_manual_peer(node_, closed_too).ok());
    EXPECT_EQ(current_config(*node_).manual_peers, (std::vector<std::string>{closed, closed_too}));
    // Even an entry already there announces the settings again.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await next_event(*events_, is_kind<Event::Config>())) << i;
    }

    // The entry is trimmed before it is checked, so the sentence quotes an empty text and not the
    // three blanks.
    auto blank = add_manual_peer(node_, "   ");
    CO_ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), ErrorList{bad_address("")});

    // An invalid entry put into config.json by hand refuses every later add.
    node_->state.with([](Settings& s) { s.config.manual_peers.push_back("host:0"); });
    auto refused = add_manual_peer(node_, "127.0.0.3:1");
    CO_ASSERT_FALSE(refused.ok());
    // The address being added is valid. The refusal names the old entry, because the whole
    // resulting list is validated and not just the new part of it.
    EXPECT_EQ(refused.error(), ErrorList{bad_address("host:0")});
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
