/*
 * Covers the settings record from its defaults to the file on disk: the names and download folder
 * derived from the machine, the exact JSON text, the forms that reading accepts, and saving.
 * Reading is tested by two ways in, from file text and from an already parsed value, which differ
 * in how strictly they take the value of a variant written as an object. Several tests rely on the
 * keys being written in the order of kConfigKeys.
 */
#include "store/config.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "store/read_case.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::TempDir;

TEST(Config, DefaultNamesFromHostName) {
  struct Case {
    std::string host;
    std::string display;
    std::string tech;
  };
  // The results fit removing every trailing ".local" first and then ".lan": "studio.lan.local"
  // gives "studio", but "studio.local.lan" keeps its inner ".local". Both suffixes and "localhost"
  // are matched by exact case. A name that is then blank or "localhost" becomes "Computer". The
  // technical name is lower case without accents, has underscores for spaces, dots and hyphens,
  // and is cut to 32 characters, while the display name keeps all 50.
  const Case cases[] = {
      {"Studio-Mac.local", "Studio-Mac", "studio_mac"},
      {"studio.local.local", "studio", "studio"},
      {"studio.lan.local", "studio", "studio"},
      {"studio.local.lan", "studio.local", "studio_local"},
      {"studio.LOCAL", "studio.LOCAL", "studio_local"},
      {"localhost", "Computer", "computer"},
      {"localhost.local", "Computer", "computer"},
      {"", "Computer", "computer"},
      {" \t.local", "Computer", "computer"},
      {"LOCALHOST", "LOCALHOST", "localhost"},
      {"  Café Büro 2 ", "Café Büro 2", "cafe_buro_2"},
      {"ÉCOLE", "ÉCOLE", "ecole"},
      {"box\xff", "box\xEF\xBF\xBD", "box"},
      {std::string(50, 'A'), std::string(50, 'A'), std::string(32, 'a')},
  };
  for (const auto& c : cases) {
    Config config = default_config_for(c.host, "/home/ann");
    EXPECT_EQ(config.display_name, c.display) << c.host;
    EXPECT_EQ(config.technical_name, c.tech) << c.host;
  }
}

TEST(Config, DefaultDownloadFolder) {
  struct Case {
    std::optional<std::string> home;
    std::string download_dir;
  };
  // A trailing slash is not doubled, and without a home folder the path is relative. A byte that
  // is not valid UTF-8 becomes the replacement character, so the path can be stored as JSON text.
  const Case cases[] = {
      {"/home/ann", "/home/ann/Downloads/Wobblefern"},
      {"/home/ann/", "/home/ann/Downloads/Wobblefern"},
      {std::nullopt, "Downloads/Wobblefern"},
      {"/home/\xff", "/home/\xEF\xBF\xBD/Downloads/Wobblefern"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_config_for("h", c.home).download_dir, c.download_dir);
  }
}

TEST(Config, FileTextByteForByte) {
  const Config defaults = default_config_for("Studio-Mac.local", "/home/ann");
  // Key order, the indent of two spaces and the absence of a final line end are all part of the
  // comparison. Empty lists stay on one line, while filled ones, further down, take a line for
  // each element.
  EXPECT_EQ(config_to_json(defaults), R"({
  "display_name": "Studio-Mac",
  "technical_name": "studio_mac",
  "download_dir": "/home/ann/Downloads/Wobblefern",
  "auto_accept": true,
  "play_sounds": true,
  "show_notifications": true,
  "start_at_login": true,
  "tcp_port": 47821,
  "udp_port": 47820,
  "manual_peers": [],
  "beacon_targets": [],
  "photo_format": "automatic",
  "check_for_updates": true,
  "chat_style": "slack"
})");

  // Starting from the defaults, this changes one field of nearly every type, with quotes, a tab
  // and a control character in the name to test escaping. Port 0 is kept as a number and not
  // replaced by the default.
  Config c = defaults;
  c.display_name = "Ann's \"desk\"\t/ é\x01";
  c.auto_accept = false;
  c.tcp_port = 0;
  c.manual_peers = {"10.0.0.2", "box:47000"};
  c.beacon_targets = {"10.0.0.255"};
  c.photo_format = PhotoFormat::Original;
  c.chat_style = ChatStyle::Irc;
  EXPECT_EQ(config_to_json(c), R"({
  "display_name": "Ann's \"desk\"\t/ é\u0001",
  "technical_name": "studio_mac",
  "download_dir": "/home/ann/Downloads/Wobblefern",
  "auto_accept": false,
  "play_sounds": true,
  "show_notifications": true,
  "start_at_login": true,
  "tcp_port": 0,
  "udp_port": 47820,
  "manual_peers": [
    "10.0.0.2",
    "box:47000"
  ],
  "beacon_targets": [
    "10.0.0.255"
  ],
  "photo_format": "original",
  "check_for_updates": true,
  "chat_style": "irc"
})");
  auto back = config_from_text(config_to_json(c));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
}

// A full record in which every field differs from its default.
const char* const kFullRecord = R"({
  "display_name": "Den", "technical_name": "den", "download_dir": "/d",
  "auto_accept": false, "play_sounds": false, "show_notifications": false,
  "start_at_login": false, "tcp_port": 1, "udp_port": 2, "manual_peers": ["m"],
  "beacon_targets": ["b"], "photo_format": "compatible", "check_for_updates": false,
  "chat_style": "irc"})";

TEST(Config, EveryMissingKeyTakesItsDefault) {
  const Config defaults = default_config();
  const json::Value full = json::parse(kFullRecord).value();
  const Config full_config = config_from_json(full).value();
  // The index serves both as a position in kConfigKeys and as a position among the members of the
  // written record, so the two orders must agree or the wrong field is patched below.
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    json::Value partial = full;
    auto& members = partial.as_object();
    // Works on a copy, so each round leaves out exactly one key of the full record.
    std::erase_if(members, [&](const json::Member& m) { return m.first == kConfigKeys[i]; });
    auto read = config_from_json(partial);
    ASSERT_TRUE(read.ok()) << kConfigKeys[i];
    // The record equals the full one except for the field left out, which
    // is the default's.
    json::Value expected = json::parse(config_to_json(full_config)).value();
    json::Value from_defaults = json::parse(config_to_json(defaults)).value();
    // Since the full record differs from the defaults in every field, a reader that took the wrong
    // default, or reset a neighbouring field, would not match.
    expected.as_object()[i].second = from_defaults.as_object()[i].second;
    EXPECT_EQ(json::parse(config_to_json(*read)).value(), expected) << kConfigKeys[i];
  }
}

// Only a missing key takes the default; a null is refused for every key. The message is searched
// rather than compared whole, because its end names the expected type, which varies with the
// field.
TEST(Config, NullNeverStandsForADefault) {
  for (std::string_view key : kConfigKeys) {
    const std::string text = "{\"" + std::string(key) + "\": null}";
    auto read = config_from_text(text);
    ASSERT_FALSE(read.ok()) << key;
    EXPECT_NE(read.error().message().find("invalid type: null"), std::string::npos)
        << read.error().message();
  }
}

TEST(Config, ReadingForms) {
  const Config d = default_config();
  struct Case {
    std::string text;
    std::string error;  // empty: read, then `check` holds
    std::function<bool(const Config&)> check = nullptr;
  };
  // A short array is allowed here, the elements left off taking their defaults: ["Den"] sets only
  // the display name and [] sets nothing. More than 14 elements are refused. Ports are bounded to
  // 16 unsigned bits, so 65536 and -1 fail, and 80.0 fails although it is a whole number. Unknown
  // keys are ignored, but a known key given twice is an error even with equal values.
  const Case cases[] = {
      {"{}", "", [&](const Config& c) { return c == d; }},
      {" \r\n\t[] \n", "", [&](const Config& c) { return c == d; }},
      {R"(["Den"])", "",
       [&](const Config& c) {
         // Comparing whole records shows that no other field has moved from its default.
         Config e = d;
         e.display_name = "Den";
         return c == e;
       }},
      {R"({"tcp_port": 0})", "", [](const Config& c) { return c.tcp_port == 0; }},
      {R"({"display_name": "", "unknown": {"deep": [null, {"x": 1}]}})", "",
       [](const Config& c) { return c.display_name.empty(); }},
      {R"({"chat_style": {"irc": null}})", "",
       [](const Config& c) { return c.chat_style == ChatStyle::Irc; }},
      {R"({"photo_format": "original"})", "",
       [](const Config& c) { return c.photo_format == PhotoFormat::Original; }},
      {R"({"tcp_port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"tcp_port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"tcp_port": 80.0})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"auto_accept": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"manual_peers": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"photo_format": "Original"})",
       "unknown variant `Original`, expected one of `automatic`, `compatible`, `original`"},
      {R"({"chat_style": "IRC"})", "unknown variant `IRC`, expected `slack` or `irc`"},
      {R"({"chat_style": {"irc": {}}})", "invalid type: map, expected unit"},
      {R"({"chat_style": {}})", "invalid value: map, expected map with a single key"},
      {R"({"display_name": "a", "display_name": "a"})", "duplicate field `display_name`"},
      {R"(["a","b","c",true,true,true,true,1,2,[],[],"automatic",true,"slack",0])",
       "invalid length 15, expected 14 elements in sequence"},
      {"5", "invalid type: integer `5`, expected struct Config"},
      {"null", "invalid type: null, expected struct Config"},
  };
  for (const auto& c : cases) {
    testing::expect_read(config_from_text(c.text), c.text, c.error, c.check);
  }
}

TEST(Config, FileTextMustBeOneValue) {
  // Refused in turn are empty text, blank text, a byte order mark, trailing text, a second value,
  // and a string with invalid UTF-8, even under an unknown key.
  for (const std::string text : {"", "  ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(config_from_text(text).ok()) << text;
  }
}

TEST(Config, ParsedMessagesAlsoTakeEmptyObjectUnits) {
  const json::Value v =
      json::parse(R"({"chat_style": {"irc": {}}, "photo_format": {"original": null}})").value();
  // Without a second argument config_from_json takes either {} or null as the value of a variant.
  // NullOnly narrows that to null, the rule that config_from_text also follows in the forms above,
  // where {"irc": {}} is an error.
  auto read = config_from_json(v);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->chat_style, ChatStyle::Irc);
  EXPECT_EQ(read->photo_format, PhotoFormat::Original);
  EXPECT_FALSE(config_from_json(v, json::UnitValue::NullOnly).ok());
}

TEST(Config, SaveIsPrivateAndLeavesNoTemporaryFile) {
  TempDir dir;
  Config c = default_config();
  c.display_name = "One";
  ASSERT_TRUE(save_config(dir.path(), c).ok());
  c.display_name = "Two";
  // The second save has to replace an existing file, and its mode and content are what is checked
  // afterwards.
  ASSERT_TRUE(save_config(dir.path(), c).ok());
  EXPECT_EQ(testing::read_bytes(dir / "config.json"), config_to_json(c));
  EXPECT_EQ(testing::mode_of(dir / "config.json"), 0600u);
  // The temporary name holds the process id, so the test builds it from its own. A leftover would
  // mean that the file was copied or abandoned rather than moved into place.
  EXPECT_FALSE(testing::exists(dir / ("config.tmp-" + std::to_string(::getpid()))));
  EXPECT_FALSE(testing::exists(dir / "config.damaged.json"));
}

TEST(Config, SaveIntoMissingFolderFails) {
  TempDir dir;
  // Saving does not create the folder; the system's own error text reaches the caller.
  Status st = save_config(dir / "missing", default_config());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace wf
