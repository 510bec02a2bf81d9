/*
 * Pins the exact text forms of device ids, fingerprints, hex, random ids, short codes, names,
 * addresses, percent escapes and sizes, and the clamping of times to milliseconds. Most tests walk
 * a table of inputs and expected results, with the edge cases next to the plain ones. Some also
 * feed one function's output to its counterpart: base32_id() to is_device_id(), hex_encode() to
 * hex_decode(), sanitize_technical_name() to is_valid_ident(). A change to one side of such a pair
 * has to keep the other in step.
 */
#include "store/ids_and_text.h"

#include <gtest/gtest.h>

#include <set>

#include "util/utf8.h"

namespace wf {
namespace {

std::array<std::uint8_t, 16> filled16(std::uint8_t b) {
  std::array<std::uint8_t, 16> a;
  a.fill(b);
  return a;
}

TEST(Base32Id, EncodesAllBitsInOrder) {
  std::array<std::uint8_t, 16> counting;
  // Unequal bytes show mistakes in bit order that filled16() cannot. Bytes 00 01 02 03 04 split
  // into the 5-bit groups 0, 0, 0, 16, 4, 0, 24, 4, which gives "aaaqeaye".
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 16> deadbeef;
  for (std::size_t i = 0; i < 16; ++i)
    deadbeef[i] = std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}[i % 4];
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::string expected;
  };
  // 16 bytes are 128 bits: 25 characters carry 125 of them and the 26th carries the last 3.
  const Case cases[] = {
      {filled16(0x00), std::string(26, 'a')},
      // The last 3 bits are padded with two zero bits: 111 -> 11100 -> "4".
      {filled16(0xFF), std::string(25, '7') + "4"},
      {counting, "aaaqeayeaudaocajbifqydiob4"},
      {deadbeef, "32w35366vw7o7xvnx3x55ln654"},
  };
  for (const Case& c : cases) EXPECT_EQ(base32_id(c.bytes), c.expected);
}

TEST(IsDeviceId, AcceptsExactlyTheFormOfSixteenBytes) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The last character holds 3 bits and two zero bits, so its value must be a multiple of 4: "a"
  // (0) and "4" (28) pass, "b" (1) and "7" (31) do not. This leaves one spelling for each id. "1"
  // and "8" lie just outside the digits 2 to 7.
  const Case cases[] = {
      {base32_id(filled16(0x00)), true},
      {base32_id(filled16(0xFF)), true},
      {"32w35366vw7o7xvnx3x55ln654", true},
      {std::string(25, 'a'), false},  // too short
      {std::string(27, 'a'), false},  // too long
      {"", false},
      {std::string(25, 'a') + "b", false},  // padding bits set
      {std::string(25, '7') + "7", false},
      {std::string(25, 'A') + "a", false},   // upper case
      {std::string(24, 'a') + "1a", false},  // not in the alphabet
      {std::string(24, 'a') + "8a", false},
      {std::string(24, 'a') + "/a", false},
      {std::string(24, 'a') + ".a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_device_id(c.text), c.expected) << c.text;
  for (int i = 0; i < 50; ++i) {
    auto bytes = filled16(0);
    // The cast wraps modulo 256, so the rounds cover varied bytes and final characters.
    for (std::size_t k = 0; k < bytes.size(); ++k)
      bytes[k] = static_cast<std::uint8_t>(i * 37 + k * 11);
    EXPECT_TRUE(is_device_id(base32_id(bytes)));
  }
}

TEST(FormatFingerprint, GroupsTheFirstTwelveBytes) {
  struct Case {
    std::string id;
    std::string expected;
  };
  // Dashes stand only between chunks, so "abcd" gets none. Literals are split after some escapes
  // because a hex escape swallows every hex digit that follows: "\xA9" and "fg" in one literal
  // would read the "f" as part of the escape.
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", "abcd-efgh-ijkl"},
      {"abcde", "abcd-e"},
      {"abcdefgh", "abcd-efgh"},
      {"abcd", "abcd"},
      {"a", "a"},
      {"", ""},
      // Chunks are cut by bytes, so a character split between two chunks
      // becomes a replacement character in each.
      {"abc\xC3\xA9"
       "fg",
       "abc\xEF\xBF\xBD-\xEF\xBF\xBD"
       "fg"},
      {"ab\xFF"
       "d",
       "ab\xEF\xBF\xBD"
       "d"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_fingerprint(c.id), c.expected) << c.id;
}

TEST(IdFromFingerprint, TakesTheDashesOutOfAFingerprintOrItsStartOnly) {
  const std::string id = "rbhcxte5eqwraaaaaaaaaaaaaa";
  // The round trip gives back only the first 12 of 26 characters, so the result is the start of an
  // id and not a whole one.
  EXPECT_EQ(id_from_fingerprint(format_fingerprint(id)), "rbhcxte5eqwr");
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // Every chunk before a dash has exactly four characters and the last has none to four, so a text
  // that breaks off right after a dash still counts. The length is not capped at a fingerprint's
  // twelve: 17 characters pass.
  const Case cases[] = {
      {"rbhc-xte5", "rbhcxte5"},
      {"rbhc-x", "rbhcx"},
      {"rbhc-", "rbhc"},
      {"rbhc", "rbhc"},
      {"", ""},
      {"rbhc-xte5-eqwr-aaaa-a", "rbhcxte5eqwraaaaa"},
      {"rbhcx", std::nullopt},  // a chunk of five
      {"rb-hc", std::nullopt},
      {"rbhc--xte5", std::nullopt},
      {"-rbhc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(id_from_fingerprint(c.text), c.id) << c.text;
}

TEST(HexDecode, AcceptsEitherCaseAndRefusesAnythingElse) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::string text;
    std::optional<Bytes> expected;
  };
  // An odd length is refused, and so are the blanks and signs that number parsers often accept.
  // "\xC3\xA9" has an even length of two bytes, so only the check of the digits can refuse it.
  const Case cases[] = {
      {"", Bytes{}},
      {"00ff7f", Bytes{0x00, 0xFF, 0x7F}},
      {"ABCDEF", Bytes{0xAB, 0xCD, 0xEF}},
      {"aBcD", Bytes{0xAB, 0xCD}},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"0 ", std::nullopt},
      {" 0", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"0g", std::nullopt},
      {"\xC3\xA9", std::nullopt},
      {"00\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_decode(c.text), c.expected) << c.text;
}

TEST(HexEncode, WritesLowerCaseAndRoundTrips) {
  std::array<std::uint8_t, 32> key;
  // The values wrap past 255: i = 7 gives 270, stored as 0x0e. Bytes below 0x10 such as this one
  // would lose their leading zero if they were not padded to two digits.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::string text = hex_encode(key);
  EXPECT_EQ(text,
            "0b30557a9fc4e90e33587da2c7ec1136"
            "5b80a5caef14395e83a8cdf2173c6186");
  auto back = hex_decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::vector<std::uint8_t>(key.begin(), key.end()));
}

TEST(NewRandomId, IsAVersion4UuidInCompactForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_random_id();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Without dashes, the version digit is at index 12 and the variant at index 16, whose top two
    // bits are 10: hence 8, 9, a or b.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewShortCode, UsesEveryLetterOfItsAlphabetAndNoOther) {
  // The alphabet has no i, l, o, 0 or 1.
  const std::string alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    std::string code = new_short_code();
    ASSERT_EQ(code.size(), 5u);
    for (char c : code) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << code;
      used.insert(c);
    }
  }
  // 10000 characters miss one of 31 with a chance far below 1e-100; a
  // wrong modulus or table would leave some out.
  EXPECT_EQ(used.size(), alphabet.size());
}

TEST(UnixMillis, RoundsDownAndClampsBeforeTheEpoch) {
  using namespace std::chrono;
  using Clock = system_clock;
  struct Case {
    Clock::time_point time;
    std::int64_t expected;
  };
  // 1999 microseconds give 1, not 2. One microsecond before the epoch would round down to -1, and
  // the clamp makes it 0. The explicit casts are needed because the clock's tick differs between
  // standard libraries.
  const Case cases[] = {
      {Clock::time_point{}, 0},
      {Clock::time_point{} + duration_cast<Clock::duration>(microseconds(1999)), 1},
      {Clock::time_point{} + duration_cast<Clock::duration>(milliseconds(1'700'000'000'123)),
       1'700'000'000'123},
      {Clock::time_point{} - duration_cast<Clock::duration>(microseconds(1)), 0},
      {Clock::time_point{} - hours(24 * 365), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(unix_millis(c.time), c.expected);
  // A clock read in seconds by mistake would give a value far below this bound.
  EXPECT_GT(now_millis(), 1'577'836'800'000);  // 2020-01-01
}

TEST(IsValidIdent, AcceptsOneToThirtyTwoAsciiWordCharacters) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The text with a zero byte is built with its length, since the bare literal would end at "a",
  // which is valid.
  const Case cases[] = {
      {"", false},
      {"a", true},
      {"Dev_Box_9", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"dev-box", false},
      {"dev box", false},
      {"B\xC3\xBCro", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_ident(c.text), c.expected) << c.text;
}

TEST(SanitizeTechnicalName, DerivesAValidName) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Compatibility forms are taken apart first and accents dropped, so "é" becomes "e" and not
  // "e_". Each run of other characters becomes one "_", those at the ends are trimmed, and an
  // empty result becomes "computer".
  const Case cases[] = {
      {"Caf\xC3\xA9 B\xC3\xBCro 2", "Cafe_Buro_2"},
      {"__a  b__", "a_b"},
      {"\xEF\xAC\x81le", "file"},          // the "fi" ligature
      {"\xEF\xBC\xB7\xEF\xBD\x86", "Wf"},  // full-width letters
      {"x\xC2\xB2", "x2"},                 // superscript two
      {"Ann's MacBook Pro", "Ann_s_MacBook_Pro"},
      {"!!!---...", "computer"},
      {"", "computer"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "computer"},  // nothing decomposes to ASCII
      {"a\xFF"
       "b",
       "a_b"},
      {std::string(40, 'q'), std::string(32, 'q')},
      // The cut comes after trimming, so the 32nd character may be "_".
      {std::string(31, 'q') + " tail", std::string(31, 'q') + "_"},
  };
  for (const Case& c : cases) {
    std::string name = sanitize_technical_name(c.text);
    EXPECT_EQ(name, c.expected) << c.text;
    EXPECT_TRUE(is_valid_ident(name)) << name;
  }
}

TEST(ParseHostPort, SplitsAndChecksAddresses) {
  struct Case {
    std::string text;
    std::uint16_t default_port;
    std::optional<HostPort> expected;
  };
  // The default port applies only when there is no colon: "host:" is refused and does not fall
  // back to it. Port 0 is refused from either source. More than one colon is refused too, which
  // rules out IPv6 addresses, even in brackets. Blanks are trimmed at the ends but kept inside the
  // host.
  const Case cases[] = {
      {"host", 47821, HostPort{"host", 47821}},
      {"  host:80 \t", 47821, HostPort{"host", 80}},
      {"\xE3\x80\x80host\xC2\xA0", 47821, HostPort{"host", 47821}},  // Unicode blanks
      {"host:00080", 47821, HostPort{"host", 80}},
      {"host:65535", 47821, HostPort{"host", 65535}},
      {"Host.Local:1", 47821, HostPort{"Host.Local", 1}},
      {"my host", 47821, HostPort{"my host", 47821}},
      {"192.168.1.20:47821", 1, HostPort{"192.168.1.20", 47821}},
      {"host", 1, HostPort{"host", 1}},
      {"host", 0, std::nullopt},
      {"", 47821, std::nullopt},
      {"   ", 47821, std::nullopt},
      {"host:0", 47821, std::nullopt},
      {"host:65536", 47821, std::nullopt},
      {"host:99999", 47821, std::nullopt},
      {"host:", 47821, std::nullopt},
      {":80", 47821, std::nullopt},
      {"host:123456", 47821, std::nullopt},
      {"host:8a", 47821, std::nullopt},
      {"host:+80", 47821, std::nullopt},
      {"a:b:80", 47821, std::nullopt},
      {"fe80::1", 47821, std::nullopt},
      {"[::1]:80", 47821, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_host_port(c.text, c.default_port);
    EXPECT_EQ(got, c.expected) << '"' << c.text << "\" default " << c.default_port;
  }
}

TEST(PercentDecode, DecodesEscapesAndPlusSigns) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // Decoding happens once, and an escaped plus stays a plus: "%2B+" gives "+ ", while turning plus
  // signs into blanks after the escapes would give two blanks. The decoded bytes must be UTF-8, so
  // "%ff" and the lone lead byte "%c3" are refused although their digits are fine.
  const Case cases[] = {
      {"", ""},
      {"a%20b+c", "a b c"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"100%25", "100%"},
      {"%2B+", "+ "},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"%", std::nullopt},
      {"a%", std::nullopt},
      {"a%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%+4", std::nullopt},
      {"%4g", std::nullopt},
      {"%ff", std::nullopt},
      {"%c3", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text), c.expected) << c.text;
}

TEST(FormatSize, ChoosesUnitsAndRoundsAtTheBoundaries) {
  struct Case {
    std::uint64_t bytes;
    std::string expected;
  };
  // The unit and the number of decimals are chosen before rounding. 102349 / 1024 is 99.9502,
  // below 100, so it keeps its decimal and shows as "100.0 KB"; 1048575 is just under 1 MB and
  // shows as "1024 KB", not "1.0 MB".
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // 1.75: the tie goes to the even digit
      {3328, "3.2 KB"},  // 3.25
      {102348, "99.9 KB"},
      {102349, "100.0 KB"},  // below 100 before rounding keeps one decimal
      {102399, "100.0 KB"},
      {102400, "100 KB"},
      {102912, "101 KB"},  // 100.5: halves away from zero here
      {153600, "150 KB"},
      {1048064, "1024 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1024 TB"},  // no unit above TB
      {UINT64_MAX, "16777216 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.expected) << c.bytes;
}

TEST(FormatRate, IsTheSizePerSecond) {
  // The size's rounding carries over, with "/s" added after the unit.
  EXPECT_EQ(format_rate(1536), "1.5 KB/s");
  EXPECT_EQ(format_rate(12), "12 B/s");
}

}  // namespace
}  // namespace wf
