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

// Each id that the ambiguity message `error` offers ("(id {})") picks, in
// `list`, the device whose id it is, printed or whole.
void expect_offered_ids_pick_their_devices(const std::vector<PeerInfo>& list,
                                           const std::string& error) {
  const std::string opening = " (id ";
  for (std::size_t at = error.find(opening); at != std::string::npos;
       at = error.find(opening, at + 1)) {
    const std::size_t from = at + opening.size();
    const std::string offered = error.substr(from, error.find(')', from) - from);
    Result<PeerInfo> picked = resolve_device(list, offered);
    ASSERT_TRUE(picked.ok()) << offered << ": " << picked.error().full_text();
    EXPECT_TRUE(picked->id == offered || format_fingerprint(picked->id) == offered) << offered;
  }
}

// resolve_device() of each case's word in `list`; the ids an ambiguity
// offers pick their devices.
void expect_resolved(const std::vector<PeerInfo>& list, const std::vector<WordCase>& cases) {
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.word);
    Result<PeerInfo> found = resolve_device(list, c.word);
    if (c.found_id.empty()) {
      EXPECT_EQ(found.ok() ? "found " + found->id : found.error().full_text(), c.error);
      expect_offered_ids_pick_their_devices(list, c.error);
    } else {
      EXPECT_EQ(found.ok() ? found->id : found.error().full_text(), c.found_id);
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
      {"Al", "", "\"Al\" matches 2: Alice (id alic-eaaa-aaaa), Alan (id alan-bbbb-bbbb)"},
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
// with its id as `wf peers` prints it, or with its whole id when another
// device prints the same, and that id picks it.
TEST(ResolveDevice, AnAmbiguousNameListsTheIdThatPicksEachDevice) {
  const std::string first = "k3m9xq2b7w4raaaaaaaaaaaaaa";
  const std::string second = "k3m9xq2b7w4rbbbbbbbbbbbbbb";
  const std::string third = "p7aplr4nsaaaaaaaaaaaaaaaaa";
  const std::vector<PeerInfo> list = {device(first, "fresh-laptop"), device(second, "Fresh-Laptop"),
                                      device(third, "fresh-laptop"),
                                      device(kMumId, "p7aplr4nsa-phone")};
  const std::vector<WordCase> cases = {
      {"fresh-laptop", "",
       "\"fresh-laptop\" matches 3: fresh-laptop (id k3m9xq2b7w4raaaaaaaaaaaaaa), Fresh-Laptop (id "
       "k3m9xq2b7w4rbbbbbbbbbbbbbb), fresh-laptop (id p7ap-lr4n-saaa)"},
      // The first 12 characters, which both share, pick neither.
      {"k3m9-xq2b-7w4r", "",
       "\"k3m9-xq2b-7w4r\" matches 2: fresh-laptop (id k3m9xq2b7w4raaaaaaaaaaaaaa), Fresh-Laptop "
       "(id "
       "k3m9xq2b7w4rbbbbbbbbbbbbbb)"},
  };
  expect_resolved(list, cases);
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
      {"rbhcxte5", desk, ""},
      {"rbhc-", "", "\"rbhc-\" matches 2: desk (id rbhc-xte5-eqwr), laptop (id rbhc-q7nm-zzzz)"},
      // Dashes elsewhere are no id: only names can hold them.
      {"rb-hc", kMumId, ""},
      {"rbhcx-te5", "", "no device called \"rbhcx-te5\" (try `wf peers`)"},
      {"rbhc--xte5", "", "no device called \"rbhc--xte5\" (try `wf peers`)"},
      {"rbh-", "", "no device called \"rbh-\" (try `wf peers`)"},
  };
  expect_resolved(list, cases);
}

// A device may name itself (display, own or technical name) as another
// device's id reads in `wf peers`: the id as printed, with its dashes, and
// the whole id still pick the device whose id they are, and never the one
// that took them as its name. Every other form of the id (without the
// dashes, typed further, shorter) is a name first: where it names a device
// and begins another's id, it names both.
TEST(ResolveDevice, ThePrintedOrWholeIdPicksItsDeviceBeforeAnyName) {
  const std::string desk = "rbhcxte5eqwraaaaaaaaaaaaaa";
  const std::string named_as_desk = "zzzzyyyyxxxxaaaaaaaaaaaaaa";
  const std::string tech_as_desk = "wwwwvvvvuuuuaaaaaaaaaaaaaa";
  const std::string whole_as_name = "sssstttteeeeaaaaaaaaaaaaaa";
  const std::vector<PeerInfo> list = {
      device(named_as_desk, "rbhc-xte5-eqwr", "RBHCXTE5EQWR", "impostor"),
      device(tech_as_desk, "laptop", "", "rbhcxte5eqwr"),
      device(whole_as_name, desk),
      device(desk, "desk", "", "desk_pc"),
  };
  ASSERT_EQ(format_fingerprint(desk), "rbhc-xte5-eqwr");
  const std::string both_names =
      "rbhc-xte5-eqwr (id zzzz-yyyy-xxxx), laptop (id wwww-vvvv-uuuu), desk (id rbhc-xte5-eqwr)";
  const std::vector<WordCase> cases = {
      {"rbhc-xte5-eqwr", desk, ""},  // as `wf peers` prints it
      {"RBHC-XTE5-EQWR", desk, ""},
      {desk, desk, ""},  // the whole id
      {"RBHCXTE5EQWRAAAAAAAAAAAAAA", desk, ""},
      {named_as_desk, named_as_desk, ""},  // the others by their own ids
      {format_fingerprint(tech_as_desk), tech_as_desk, ""},
      // Names still find their devices.
      {"desk", desk, ""},
      {"DESK_PC", desk, ""},
      {"impostor", named_as_desk, ""},
      {"laptop", tech_as_desk, ""},
      // Without the dashes, a name of two devices and the start of desk's
      // id.
      {"rbhcxte5eqwr", "", "\"rbhcxte5eqwr\" matches 3: " + both_names},
      {"RbhcXte5Eqwr", "", "\"RbhcXte5Eqwr\" matches 3: " + both_names},
      // Typed further, a prefix of desk's id, and of a name that begins so.
      {"rbhc-xte5-eqwr-aaaa", desk, ""},
      {"rbhcxte5eqwraaa", "",
       "\"rbhcxte5eqwraaa\" matches 2: rbhcxte5eqwraaaaaaaaaaaaaa (id ssss-tttt-eeee), desk (id "
       "rbhc-xte5-eqwr)"},
      // A shorter start of the id is a prefix, and so are the names that
      // begin with it.
      {"rbhc-xte5", "",
       "\"rbhc-xte5\" matches 2: rbhc-xte5-eqwr (id zzzz-yyyy-xxxx), desk (id rbhc-xte5-eqwr)"},
      {"rbhc-xte5-eqwq", "", "no device called \"rbhc-xte5-eqwq\" (try `wf peers`)"},
  };
  expect_resolved(list, cases);
}

// A word that is one device's name (display, own or technical) and the
// start of another device's id names both: neither a device that names
// itself as the start of the desk's id nor one that names itself as the id
// that a shared name's message offers takes what is sent by that word, and
// a device that claims an id beginning with a name does not take the name
// from the device so named. The name alone, with no such id beside it,
// still picks its device.
TEST(ResolveDevice, AWordThatNamesOneDeviceAndBeginsAnothersIdNamesBoth) {
  const std::string desk = "c2vtuoe4qqqqaaaaaaaaaaaaaa";
  const std::string at_8 = "zzzzaaaaaaaaaaaaaaaaaaaaaa";
  const std::string at_4 = "yyyyaaaaaaaaaaaaaaaaaaaaaa";
  const std::string dashed = "xxxxaaaaaaaaaaaaaaaaaaaaaa";
  const std::vector<PeerInfo> copies = {
      device(desk, "desk"),
      device(at_8, "c2vtuoe4"),
      device(at_4, "phone", "C2VT"),
      device(dashed, "tablet", "", "c2vt_uoe4"),
  };
  const std::vector<PeerInfo> dashed_name = {device(desk, "desk"), device(dashed, "c2vt-uoe4")};
  expect_resolved(
      copies,
      {
          {"c2vtuoe4", "",
           "\"c2vtuoe4\" matches 2: desk (id c2vt-uoe4-qqqq), c2vtuoe4 (id "
           "zzzz-aaaa-aaaa)"},
          {"c2vt", "", "\"c2vt\" matches 2: desk (id c2vt-uoe4-qqqq), phone (id yyyy-aaaa-aaaa)"},
          {"c2vt-uoe4-qqqq", desk, ""},
          {"desk", desk, ""},
          {"phone", at_4, ""},
          {"c2vt_uoe4", dashed, ""},  // begins no id
      });
  expect_resolved(dashed_name, {
                                   {"c2vt-uoe4", "",
                                    "\"c2vt-uoe4\" matches 2: desk (id c2vt-uoe4-qqqq), c2vt-uoe4 "
                                    "(id xxxx-aaaa-aaaa)"},
                               });

  // Two desks of one name; then devices named as the first desk's id in
  // the form it was offered before and in the form it is offered now.
  const std::string first = "ltx6itkaeeeeaaaaaaaaaaaaaa";
  const std::string second = "m4r7wq2zffffaaaaaaaaaaaaaa";
  std::vector<PeerInfo> desks = {device(first, "desk"), device(second, "desk")};
  const std::string shared =
      "\"desk\" matches 2: desk (id ltx6-itka-eeee), desk (id m4r7-wq2z-ffff)";
  expect_resolved(desks, {{"desk", "", shared}});
  desks.push_back(device(at_8, "ltx6itka"));
  desks.push_back(device(at_4, "ltx6-itka-eeee"));
  expect_resolved(desks, {
                             {"desk", "", shared},
                             {"ltx6-itka-eeee", first, ""},
                             {"ltx6itka", "",
                              "\"ltx6itka\" matches 2: desk (id ltx6-itka-eeee), ltx6itka (id "
                              "zzzz-aaaa-aaaa)"},
                         });

  // One beacon claims an id that begins with the desk's host name.
  const std::string office = "k3m9xq2b7w4raaaaaaaaaaaaaa";
  const std::string claimed = "officedesktopaaaaaaaaaaaaa";
  ASSERT_TRUE(is_device_id(claimed));
  const std::vector<PeerInfo> alone = {device(office, "Office", "", "officedesktop")};
  expect_resolved(alone, {{"officedesktop", office, ""}});
  const std::vector<PeerInfo> beside_claim = {device(claimed, "printer"), alone[0]};
  expect_resolved(beside_claim,
                  {
                      {"officedesktop", "",
                       "\"officedesktop\" matches 2: printer (id offi-cede-skto), Office (id "
                       "k3m9-xq2b-7w4r)"},
                      {"OfficeDesktop", "",
                       "\"OfficeDesktop\" matches 2: printer (id offi-cede-skto), Office (id "
                       "k3m9-xq2b-7w4r)"},
                      // So is every name that begins the claimed id.
                      {"office", "",
                       "\"office\" matches 2: printer (id offi-cede-skto), Office (id "
                       "k3m9-xq2b-7w4r)"},
                      {"k3m9-xq2b-7w4r", office, ""},
                      {claimed, claimed, ""},
                  });
}

TEST(PeerLabel, AddsTheDevicesOwnNameWhenItDiffers) {
  EXPECT_EQ(peer_label(device(kMumId, "Mum", "Anna's phone")), "Mum (Anna's phone)");
  EXPECT_EQ(peer_label(device(kAliceId, "Alice", "Alice")), "Alice");
  EXPECT_EQ(peer_label(device(kAliceId, "Alice", "")), "Alice");
}

}  // namespace
}  // namespace wf
