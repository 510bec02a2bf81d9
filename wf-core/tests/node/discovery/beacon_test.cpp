/*
 * Checks the beacon text format from both sides and the rule for which beacons count. One sample
 * device exists in three matching forms, as LocalInfo, as Beacon and as JSON text, so writing and
 * parsing are tested against the same data. Parsing judges only the form of a datagram;
 * accept_beacon then judges version and id, which is why a version 3 beacon parses here and is
 * refused there.
 */
#include "discovery/beacon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wf {
namespace {

const std::string kId = "abcdefghijklmnopqrstuvwxya";  // the form of a device id

LocalInfo ann() {
  return LocalInfo{kId, "Ann's Mac", "anns_mac", "macos", "2.0.0", 47821, DeviceKind::Computer};
}

// What parsing kAnnText must give. The fields match ann() and the leading 2 is the protocol
// version; change the three together.
Beacon ann_beacon(bool hi = false, bool bye = false) {
  return Beacon{2,     kId,     "Ann's Mac", "anns_mac", "macos", DeviceKind::Computer,
                47821, "2.0.0", hi,          bye};
}

// Left without its closing brace so that a case can append flags, or just "}", to complete the
// object.
const std::string kAnnText =
    R"({"wf":2,"id":"abcdefghijklmnopqrstuvwxya","name":"Ann's Mac","tech":"anns_mac","os":"macos","dev":"computer","port":47821,"ver":"2.0.0")";

TEST(WriteBeacon, WritesTheKeysInOrderAndTheFlagsOnlyWhenSet) {
  struct Case {
    bool hi, bye;
    std::string expected;
  };
  // A flag that is false is left out rather than written as false, and "hi" comes before "bye"
  // when both are set.
  const std::vector<Case> cases = {
      {false, false, kAnnText + "}"},
      {true, false, kAnnText + R"(,"hi":true})"},
      {false, true, kAnnText + R"(,"bye":true})"},
      {true, true, kAnnText + R"(,"hi":true,"bye":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_beacon(ann(), c.hi, c.bye), c.expected);
}

TEST(WriteBeacon, EscapesTextsAsLittleAsJsonAllows) {
  LocalInfo info = ann();
  info.name = "a\"b\\c\nd/é\x01";
  info.dev = DeviceKind::Phone;
  // Port 0 must still be written, not left out as an empty value.
  info.port = 0;
  const std::string text = write_beacon(info, false, false);
  EXPECT_NE(text.find(R"("name":"a\"b\\c\nd/é\u0001")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("dev":"phone","port":0,)"), std::string::npos) << text;
  auto back = parse_beacon(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(beacon_info(*back), info);
}

TEST(ParseBeacon, ReadsEveryForm) {
  struct Case {
    std::string what, text;
    Beacon expected;
  };
  // Keys may come in any order and unknown ones are skipped, nested values included. The array
  // form goes by position: eight values leave both flags false, the ninth is "hi" and the tenth
  // "bye".
  const std::vector<Case> cases = {
      {"as written", kAnnText + "}", ann_beacon()},
      {"with both flags", kAnnText + R"(,"hi":true,"bye":true})", ann_beacon(true, true)},
      {"hi false", kAnnText + R"(,"hi":false})", ann_beacon()},
      {"reverse order, unknown nested key",
       R"({"bye":false,"x":{"a":[1,{"b":null}]},"ver":"2.0.0","port":47821,"dev":"computer","os":"macos","tech":"anns_mac","name":"Ann's Mac","id":"abcdefghijklmnopqrstuvwxya","wf":2})",
       ann_beacon()},
      {"white space around", " \t\r\n" + kAnnText + "}\n", ann_beacon()},
      {"array of eight",
       R"([2,"abcdefghijklmnopqrstuvwxya","Ann's Mac","anns_mac","macos","computer",47821,"2.0.0"])",
       ann_beacon()},
      {"array of ten",
       R"([2,"abcdefghijklmnopqrstuvwxya","Ann's Mac","anns_mac","macos","computer",47821,"2.0.0",true,false])",
       ann_beacon(true, false)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_beacon(c.text);
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error().full_text();
    EXPECT_EQ(*parsed, c.expected) << c.what;
  }
  // A version the loop then drops still parses.
  auto v3 = parse_beacon(
      R"({"wf":3,"id":"x","name":"","tech":"","os":"","dev":"phone","port":0,"ver":""})");
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(v3->wf, 3u);
  EXPECT_EQ(v3->dev, DeviceKind::Phone);
}

TEST(ParseBeacon, RefusesWhatIsNotOneBeacon) {
  // Lacks "wf", "dev", "port" and "ver", which each case adds around it, and ends in a comma so
  // that more keys can follow.
  const std::string fields = R"("id":"abcdefghijklmnopqrstuvwxya","name":"n","tech":"t","os":"o",)";
  struct Case {
    std::string what, text, error;
  };
  // The last text is a part of the expected error, not the whole. The numbers sit just past their
  // types: 65536 is one above the largest u16 and 4294967296 (2^32) one above the largest u32. In
  // "id twice" the second id comes from `fields`. The array form must hold eight to ten values, so
  // seven and eleven are refused.
  const std::vector<Case> cases = {
      {"hi null", kAnnText + R"(,"hi":null})", "invalid type: null"},
      {"dev capitalised", R"({"wf":2,)" + fields + R"("dev":"Phone","port":1,"ver":""})",
       "unknown variant `Phone`"},
      {"dev other", R"({"wf":2,)" + fields + R"("dev":"tablet","port":1,"ver":""})",
       "unknown variant"},
      {"dev object form", R"({"wf":2,)" + fields + R"("dev":{"phone":null},"port":1,"ver":""})",
       "invalid type: map"},
      {"port too large", R"({"wf":2,)" + fields + R"("dev":"phone","port":65536,"ver":""})", "u16"},
      {"port negative", R"({"wf":2,)" + fields + R"("dev":"phone","port":-1,"ver":""})", "u16"},
      {"wf a fraction", R"({"wf":2.0,)" + fields + R"("dev":"phone","port":1,"ver":""})", "u32"},
      {"wf a text", R"({"wf":"2",)" + fields + R"("dev":"phone","port":1,"ver":""})", "u32"},
      {"wf too large", R"({"wf":4294967296,)" + fields + R"("dev":"phone","port":1,"ver":""})",
       "u32"},
      {"no ver", R"({"wf":2,)" + fields + R"("dev":"phone","port":1})", "missing field `ver`"},
      {"id twice", R"({"wf":2,"id":"a",)" + fields + R"("dev":"phone","port":1,"ver":""})",
       "duplicate field `id`"},
      {"a second object", kAnnText + "}" + kAnnText + "}", "trailing characters"},
      {"trailing byte", kAnnText + "}x", "trailing characters"},
      {"array of seven", R"([2,"a","n","t","o","computer",1])", "invalid length 7"},
      {"array of eleven", R"([2,"a","n","t","o","computer",1,"v",true,true,true])",
       "invalid length"},
      {"not JSON", "wf", "expected"},
      {"empty", "", "EOF"},
      {"a number", "2", "invalid type"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_beacon(c.text);
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_NE(parsed.error().full_text().find(c.error), std::string::npos)
        << c.what << ": " << parsed.error().full_text();
  }
}

TEST(ParseBeacon, ADatagramCutAtTheReadLimitIsNoBeacon) {
  LocalInfo info = ann();
  info.name = std::string(3000, 'n');
  const std::string whole = write_beacon(info, true, false);
  ASSERT_GT(whole.size(), kMaxBeaconBytes);
  // The uncut text parses, so the refusal below comes from the cut alone and not from the long
  // name.
  EXPECT_TRUE(parse_beacon(whole).ok());
  EXPECT_FALSE(parse_beacon(std::string_view(whole).substr(0, kMaxBeaconBytes)).ok());
}

TEST(AcceptBeacon, TakesOnlyVersionTwoFromAnotherDeviceWithAWellFormedId) {
  const std::string own = "zzzzzzzzzzzzzzzzzzzzzzzzzy";
  struct Case {
    std::string what;
    std::uint32_t wf;
    std::string id;
    bool accepted;
  };
  // An id must be 26 characters of lower-case base32. The last three ids are all 26 long, so their
  // characters alone get them refused: capitals, the digit 1, which base32 lacks, and dots and
  // slashes.
  const std::vector<Case> cases = {
      {"another device", 2, kId, true},
      {"its own beacon", 2, own, false},
      {"version 3", 3, kId, false},
      {"version 1", 1, kId, false},
      {"empty id", 2, "", false},
      {"65-byte id", 2, std::string(65, 'a'), false},
      {"27 characters", 2, kId + "a", false},
      {"25 characters", 2, kId.substr(1), false},
      {"upper case", 2, "ABCDEFGHIJKLMNOPQRSTUVWXYA", false},
      {"outside base32", 2, "abcdefghijklmnopqrstuvwx1a", false},
      {"path-like", 2, "../../../../../../../etc/a", false},
  };
  for (const Case& c : cases) {
    // Starts from a beacon that is valid throughout and changes only version and id, so no other
    // field can cause a refusal.
    Beacon b = ann_beacon();
    b.wf = c.wf;
    b.id = c.id;
    EXPECT_EQ(accept_beacon(b, own), c.accepted) << c.what;
  }
}

}  // namespace
}  // namespace wf
