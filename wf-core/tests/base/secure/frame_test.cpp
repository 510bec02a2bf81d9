#include "secure/frame.h"

#include <gtest/gtest.h>

#include <limits>

namespace wf {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

Hello ann_hello(ConnectionKind kind = ConnectionKind::Chat) {
  return Hello{2, kind, "Ann's Mac", "anns_mac", "macos", DeviceKind::Computer, "2.0.0", 47821};
}

Offer sample_offer() {
  return Offer{"t1",
               {{"pics", true}, {"a.txt", false}},
               {{"pics/x/b.jpg", kMaxU64}, {"a.txt", 0}},
               {"pics/x"},
               kMaxU64};
}

struct WriteCase {
  Frame frame;
  std::string json;
};

// Every kind of frame with the exact text it is written as.
std::vector<WriteCase> write_cases() {
  return {
      {frame::Hello{ann_hello()},
       R"({"t":"hello","proto":2,"kind":"chat","name":"Ann's Mac","tech":"anns_mac","os":"macos","dev":"computer","ver":"2.0.0","port":47821})"},
      {frame::Welcome{Hello{2, ConnectionKind::Transfer, "", "p", "ios", DeviceKind::Phone, "", 0}},
       R"({"t":"welcome","proto":2,"kind":"transfer","name":"","tech":"p","os":"ios","dev":"phone","ver":"","port":0})"},
      {frame::Info{"Ann", "ann"}, R"({"t":"info","name":"Ann","tech":"ann"})"},
      {frame::Msg{"m1", "a\nb\tc\"d\\e\x01\x1f\x7f é/", -1},
       "{\"t\":\"msg\",\"mid\":\"m1\",\"text\":\"a\\nb\\tc\\\"d\\\\e\\u0001\\u001f\x7f "
       "é/\",\"ts\":-1}"},
      {frame::Ack{"m1"}, R"({"t":"ack","mid":"m1"})"},
      {frame::Everyone{"m2", "hi", 1700000000000},
       R"({"t":"everyone","mid":"m2","text":"hi","ts":1700000000000})"},
      {frame::Offer{sample_offer()},
       R"({"t":"offer","tid":"t1","tops":[{"name":"pics","dir":true},{"name":"a.txt","dir":false}],"files":[{"rel":"pics/x/b.jpg","size":18446744073709551615},{"rel":"a.txt","size":0}],"dirs":["pics/x"],"total":18446744073709551615})"},
      {frame::Offer{Offer{"t2", {}, {}, {}, 0}},
       R"({"t":"offer","tid":"t2","tops":[],"files":[],"dirs":[],"total":0})"},
      {frame::Accept{"t1", {}, {}}, R"({"t":"accept","tid":"t1","resume":[],"skip":[]})"},
      {frame::Accept{"t1", {{1, 5}, {3, kMaxU64}}, {0, 4294967295u}},
       R"({"t":"accept","tid":"t1","resume":[{"idx":1,"offset":5},{"idx":3,"offset":18446744073709551615}],"skip":[0,4294967295]})"},
      {frame::Reject{"t1", std::nullopt}, R"({"t":"reject","tid":"t1","reason":null})"},
      {frame::Reject{"t1", "declined"}, R"({"t":"reject","tid":"t1","reason":"declined"})"},
      {frame::Begin{"t1", 2, kMaxU64},
       R"({"t":"begin","tid":"t1","idx":2,"offset":18446744073709551615})"},
      {frame::Done{"t1", 2, std::string(64, 'a')},
       R"({"t":"done","tid":"t1","idx":2,"sha256":")" + std::string(64, 'a') + R"("})"},
      {frame::Ok{"t1", 2}, R"({"t":"ok","tid":"t1","idx":2})"},
      {frame::Complete{"t1"}, R"({"t":"complete","tid":"t1"})"},
      {frame::Cancel{"t1", std::nullopt}, R"({"t":"cancel","tid":"t1","reason":null})"},
      {frame::Cancel{"t1", "canceled"}, R"({"t":"cancel","tid":"t1","reason":"canceled"})"},
      {frame::Error{"version", "protocol version 2 required"},
       R"({"t":"error","code":"version","message":"protocol version 2 required"})"},
      {frame::Bye{}, R"({"t":"bye"})"},
  };
}

TEST(FrameToJson, WritesEveryKindExactly) {
  std::vector<bool> seen(std::variant_size_v<Frame>);
  for (const WriteCase& c : write_cases()) {
    seen[c.frame.index()] = true;
    EXPECT_EQ(frame_to_json(c.frame), c.json);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kFrameTags[i];
}

TEST(FrameToJson, EveryFrameReadsBackEqual) {
  for (const WriteCase& c : write_cases()) {
    auto back = frame_from_json(frame_to_json(c.frame));
    ASSERT_TRUE(back.ok()) << c.json << ": " << back.error().message();
    EXPECT_TRUE(*back == c.frame) << c.json;
  }
}

std::string nested(int levels) {
  // The outer object is one level; the rest are arrays in an ignored member.
  const auto arrays = static_cast<std::size_t>(levels - 1);
  return R"({"t":"bye","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

const std::string kAllTags =
    "`hello`, `welcome`, `info`, `msg`, `ack`, `everyone`, `offer`, `accept`, `reject`, `begin`, "
    "`done`, `ok`, `complete`, `cancel`, `error`, `bye`";

struct ReadCase {
  std::string text;
  std::variant<Frame, std::string> expected;  // the frame, or the error message
};

TEST(FrameFromJson, ReadsLenientShapesAndRefusesWithExactMessages) {
  const std::string hello_fields =
      R"("proto":2,"name":"Ann's Mac","tech":"anns_mac","os":"macos","dev":"computer","ver":"2.0.0","port":47821)";
  const std::string hello_array = R"(2,"chat","Ann's Mac","anns_mac","macos","computer","2.0.0")";
  const std::string offer_start = R"({"t":"offer","tid":"t","files":[],"total":0,)";
  const ReadCase cases[] = {
      // Where the tag stands and what surrounds it.
      {R"({"t":"bye"})", frame::Bye{}},
      {R"( {"a":[1,{"b":null}],"t":"bye","c":"x"} )"
       "\n",
       frame::Bye{}},
      {R"(["bye"])", frame::Bye{}},
      {R"(["bye",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"mid":"m","text":"hi","ts":5,"t":"msg"})", frame::Msg{"m", "hi", 5}},
      {R"({"\u0074":"b\u0079e"})", frame::Bye{}},
      {R"({"t":"bye","t":"bye"})", "duplicate field `t` at line 1 column 14"},
      {R"({})", "missing field `t` at line 1 column 2"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"({"t":"Hello"})",
       "unknown variant `Hello`, expected one of " + kAllTags + " at line 1 column 12"},
      {"{\n\"t\":\n  \"nope\"}",
       "unknown variant `nope`, expected one of " + kAllTags + " at line 3 column 8"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"(["x\"y"])",
       "unknown variant `x\"y`, expected one of " + kAllTags + " at line 1 column 7"},
      {R"(5)",
       "invalid type: integer `5`, expected internally tagged enum Frame at line 1 column 1"},
      {R"("bye")",
       "invalid type: string \"bye\", expected internally tagged enum Frame at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"t":"bye"} x)", "trailing characters at line 1 column 13"},
      {R"({"t":"bye","x":tru})", "expected ident at line 1 column 19"},
      {R"({"t":"bye",})", "trailing comma at line 1 column 12"},
      {R"({"t":"ack","mid":"m")", "EOF while parsing an object at line 1 column 20"},
      {nested(127), frame::Bye{}},
      {nested(128), "recursion limit exceeded at line 1 column 142"},
      // Fields of the variants.
      {R"({"t":"msg","mid":"m","x":1,"text":"x","x":[2],"ts":1})", frame::Msg{"m", "x", 1}},
      {R"({"t":"msg","mid":"m","mid":"n","text":"x","ts":1})", "duplicate field `mid`"},
      {R"({"t":"msg","mid":"m","text":"x"})", "missing field `ts`"},
      {R"({"t":"msg","mid":"m","text":"x","ts":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"t":"msg","mid":"m","text":"x","ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"msg","mid":"m","text":"x","ts":-9223372036854775808})",
       frame::Msg{"m", "x", std::numeric_limits<std::int64_t>::min()}},
      {R"({"t":"msg","mid":1,"text":"x","ts":1})", "invalid type: integer `1`, expected a string"},
      {R"(["msg","m","x"])",
       "invalid length 2, expected struct variant Frame::Msg with 3 elements"},
      {R"(["ack","m","n"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ack"])", "invalid length 0, expected struct variant Frame::Ack with 1 element"},
      {R"({"t":"begin","tid":"x","idx":4294967296,"offset":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"begin","tid":"x","idx":0,"offset":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"t":"begin","tid":"x","idx":0,"offset":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"t":"accept","tid":"x"})", frame::Accept{"x", {}, {}}},
      {R"(["accept","x"])", frame::Accept{"x", {}, {}}},
      {R"(["accept","x",[[1,2]]])", frame::Accept{"x", {{1, 2}}, {}}},
      {R"({"t":"accept","tid":"x","skip":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"accept","tid":"x","resume":[{"idx":1}]})", "missing field `offset`"},
      {R"({"t":"reject","tid":"x"})", frame::Reject{"x", std::nullopt}},
      {R"({"t":"reject","tid":"x","reason":null})", frame::Reject{"x", std::nullopt}},
      {R"(["reject","x"])",
       "invalid length 1, expected struct variant Frame::Reject with 2 elements"},
      {R"(["reject","x",null])", frame::Reject{"x", std::nullopt}},
      {R"(["cancel","x","why"])", frame::Cancel{"x", "why"}},
      {R"({"t":"cancel","tid":"x","reason":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"t":"bye","tid":"x"})", frame::Bye{}},
      // The greeting and its two enumerations.
      {R"({"t":"hello","kind":{"transfer":null},)" + hello_fields + "}",
       frame::Hello{ann_hello(ConnectionKind::Transfer)}},
      {R"({"t":"welcome","kind":{"transfer":{}},)" + hello_fields + "}",
       frame::Welcome{ann_hello(ConnectionKind::Transfer)}},
      {R"({"t":"hello","kind":"Chat",)" + hello_fields + "}",
       "unknown variant `Chat`, expected `chat` or `transfer`"},
      {R"({"t":"hello","kind":{},)" + hello_fields + "}",
       "invalid value: map, expected map with a single key"},
      {R"({"t":"hello","kind":{"chat":null,"transfer":null},)" + hello_fields + "}",
       "invalid value: map, expected map with a single key"},
      {R"({"t":"hello","kind":{"chat":1},)" + hello_fields + "}",
       "invalid type: integer `1`, expected unit"},
      {R"({"t":"hello","kind":1,)" + hello_fields + "}",
       "invalid type: integer `1`, expected string or map"},
      {R"({"t":"hello","kind":"chat","dev":"tablet",)" + hello_fields + "}",
       "unknown variant `tablet`, expected `computer` or `phone`"},
      {R"(["hello",)" + hello_array + ",47821]", frame::Hello{ann_hello()}},
      {R"(["hello",)" + hello_array + "]",
       "invalid length 7, expected struct Hello with 8 elements"},
      {R"(["hello",)" + hello_array + ",65536]", "invalid value: integer `65536`, expected u16"},
      {R"({"t":"hello","kind":"chat",)" + hello_fields.substr(10) + "}", "missing field `proto`"},
      // The offer and the records in its lists.
      {offer_start + R"("tops":[["a",false]],"dirs":[]})",
       frame::Offer{Offer{"t", {{"a", false}}, {}, {}, 0}}},
      {offer_start + R"("tops":[5],"dirs":[]})",
       "invalid type: integer `5`, expected struct OfferTop"},
      {offer_start + R"("tops":[["a"]],"dirs":[]})",
       "invalid length 1, expected struct OfferTop with 2 elements"},
      {offer_start + R"("tops":[{"name":"a","dir":"no"}],"dirs":[]})",
       "invalid type: string \"no\", expected a boolean"},
      {offer_start + R"("tops":[],"dirs":null})", "invalid type: null, expected a sequence"},
      {offer_start + R"("tops":[],"dirs":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"t":"offer","tid":"t","tops":[],"files":[],"dirs":[]})", "missing field `total`"},
  };
  for (const ReadCase& c : cases) {
    auto got = frame_from_json(c.text);
    if (const auto* frame = std::get_if<Frame>(&c.expected)) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_TRUE(*got == *frame) << c.text << " read as " << frame_to_json(*got);
    } else {
      ASSERT_FALSE(got.ok()) << c.text << " read as " << frame_to_json(*got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected)) << c.text;
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData) << c.text;
    }
  }
}

}  // namespace
}  // namespace wf
