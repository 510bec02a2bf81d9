#include "cli/device_lookup.h"

#include <gtest/gtest.h>

#include "store/ids_and_text.h"

namespace wf {
namespace {

PeerInfo device(std::string id, std::string name, std::string device_name = "",
                std::string tech = "") {
  PeerInfo p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.device_name = std::move(device_name);
  p.tech = std::move(tech);
  return p;
}

struct WordCase {
  std::string word;
  std::string found_id;  // empty: the error below
  std::string error;
};

// resolve_device() of each case's word in `list`.
void expect_resolved(const std::vector<PeerInfo>& list, const std::vector<WordCase>& cases) {
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.word);
    Result<PeerInfo> found = resolve_device(list, c.word);
    if (c.found_id.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().full_text(), c.error);
    } else {
      ASSERT_TRUE(found.ok()) << found.error().full_text();
      EXPECT_EQ(found->id, c.found_id);
    }
  }
}

const std::string kAliceId = "aliceaaaaaaaaaaaaaaaaaaaaa";
const std::string kAlanId = "alanbbbbbbbbbbbbbbbbbbbbbb";
const std::string kAlId = "qqqqcccccccccccccccccccccc";
const std::string kMumId = "mumxdddddddddddddddddddddd";

TEST(ResolveDevice, ExactMatchesBeatPrefixesAndAmbiguityIsAnError) {
  const std::vector<PeerInfo> list = {
      device(kAliceId, "Alice", "Alice", "alice_mac"),
      device(kAlanId, "Alan", "", "alan"),
      device(kMumId, "Mum", "Anna's phone", "annas_phone"),
      device(kAlId, "\xC3\x89lodie", "", "elodie"),
  };
  const std::vector<WordCase> cases = {
      {"alice", kAliceId, ""},       // name, any case
      {"ALICE_MAC", kAliceId, ""},   // technical name, any case
      {"anna's PHONE", kMumId, ""},  // the device's own name
      {"\xC3\xA9lodie", kAlId, ""},  // full Unicode lower case
      {kAlanId, kAlanId, ""},        // the id as typed
      {"ALANBBBB", kAlanId, ""},     // an id in capitals is only a prefix
      {"alan", kAlanId, ""},         // exact name beats the id prefix "alan..."
      {"Ann", kMumId, ""},           // device name prefix
      {"qqqq", kAlId, ""},           // an id prefix of 4 bytes
      {"qqq", "", "no device called \"qqq\" (try `wf peers`)"},        // 3 bytes never match an id
      {"alice_", "", "no device called \"alice_\" (try `wf peers`)"},  // tech: exact only
      {"Al", "", "\"Al\" matches 2: Alice (id aliceaaa), Alan (id alanbbbb)"},
      {"zed", "", "no device called \"zed\" (try `wf peers`)"},
  };
  expect_resolved(list, cases);
}

TEST(ResolveDevice, AWholeNameWinsOverLongerNamesItBegins) {
  const std::vector<PeerInfo> list = {device(kAliceId, "Alice"), device(kAlId, "al")};
  Result<PeerInfo> found = resolve_device(list, "al");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, kAlId);
  EXPECT_EQ(resolve_device({}, "al").error().full_text(),
            "no device called \"al\" (try `wf peers`)");
}

// Two devices of the same name are told apart by their ids: each is listed
// with the shortest beginning of its id (8 characters or more) that picks
// it alone, also when a shorter one would begin another device's id or
// name, and that beginning finds it.
TEST(ResolveDevice, AnAmbiguousNameListsAnIdPrefixThatPicksEachDevice) {
  const std::string first = "k3m9xq2b7w4raaaaaaaaaaaaaa";
  const std::string second = "k3m9xq2b7w4rbbbbbbbbbbbbbb";
  const std::string third = "p7aplr4nsaaaaaaaaaaaaaaaaa";
  const std::vector<PeerInfo> list = {device(first, "fresh-laptop"), device(second, "Fresh-Laptop"),
                                      device(third, "fresh-laptop"),
                                      device(kMumId, "p7aplr4nsa-phone")};
  Result<PeerInfo> found = resolve_device(list, "fresh-laptop");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().full_text(),
            "\"fresh-laptop\" matches 3: fresh-laptop (id k3m9xq2b7w4ra), Fresh-Laptop (id "
            "k3m9xq2b7w4rb), fresh-laptop (id p7aplr4nsaa)");
  for (const auto& [prefix, id] : {std::pair<std::string, std::string>{"k3m9xq2b7w4ra", first},
                                   {"k3m9xq2b7w4rb", second},
                                   {"p7aplr4nsaa", third}}) {
    Result<PeerInfo> picked = resolve_device(list, prefix);
    ASSERT_TRUE(picked.ok()) << prefix << ": " << picked.error().full_text();
    EXPECT_EQ(picked->id, id);
  }
}

// `wf peers` shows ids in groups of four joined by dashes; that text, or
// any start of it that picks one device, finds the device.
TEST(ResolveDevice, AnIdAsPeersShowsItOrAnyStartOfItPicksTheDevice) {
  const std::string desk = "rbhcxte5eqwraaaaaaaaaaaaaa";
  const std::string laptop = "rbhcq7nmzzzzbbbbbbbbbbbbbb";
  const std::vector<PeerInfo> list = {device(desk, "desk"), device(laptop, "laptop"),
                                      device(kMumId, "rb-hc phone")};
  ASSERT_EQ(format_fingerprint(desk), "rbhc-xte5-eqwr");
  const std::vector<WordCase> cases = {
      {"rbhc-xte5-eqwr", desk, ""},
      {"rbhc-xte5", desk, ""},
      {"rbhc-x", desk, ""},
      {"RBHC-XTE5-EQWR", desk, ""},
      {"rbhc-q7nm-zzzz", laptop, ""},
      {"rbhcxte5", desk, ""},  // as an ambiguity lists it
      {"rbhc-", "", "\"rbhc-\" matches 2: desk (id rbhcxte5), laptop (id rbhcq7nm)"},
      // Dashes elsewhere are no id: only names can hold them.
      {"rb-hc", kMumId, ""},
      {"rbhcx-te5", "", "no device called \"rbhcx-te5\" (try `wf peers`)"},
      {"rbhc--xte5", "", "no device called \"rbhc--xte5\" (try `wf peers`)"},
      {"rbh-", "", "no device called \"rbh-\" (try `wf peers`)"},
  };
  expect_resolved(list, cases);
}

// A device may name itself (display or technical name) as another
// device's id reads in `wf peers`: the id as printed, with its dashes or
// without, or typed further, still picks the device whose id it is, and
// never the one that took it as its name. Shorter starts of the id are
// prefixes like any other, and names still find their devices.
TEST(ResolveDevice, TheIdAsPrintedPicksItsDeviceBeforeAnyName) {
  const std::string desk = "rbhcxte5eqwraaaaaaaaaaaaaa";
  const std::string named_as_desk = "zzzzyyyyxxxxaaaaaaaaaaaaaa";
  const std::string tech_as_desk = "wwwwvvvvuuuuaaaaaaaaaaaaaa";
  const std::vector<PeerInfo> list = {
      device(named_as_desk, "rbhc-xte5-eqwr", "RBHCXTE5EQWR", "impostor"),
      device(tech_as_desk, "laptop", "", "rbhcxte5eqwr"),
      device(desk, "desk", "", "desk_pc"),
  };
  ASSERT_EQ(format_fingerprint(desk), "rbhc-xte5-eqwr");
  const std::vector<WordCase> cases = {
      {"rbhc-xte5-eqwr", desk, ""},  // as `wf peers` prints it
      {"rbhcxte5eqwr", desk, ""},    // without the dashes
      {"RBHC-XTE5-EQWR", desk, ""},
      {"RbhcXte5Eqwr", desk, ""},
      {"rbhc-xte5-eqwr-aaaa", desk, ""},  // typed further
      {"rbhcxte5eqwraaa", desk, ""},
      {desk, desk, ""},  // the whole id
      {"RBHCXTE5EQWRAAAAAAAAAAAAAA", desk, ""},
      {named_as_desk, named_as_desk, ""},  // the others by their own ids
      {format_fingerprint(tech_as_desk), tech_as_desk, ""},
      // Names still find their devices.
      {"desk", desk, ""},
      {"DESK_PC", desk, ""},
      {"impostor", named_as_desk, ""},
      {"laptop", tech_as_desk, ""},
      // A shorter start of the id is a prefix, and so are the names that
      // begin with it; the list shows the id that picks each.
      {"rbhc-xte5", "",
       "\"rbhc-xte5\" matches 2: rbhc-xte5-eqwr (id zzzzyyyy), desk (id rbhcxte5eqwr)"},
      {"rbhcxte5eqw", "",
       "\"rbhcxte5eqw\" matches 2: rbhc-xte5-eqwr (id zzzzyyyy), desk (id rbhcxte5eqwr)"},
      {"rbhc-xte5-eqwq", "", "no device called \"rbhc-xte5-eqwq\" (try `wf peers`)"},
  };
  expect_resolved(list, cases);
}

TEST(PeerLabel, AddsTheDevicesOwnNameWhenItDiffers) {
  EXPECT_EQ(peer_label(device(kMumId, "Mum", "Anna's phone")), "Mum (Anna's phone)");
  EXPECT_EQ(peer_label(device(kAliceId, "Alice", "Alice")), "Alice");
  EXPECT_EQ(peer_label(device(kAliceId, "Alice", "")), "Alice");
}

}  // namespace
}  // namespace wf
