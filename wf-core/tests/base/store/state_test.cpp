/*
 * Pins down the JSON form of the saved state and what saving leaves on disk. Writing and reading
 * are compared with exact text and exact error messages, and also run against each other in round
 * trips. One helper builds a device record in memory as the start for the writing tests, the other
 * builds the JSON text of a device for the reading tests. The saving tests each work in a
 * temporary folder of their own, so no test depends on another having run.
 */
#include "store/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/read_case.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::TempDir;

// Leaves kind, alias, pinned, blocked and files at their defaults, so a test sets just what it
// wants to see in the text. The quotes in the name exercise escaping, and the negative last_seen
// shows that the time is signed.
SeenPeer desk() {
  SeenPeer p;
  p.name = "Desk \"1\"";
  p.tech = "desk";
  p.os = "macOS";
  p.ver = "2.0.1";
  p.host = "192.168.1.20";
  p.port = 47821;
  p.last_seen = -5;
  return p;
}

TEST(State, FileTextByteForByte) {
  struct Case {
    State state;
    std::string text;
  };
  // Between them, this record and the next set all four keys that are left out at their default:
  // alias, pinned, blocked and files. The kind is different: it is written even when it is the
  // default "computer".
  SeenPeer chosen = desk();
  chosen.alias = "Kitchen";
  chosen.pinned = true;
  chosen.files = FilePolicy::AlwaysAsk;
  SeenPeer phone = desk();
  phone.kind = DeviceKind::Phone;
  phone.blocked = true;
  phone.files = FilePolicy::AlwaysAccept;
  const Case cases[] = {
      {State{}, "{\n  \"last_read\": {},\n  \"peers_seen\": {}\n}"},
      {State{{{"everyone", -1700000000000}}, {}},
       "{\n  \"last_read\": {\n    \"everyone\": -1700000000000\n  },\n  \"peers_seen\": {}\n}"},
      {State{{}, {{"id1", desk()}}}, R"({
  "last_read": {},
  "peers_seen": {
    "id1": {
      "name": "Desk \"1\"",
      "tech": "desk",
      "os": "macOS",
      "kind": "computer",
      "ver": "2.0.1",
      "host": "192.168.1.20",
      "port": 47821,
      "last_seen": -5
    }
  }
})"},
      {State{{}, {{"id1", chosen}}}, R"({
  "last_read": {},
  "peers_seen": {
    "id1": {
      "name": "Desk \"1\"",
      "tech": "desk",
      "os": "macOS",
      "kind": "computer",
      "ver": "2.0.1",
      "host": "192.168.1.20",
      "port": 47821,
      "last_seen": -5,
      "alias": "Kitchen",
      "pinned": true,
      "files": "always_ask"
    }
  }
})"},
      {State{{}, {{"id2", phone}}}, R"({
  "last_read": {},
  "peers_seen": {
    "id2": {
      "name": "Desk \"1\"",
      "tech": "desk",
      "os": "macOS",
      "kind": "phone",
      "ver": "2.0.1",
      "host": "192.168.1.20",
      "port": 47821,
      "last_seen": -5,
      "blocked": true,
      "files": "always_accept"
    }
  }
})"},
  };
  // Reading the text back proves that leaving out default values loses nothing: the missing keys
  // must come back as the same defaults for the records to be equal.
  for (const auto& c : cases) {
    EXPECT_EQ(state_to_json(c.state), c.text);
    auto back = state_from_text(c.text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.state);
  }
}

TEST(State, ManyEntriesReadBack) {
  State s;
  for (int i = 0; i < 50; ++i) {
    SeenPeer p = desk();
    p.last_seen = i;
    // Alternates so that devices with and without the optional key stand side by side, and a value
    // carried over from one entry to the next would show.
    p.pinned = i % 2 == 0;
    const std::string n = std::to_string(i);
    s.peers_seen[std::string("id").append(n)] = p;
    s.last_read[std::string("c").append(n)] = -i;
  }
  auto back = state_from_text(state_to_json(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

// A saved device in object form, given its members after the required ones.
std::string device(const std::string& more) {
  // The text given must start with a comma, as it follows directly after last_seen. A key already
  // present here becomes a duplicate: adding a port of 70000 fails as a repeated field before its
  // range matters, so the range case below spells out its whole device.
  return R"({"peers_seen": {"d": {"name": "n", "tech": "t", "os": "o", "ver": "v",
      "host": "h", "port": 1, "last_seen": 2)" +
         more + "}}}";
}

// A repeated key inside the last_read map is accepted and the last value wins (1, then -2, gives
// -2), while a repeated field of a record is an error. Records may also be arrays in field order.
// A device array needs its first 8 elements and may have up to 12, so 7 and 13 both fail. The kind
// is the fourth element, so an array cannot skip it as an object can. 9223372036854775808 is one
// more than the largest i64.
TEST(State, Reading) {
  struct Case {
    std::string text;
    std::string error;  // empty: read, then `check` holds
    // Cases that expect an error leave this out.
    std::function<bool(const State&)> check = nullptr;
  };
  auto dev = [](const State& s) { return s.peers_seen.at("d"); };
  const Case cases[] = {
      {"{}", "", [](const State& s) { return s == State{}; }},
      {"[]", "", [](const State& s) { return s == State{}; }},
      {R"([{"a": 1}])", "", [](const State& s) { return s.last_read.at("a") == 1; }},
      {"[{}, {}, {}]", "invalid length 3, expected 2 elements in sequence"},
      {R"({"other": null, "last_read": {"a": 1, "a": -2}})", "",
       [](const State& s) { return s.last_read.size() == 1 && s.last_read.at("a") == -2; }},
      {R"({"last_read": {"a": 1.5}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"last_read": {"a": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"last_read": null})", "invalid type: null, expected a map"},
      {R"({"last_read": {}, "last_read": {}})", "duplicate field `last_read`"},
      {"null", "invalid type: null, expected struct State"},
      {device(""), "",
       [&](const State& s) {
         const SeenPeer p = dev(s);
         // The object gave none of these keys except last_seen, so the rest must be the defaults.
         return p.kind == DeviceKind::Computer && p.files == FilePolicy::FollowSettings &&
                p.alias.empty() && !p.pinned && !p.blocked && p.last_seen == 2;
       }},
      {device(R"(, "kind": "phone", "files": {"always_ask": null}, "newer": [1])"), "",
       [&](const State& s) {
         // A choice may be written as a map from its name to null. An empty map in place of the
         // null is refused, as the next case shows.
         return dev(s).kind == DeviceKind::Phone && dev(s).files == FilePolicy::AlwaysAsk;
       }},
      {device(R"(, "kind": {"phone": {}})"), "invalid type: map, expected unit"},
      {device(R"(, "files": null)"), "invalid type: null, expected string or map"},
      {device(R"(, "port": 70000)"), "duplicate field `port`"},
      {R"({"peers_seen": {"d": {"name": "n", "tech": "t", "os": "o", "ver": "v",
          "host": "h", "port": 70000, "last_seen": 2}}})",
       "invalid value: integer `70000`, expected u16"},
      {device(R"(, "pinned": "yes")"), "invalid type: string \"yes\", expected a boolean"},
      {device(R"(, "alias": null)"), "invalid type: null, expected a string"},
      {R"({"peers_seen": {"d": {"name": "n", "tech": "t", "os": "o", "ver": "v",
          "host": "h", "port": 1}}})",
       "missing field `last_seen`"},
      {R"({"peers_seen": {"d": ["n", "t", "o", "phone", "v", "h", 1, 2]}})", "",
       [&](const State& s) { return dev(s).kind == DeviceKind::Phone && dev(s).port == 1; }},
      {R"({"peers_seen": {"d": ["n", "t", "o", "phone", "v", "h", 1]}})",
       "invalid length 7, expected struct SeenPeer with 12 elements"},
      {R"({"peers_seen": {"d": ["n", "t", "o", "phone", "v", "h", 1, 2, "A", true, true,
          "always_accept"]}})",
       "",
       [&](const State& s) {
         const SeenPeer p = dev(s);
         // Elements 9 to 12 fill alias, pinned, blocked and files, in the order in which they are
         // written as keys.
         return p.alias == "A" && p.pinned && p.blocked && p.files == FilePolicy::AlwaysAccept;
       }},
      {R"({"peers_seen": {"d": ["n", "t", "o", "phone", "v", "h", 1, 2, "A", true, true,
          "always_accept", 0]}})",
       "invalid length 13, expected 12 elements in sequence"},
      {R"({"peers_seen": {"d": 1}})", "invalid type: integer `1`, expected struct SeenPeer"},
  };
  for (const auto& c : cases) {
    testing::expect_read(state_from_text(c.text), c.text, c.error, c.check);
  }
}

// Unknown keys are dropped on reading, so the next save removes them from the file.
TEST(State, UnknownKeyIsNotWrittenBack) {
  auto read = state_from_text(device(R"(, "newer": {"x": 1})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(state_to_json(*read).find("newer"), std::string::npos);
}

TEST(State, SaveWritesPrivateFile) {
  TempDir dir;
  State s{{{"everyone", 7}}, {{"id1", desk()}}};
  ASSERT_TRUE(save_state(dir.path(), s).ok());
  EXPECT_EQ(testing::read_bytes(dir / "state.json"), state_to_json(s));
  EXPECT_EQ(testing::mode_of(dir / "state.json"), 0600u);
  // The temporary file carries the process id in its name and must be gone after a successful
  // save.
  EXPECT_FALSE(testing::exists(dir / ("state.tmp-" + std::to_string(::getpid()))));
}

TEST(State, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  const State before{{{"everyone", 1}}, {}};
  ASSERT_TRUE(save_state(dir.path(), before).ok());
  // A folder where the temporary file should go makes its creation fail.
  ASSERT_EQ(::mkdir((dir / ("state.tmp-" + std::to_string(::getpid()))).c_str(), 0700), 0);
  // Saves a state that differs from the first, so that a write reaching state.json would change
  // its bytes.
  Status st = save_state(dir.path(), State{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(testing::read_bytes(dir / "state.json"), state_to_json(before));
}

TEST(State, SaveKeepsDamagedFile) {
  TempDir dir;
  // Valid JSON, but a saved device lacks a required key: it loaded as empty.
  const std::string damaged = R"({"peers_seen": {"d": {"name": "n"}}})";
  testing::write_bytes(dir / "state.json", damaged);
  // Nothing is loaded first, so the save itself has to notice that the existing file does not read
  // as a state and keep its bytes before replacing it. Checking for valid JSON alone would miss
  // this one.
  ASSERT_TRUE(save_state(dir.path(), State{}).ok());
  EXPECT_EQ(testing::read_bytes(dir / "state.damaged.json"), damaged);
  EXPECT_EQ(testing::read_bytes(dir / "state.json"), state_to_json(State{}));
}

}  // namespace
}  // namespace wf
