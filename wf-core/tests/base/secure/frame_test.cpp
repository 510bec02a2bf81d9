#include "secure/frame.h"

#include <gtest/gtest.h>

#include <iostream>
#include <limits>

#include "peak_memory.h"
#include "platform/memory.h"
#include "secure/channel.h"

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

// `value` `n` times, joined by commas.
std::string repeated(std::string_view value, std::size_t n) {
  std::string s;
  s.reserve(n * (value.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += value;
  }
  return s;
}

const std::string kHelloFields =
    R"("proto":2,"kind":"chat","name":"a","tech":"a","os":"linux","dev":"computer","ver":"2","port":1)";

// A frame of one kind grown to any number of values: `head`, as many `unit`s
// (of `per_unit` values each) as fit beside the `fixed` values of the rest,
// `middle`, one `pad` (a single value) for each value left over, `tail`.
struct Shape {
  const char* what;
  std::size_t tag;  // the kind the frame reads as
  std::size_t fixed;
  std::string head;
  std::string unit;
  std::size_t per_unit;
  std::string middle;
  std::string pad;
  std::string tail;

  std::string text(std::size_t values) const {
    const std::size_t units = (values - fixed) / per_unit;
    const std::size_t pads = (values - fixed) % per_unit;
    return head + repeated(unit, units) + middle + repeated(pad, pads) + tail;
  }
};

std::vector<Shape> shapes() {
  return {
      {"zeros in an unknown member of a message", 3, 5,
       R"({"t":"msg","mid":"m","text":"x","ts":1,"x":[)", "0", 1, "", "", "]}"},
      {"empty arrays in an unknown member of a greeting", 0, 10,
       R"({"t":"hello",)" + kHelloFields + R"(,"x":[)", "[]", 1, "", "", "]}"},
      {"empty objects under many keys of a goodbye", 15, 1, R"({"t":"bye",)", R"("k":{})", 1, "",
       "", "}"},
      {"empty strings in an unknown member of a message to everyone", 5, 5,
       R"({"t":"everyone","mid":"m","text":"x","ts":1,"x":[)", R"("")", 1, "", "", "]}"},
      {"an acceptance resuming and skipping, as objects", 7, 4,
       R"({"t":"accept","tid":"t","resume":[)", R"({"idx":0,"offset":0})", 3, R"(],"skip":[)", "0",
       "]}"},
      {"an acceptance resuming and skipping, as arrays", 7, 4, R"(["accept","t",[)", "[0,0]", 3,
       "],[", "0", "]]"},
      {"an offer of files and folders, as objects", 6, 9,
       R"({"t":"offer","tid":"t","tops":[{"name":"a","dir":true}],"files":[)",
       R"({"rel":"a","size":0})", 3, R"(],"dirs":[)", R"("")", R"(],"total":0})"},
      {"an offer of files and folders, as arrays", 6, 9, R"(["offer","t",[["a",true]],[)",
       R"(["a",0])", 3, "],[", R"("")", "],0]"},
  };
}

// Frames of every kind, either side's, in both forms, read up to the limit
// on their values and are refused at the value beyond it.
TEST(FrameFromJson, AFrameOfMoreValuesThanTheLimitIsRefused) {
  const std::string beyond = "too many values at line 1 column ";
  for (const Shape& shape : shapes()) {
    auto at_limit = frame_from_json(shape.text(kMaxFrameValues));
    ASSERT_TRUE(at_limit.ok()) << shape.what << ": " << at_limit.error().message();
    EXPECT_EQ(at_limit->index(), shape.tag) << shape.what;
    auto over = frame_from_json(shape.text(kMaxFrameValues + 1));
    ASSERT_FALSE(over.ok()) << shape.what;
    EXPECT_EQ(over.error().message().substr(0, beyond.size()), beyond) << shape.what;
    EXPECT_EQ(over.error().kind(), ErrorKind::InvalidData) << shape.what;
  }
}

// `unit` repeated inside `head` and `tail` for as long as the frame stays
// within its 16 MiB.
std::string filled(const std::string& head, std::string_view unit, const std::string& tail) {
  const std::size_t room = kMaxFrameSize - head.size() - tail.size();
  return head + repeated(unit, (room + 1) / (unit.size() + 1)) + tail;
}

// The largest offer a device may send, its paths long enough to fill 16 MiB.
std::string largest_offer_of_long_paths() {
  Offer offer{"t", {}, {}, {}, 20000};
  for (int i = 0; i < 100; ++i) offer.tops.push_back({"top" + std::to_string(i), true});
  const std::string path = "top0/" + std::string(790, 'p');
  for (int i = 0; i < 20000; ++i) {
    offer.files.push_back({path + std::to_string(i), 1});
    offer.dirs.push_back("top1/" + std::to_string(i));
  }
  return frame_to_json(frame::Offer{std::move(offer)});
}

long kib(const std::string& text) { return static_cast<long>(text.size() / 1024); }

// How far decoding `text` lifts the peak of resident memory, in KiB, told
// with the frame's size; nothing where it cannot be measured.
std::optional<long> decoding_growth_kib(const char* what, const std::string& text) {
  // Memory freed by earlier work would hide what decoding takes.
  platform::release_free_memory();
  const std::optional<long> growth = testing::peak_growth_kib([&] { (void)frame_from_json(text); });
  if (growth)
    std::cout << what << ": " << *growth << " KiB for a frame of " << kib(text) << " KiB\n";
  return growth;
}

// Decoding a frame of the largest size holds at most a few times its size,
// whatever its shape: values of two bytes, which a tree of parsed values
// holds in about 20 times as much, are refused at the limit, and the texts
// of a frame's strings are held once, moved from the tree into the frame.
TEST(FrameFromJson, DecodingHoldsAFewTimesTheFramesSizeWhateverItsShape) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  const std::string reason_head =
      R"({"t":"cancel","tid":"t","x":[)" + repeated("0", kMaxFrameValues - 4) + R"(],"reason":")";
  const Case cases[] = {
      {"zeros in an unknown member of a message",
       filled(R"({"t":"msg","mid":"m","text":"x","ts":1,"x":[)", "0", "]}"), false},
      {"tiny files in an offer", filled(R"(["offer","t",[["a",true]],[)", R"(["a",0])", "],[],0]"),
       false},
      {"many keys", filled(R"({"t":"bye",)", R"("k":0)", "}"), false},
      {"a reason filling the frame behind zeros up to the limit",
       reason_head + std::string(kMaxFrameSize - reason_head.size() - 2, 'r') + R"("})", true},
      {"the largest valid offer, of long paths", largest_offer_of_long_paths(), true},
  };
  for (const Case& c : cases) {
    ASSERT_LE(c.text.size(), kMaxFrameSize) << c.what;
    ASSERT_GT(c.text.size(), kMaxFrameSize * 9 / 10) << c.what;
    const std::optional<long> growth = decoding_growth_kib(c.what, c.text);
    if (!growth) GTEST_SKIP() << testing::kMemoryBoundsSkipped;
    EXPECT_LE(*growth, 3 * kib(c.text)) << c.what;
    EXPECT_EQ(frame_from_json(c.text).ok(), c.reads) << c.what;
  }
}

// The largest offer a device may send in the array form, its paths long
// enough to fill 16 MiB.
std::string largest_offer_as_arrays() {
  std::string text = R"(["offer","t",[)";
  for (int i = 0; i < 100; ++i)
    text += (i > 0 ? "," : "") + ("[\"top" + std::to_string(i) + "\",true]");
  text += "],[";
  const std::string path = "top0/" + std::string(790, 'p');
  for (int i = 0; i < 20000; ++i)
    text += (i > 0 ? ",[\"" : "[\"") + path + std::to_string(i) + "\",1]";
  text += "],[";
  for (int i = 0; i < 20000; ++i)
    text += (i > 0 ? ",\"top1/" : "\"top1/") + std::to_string(i) + "\"";
  return text + "],20000]";
}

// An offer of `files` files of one byte whose paths are `path_bytes` long.
std::string offer_of_paths(int files, std::size_t path_bytes) {
  Offer offer{"t", {{"d", true}}, {}, {}, static_cast<std::uint64_t>(files)};
  for (int i = 0; i < files; ++i) {
    std::string rel = "d/" + std::to_string(i) + "-";
    rel.resize(std::max(rel.size(), path_bytes), 'p');
    offer.files.push_back({std::move(rel), 1});
  }
  return frame_to_json(frame::Offer{std::move(offer)});
}

// Decoding a frame holds no more than frame_decoding_bound says, which a
// reader weighs before it decodes a frame that came in pieces (a node
// counts it among what the offers hold, before any of the frame is made):
// offers of long paths and of short ones, the largest valid offer in either
// form, and frames that fill 16 MiB up to the limit on values or with one
// text where the frame reads or fails. A tree of parsed values beside the
// frame being made, texts grown by appending and lists grown as they are
// read held up to 12 times as much (the largest valid offer 22 MB, a text
// of the wrong type 196 MB).
TEST(FrameFromJson, DecodingHoldsNoMoreThanItsBound) {
  // The system counts resident pages per processor and sums them
  // approximately: a measure may be off by some 150 KiB either way.
  constexpr long kMeasureKib = 256;
  const std::string reason_head =
      R"({"t":"cancel","tid":"t","x":[)" + repeated("0", kMaxFrameValues - 4) + R"(],"reason":")";
  std::string tag_last = offer_of_paths(2877, 2700);
  tag_last.replace(1, std::string_view(R"("t":"offer",)").size(), "");
  tag_last.insert(tag_last.size() - 1, R"(,"t":"offer")");
  const std::string big = std::string(kMaxFrameSize - 100, 'x');
  const std::string dels = std::string(kMaxFrameSize - 100, '\x7f');
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"the largest valid offer, of long paths", largest_offer_of_long_paths()},
      {"the largest valid offer, as arrays", largest_offer_as_arrays()},
      {"20,000 files under paths of 16 bytes", offer_of_paths(20000, 16)},
      {"10,000 files under paths of 40 bytes", offer_of_paths(10000, 40)},
      {"2,877 files under paths of 2,700 bytes", offer_of_paths(2877, 2700)},
      {"the same, the tag last", tag_last},
      {"305 files under paths of 3,000 bytes", offer_of_paths(305, 3000)},
      {"20 files under paths of 3,000 bytes", offer_of_paths(20, 3000)},
      {"an offer at the limit on values, as objects", shapes()[6].text(kMaxFrameValues)},
      {"an offer at the limit on values, as arrays", shapes()[7].text(kMaxFrameValues)},
      {"tiny files beyond the limit on values",
       filled(R"(["offer","t",[["a",true]],[)", R"(["a",0])", "],[],0]")},
      {"a reason filling the frame behind zeros up to the limit",
       reason_head + std::string(kMaxFrameSize - reason_head.size() - 2, 'r') + R"("})"},
      {"a path of escapes filling the frame",
       R"({"t":"offer","tid":"t","tops":[{"name":"d","dir":true}],"files":[{"rel":")" +
           repeated("\\n", (kMaxFrameSize - 200) / 3) + R"(","size":1}],"dirs":[],"total":1})"},
      {"a text of the wrong type filling the frame",
       R"({"t":"offer","tid":"t","tops":")" + dels + R"(","files":[],"dirs":[],"total":0})"},
      {"a tag filling the frame", R"({"t":")" + big + R"("})"},
      {"a name of an enumeration filling the frame",
       R"({"t":"hello","kind":{")" + big + R"(":null}})"},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.text.size(), kMaxFrameSize) << c.what;
    const std::size_t bound = frame_decoding_bound(c.text);
    const std::optional<long> held =
        testing::held_at_peak_kib([&] { (void)frame_from_json(c.text); });
    if (!held) GTEST_SKIP() << testing::kMemoryBoundsSkipped;
    std::cout << c.what << ": " << *held << " KiB held at the peak, bound " << bound / 1024
              << " KiB, frame " << kib(c.text) << " KiB\n";
    EXPECT_LE(*held, static_cast<long>(bound / 1024) + kMeasureKib) << c.what;
  }
}

// A frame's texts are moved from the parsed values into the frame, not
// copied: decoding a frame that is one long text, in each kind of field that
// holds texts (a text, a text that may be absent, a list of texts, the texts
// of a list of records), holds that text about once beside the frame's JSON,
// not twice.
TEST(FrameFromJson, TheTextsOfADecodedFrameAreHeldOnce) {
  const std::string text(8 * 1024 * 1024, 't');
  Offer files{"t", {{"d", true}}, {}, {}, 0};
  Offer folders{"t", {{"d", true}}, {}, {}, 0};
  for (int i = 0; i < 2048; ++i) {
    const std::string path = "d/" + std::to_string(i) + "-" + std::string(4000, 'p');
    files.files.push_back({path, 1});
    folders.dirs.push_back(path);
  }
  files.total = files.files.size();
  const struct {
    const char* what;
    std::string json;
  } cases[] = {
      {"a message's text", frame_to_json(frame::Msg{"m", text, 1})},
      {"a cancel's reason", frame_to_json(frame::Cancel{"t", text})},
      {"the paths of an offer's files", frame_to_json(frame::Offer{std::move(files)})},
      {"the folders of an offer", frame_to_json(frame::Offer{std::move(folders)})},
  };
  for (const auto& c : cases) {
    const std::optional<long> growth = decoding_growth_kib(c.what, c.json);
    if (!growth) GTEST_SKIP() << testing::kMemoryBoundsSkipped;
    // Twice the text when it is copied.
    EXPECT_LE(*growth, kib(c.json) * 5 / 4) << c.what;
    auto decoded = frame_from_json(c.json);
    ASSERT_TRUE(decoded.ok()) << c.what;
    EXPECT_EQ(frame_to_json(*decoded), c.json) << c.what;
  }
}

}  // namespace
}  // namespace wf
