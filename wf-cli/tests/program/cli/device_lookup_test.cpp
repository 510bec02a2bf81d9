#include "cli/device_lookup.h"

#include <gtest/gtest.h>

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
  struct Case {
    std::string word;
    std::string found_id;  // empty: the error below
    std::string error;
  };
  const Case cases[] = {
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
      {"Al", "", "\"Al\" matches 2: Alice, Alan"},
      {"zed", "", "no device called \"zed\" (try `wf peers`)"},
  };
  for (const Case& c : cases) {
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

TEST(ResolveDevice, AWholeNameWinsOverLongerNamesItBegins) {
  const std::vector<PeerInfo> list = {device(kAliceId, "Alice"), device(kAlId, "al")};
  Result<PeerInfo> found = resolve_device(list, "al");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, kAlId);
  EXPECT_EQ(resolve_device({}, "al").error().full_text(),
            "no device called \"al\" (try `wf peers`)");
}

TEST(PeerLabel, AddsTheDevicesOwnNameWhenItDiffers) {
  EXPECT_EQ(peer_label(device(kMumId, "Mum", "Anna's phone")), "Mum (Anna's phone)");
  EXPECT_EQ(peer_label(device(kAliceId, "Alice", "Alice")), "Alice");
  EXPECT_EQ(peer_label(device(kAliceId, "Alice", "")), "Alice");
}

}  // namespace
}  // namespace wf
