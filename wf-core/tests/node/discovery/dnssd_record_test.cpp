/*
 * Checks how a device is described in a DNS-SD TXT record: the instance name, the entries written,
 * and the rules for reading them back. Records are built by hand with entry() and read through
 * parse(), which hides the byte conversion. The port is no part of the record; it is handed in
 * beside it.
 */
#include "discovery/dnssd_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wf {
namespace {

const std::string kId = "abcdefghijklmnopqrstuvwxya";

// A TXT entry is one length byte followed by its text: "id=" and a 26-character id give the byte
// 29 and 29 bytes. The text must not exceed 255 bytes, or the length would wrap.
std::string entry(const std::string& text) {
  return std::string(1, static_cast<char>(text.size())) + text;
}

// The port is a parameter because the record does not carry it; the default is the one the cases
// below expect back.
std::optional<LocalInfo> parse(const std::string& txt, std::uint16_t port = 47821) {
  return parse_dnssd_txt(std::span(reinterpret_cast<const std::uint8_t*>(txt.data()), txt.size()),
                         port);
}

TEST(DnssdRecord, InstanceNameIsTheTechnicalNameAndTheIdsFirstEightBytes) {
  EXPECT_EQ(dnssd_instance_name("office", "abcdefghijklmnopqrstuvwxyz"), "office-abcdefgh");
  EXPECT_EQ(dnssd_instance_name("office", "abcde"), "office-abcde");
  EXPECT_EQ(dnssd_instance_name("office", ""), "office-");
  // A cut inside a character falls before it.
  EXPECT_EQ(dnssd_instance_name("x", "abcdefg\xC3\xA9z"), "x-abcdefg");
}

TEST(DnssdRecord, WritesSevenEntriesInOrderEachCutTo255Bytes) {
  LocalInfo info{kId, "Ann", "ann", "linux", "2.0.0", 47821, DeviceKind::Phone};
  EXPECT_EQ(dnssd_txt_record(info), entry("id=" + kId) + entry("dn=Ann") + entry("tech=ann") +
                                        entry("os=linux") + entry("dev=phone") +
                                        entry("ver=2.0.0") + entry("proto=2"));
  // An entry holds 255 bytes at most and "dn=" takes 3 of them, so 252 of the 300 letters remain.
  info.name = std::string(300, 'n');
  const std::string txt = dnssd_txt_record(info);
  // The length byte stands right before the key, hence the step back by one.
  const std::size_t at = txt.find("dn=") - 1;
  // Where char is signed the byte 255 reads as -1, so it is cast before the comparison.
  EXPECT_EQ(static_cast<unsigned char>(txt[at]), 255);
  EXPECT_EQ(txt.substr(at + 1, 255), "dn=" + std::string(252, 'n'));
  auto back = parse(txt, 47821);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, std::string(252, 'n'));
}

TEST(DnssdRecord, ReadsWhatThisSystemRegisters) {
  // The port is 0 here and 5000 in the call below; getting 5000 back shows that it comes from the
  // caller and not from the record.
  const LocalInfo info{kId, "Ann's phone", "ann", "ios", "2.0.0", 0, DeviceKind::Phone};
  EXPECT_EQ(parse(dnssd_txt_record(info), 5000),
            (LocalInfo{kId, "Ann's phone", "ann", "ios", "2.0.0", 5000, DeviceKind::Phone}));
}

TEST(DnssdRecord, ReadingRulesAndRefusals) {
  const std::string id = entry("id=" + kId);
  struct Case {
    std::string what, txt;
    bool accepted;
    // The defaults are what a record without "dev" or "dn" must give: a computer with an empty
    // name.
    DeviceKind dev = DeviceKind::Computer;
    std::string name = "";
  };
  // Keys match in either case, and "proto" is read as a whole number, so "+2" passes and "2.0"
  // does not. An unknown "dev" falls back to Computer instead of refusing the record. An entry
  // longer than the data is dropped: \x20 claims 32 bytes where 6 follow, and what came before
  // still counts. When the dropped entry is "proto" itself, the record is refused.
  const std::vector<Case> cases = {
      {"keys in capitals", entry("PROTO=2") + entry("Id=" + kId) + entry("DN=x"), true,
       DeviceKind::Computer, "x"},
      {"proto +2", id + entry("proto=+2"), true},
      {"proto 3", id + entry("proto=3"), false},
      {"proto 2.0", id + entry("proto=2.0"), false},
      {"proto empty", id + entry("proto="), false},
      {"no proto", id, false},
      {"no id", entry("proto=2"), false},
      {"empty id", entry("id=") + entry("proto=2"), false},
      {"65-byte id", entry("id=" + std::string(65, 'a')) + entry("proto=2"), false},
      {"id not of the device id form", entry("id=abc") + entry("proto=2"), false},
      {"dev Phone", id + entry("proto=2") + entry("dev=Phone"), true, DeviceKind::Computer},
      {"dev phone", id + entry("proto=2") + entry("dev=phone"), true, DeviceKind::Phone},
      {"a later entry replaces", id + entry("proto=2") + entry("dn=a") + entry("dn=b"), true,
       DeviceKind::Computer, "b"},
      {"entry without =", id + entry("proto=2") + entry("dn"), true},
      {"value with =", id + entry("proto=2") + entry("dn=a=b"), true, DeviceKind::Computer, "a=b"},
      {"last entry runs past the end", id + entry("proto=2") + std::string(1, '\x20') + "dn=cut",
       true},
      {"entry before proto runs past the end", id + std::string(1, '\x40') + "proto=2", false},
  };
  for (const Case& c : cases) {
    auto info = parse(c.txt);
    EXPECT_EQ(info.has_value(), c.accepted) << c.what;
    // Stops after a refusal or a mismatch, since there is no value to look into or none was
    // expected.
    if (!info || !c.accepted) continue;
    EXPECT_EQ(info->id, kId) << c.what;
    EXPECT_EQ(info->dev, c.dev) << c.what;
    EXPECT_EQ(info->name, c.name) << c.what;
    EXPECT_EQ(info->port, 47821) << c.what;
  }
  // Bytes that are not UTF-8 are replaced.
  auto lossy = parse(id + entry("proto=2") + entry("dn=a\xff"));
  ASSERT_TRUE(lossy.has_value());
  // The single byte \xff becomes U+FFFD, three bytes in UTF-8, so the name grows from 2 bytes to
  // 4.
  EXPECT_EQ(lossy->name, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace wf
