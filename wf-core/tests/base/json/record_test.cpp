/*
 * Checks how parsed JSON values become typed C++ values, and which error text a bad value gives.
 * The tests parse literal text with `parsed`, pass the value to a reader and compare the result or
 * the whole message, so the wording of the messages is fixed here too. `read_sample` shows how the
 * parts work together: `read_record` matches an object's keys or an array's positions to field
 * indexes and hands the values to a callback, which calls the reader for that field's type.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include "json/parsed_text.h"
#include "json/reader.h"

namespace wf::json {
namespace {

using testing::parsed;

// The form of the literal decides the description, not its value: `1.0` stays a floating point
// though it is whole, and `-0` becomes `-0.0` because an integer cannot hold a negative zero.
// Strings are escaped again, while sequences and maps are named by kind alone.
TEST(JsonRecord, ValueDescriptions) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e20", "floating point `1e20`"},
      {"-0", "floating point `-0.0`"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"null", "null"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parsed(c.json)), c.text) << c.json;
}

// A whole number outside the range is an invalid value; a floating point or a string is an invalid
// type, even `1.0` or `"1"`. The rows sit at the limits: 65536 is 2^16, 4294967296 is 2^32, and
// 18446744073709551615 is 2^64 - 1, which only u64 accepts.
TEST(JsonRecord, IntegerFields) {
  struct Case {
    std::string json;
    std::string u16, u32, u64, i64;  // "" when accepted
  };
  const Case cases[] = {
      {"65535", "", "", "", ""},
      {"65536", "invalid value: integer `65536`, expected u16", "", "", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u16",
       "invalid value: integer `4294967296`, expected u32", "", ""},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u16",
       "invalid value: integer `18446744073709551615`, expected u32", "",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"-1", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64",
       ""},
      {"1.0", "invalid type: floating point `1.0`, expected u16",
       "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected u64",
       "invalid type: floating point `1.0`, expected i64"},
      {"\"1\"", "invalid type: string \"1\", expected u16",
       "invalid type: string \"1\", expected u32", "invalid type: string \"1\", expected u64",
       "invalid type: string \"1\", expected i64"},
  };
  // Generic, so that it takes the result of any of the four readers. An accepted value gives an
  // empty text, which matches the empty columns of the table.
  auto text = [](const auto& r) { return r.ok() ? std::string() : r.error().message(); };
  for (const auto& c : cases) {
    Value v = parsed(c.json);
    EXPECT_EQ(text(read_u16(v)), c.u16) << c.json;
    EXPECT_EQ(text(read_u32(v)), c.u32) << c.json;
    EXPECT_EQ(text(read_u64(v)), c.u64) << c.json;
    EXPECT_EQ(text(read_i64(v)), c.i64) << c.json;
  }
}

// A variant without data is written as its bare name or as a map with that name as the single key
// and `null` or `{}` as the value. Names match by case, so `Chat` is unknown.
TEST(JsonRecord, UnitVariants) {
  static constexpr std::string_view kNames[] = {"chat", "transfer"};
  struct Case {
    std::string json;
    std::string error;  // "" when it reads as transfer
  };
  const Case cases[] = {
      {R"("transfer")", ""},
      {R"({"transfer":null})", ""},
      {R"({"transfer":{}})", ""},
      {R"("Chat")", "unknown variant `Chat`, expected `chat` or `transfer`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"chat":null,"transfer":null})", "invalid value: map, expected map with a single key"},
      {R"({"transfer":1})", "invalid type: integer `1`, expected unit"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_unit_variant(parsed(c.json), kNames);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
      // The result is an index into `kNames`, and `transfer` is at 1.
      EXPECT_EQ(*r, 1u);
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
  // Two names are joined by "or", as in the rows above; from three on, the message lists them
  // after "one of".
  static constexpr std::string_view kThree[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", kThree).message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// A record of three fields: a required text, a defaulted number and an
// optional text.
struct Sample {
  std::string name;
  // No accepted row below writes 7, so a 7 in the result means that the field was left out and
  // kept this value.
  std::uint32_t count = 7;
  std::optional<std::string> note;
};

// The order binds two things: the position is the index that `read_sample` switches on, and also
// the field's place in the array form. Moving a row here means changing the switch as well.
constexpr FieldSpec kSampleFields[] = {
    {"name", Presence::Required},
    {"count", Presence::Defaulted},
    {"note", Presence::Optional},
};
constexpr RecordSpec kSample{"struct Sample", kSampleFields};

// Fills `s` field by field and returns it only when the whole record was read. An error from a
// field's reader leaves the callback as its status, and the outer `WF_TRY` passes it on, so a
// half-filled `Sample` does not get out. Fields that are not in the input keep their initialisers.
Result<Sample> read_sample(const Value& v) {
  Sample s;
  WF_TRY(read_record(v, kSample, [&](std::size_t i, const Value& f) -> Status {
    switch (i) {
      case 0: {
        WF_TRY_ASSIGN(s.name, read_string(f));
        return {};
      }
      case 1: {
        WF_TRY_ASSIGN(s.count, read_u32(f));
        return {};
      }
      default: {
        // `read_optional` takes the `null` before `read_string` could refuse it, so `"note":null`
        // means no note, whereas `"count":null` is an error.
        WF_TRY_ASSIGN(s.note, read_optional<std::string>(f, read_string));
        return {};
      }
    }
  }));
  return s;
}

// Unknown keys such as `x` are skipped, and `Name` is one of them, which is why `name` is then
// missing. A repeated key is refused even with the same value. An array may end early once the
// required fields are there, but may not run past the last field.
TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    std::string json;
    std::string error;
    // Rows may leave out these last members. Their defaults equal those of `Sample`, so the row
    // for `{"name":"a"}` still expects a count of 7 and no note.
    std::string name = {};
    std::uint32_t count = 7;
    std::optional<std::string> note = {};
  };
  const Case cases[] = {
      {R"({"name":"a"})", "", "a"},
      {R"({"note":null,"name":"a","count":3,"x":[[{}]]})", "", "a", 3},
      {R"({"name":"a","note":"n"})", "", "a", 7, "n"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {R"({"name":"a","count":null})", "invalid type: null, expected u32"},
      {R"({"Name":"a"})", "missing field `name`"},
      {R"(["a"])", "", "a"},
      {R"(["a",2,"n"])", "", "a", 2, "n"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements"},
      {R"(["a",2,null,4])", "invalid length 4, expected 3 elements in sequence"},
      {"5", "invalid type: integer `5`, expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = read_sample(parsed(c.json));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    EXPECT_EQ(r->name, c.name) << c.json;
    EXPECT_EQ(r->count, c.count) << c.json;
    EXPECT_EQ(r->note, c.note) << c.json;
  }
}

// A short array names the position of the required field that is due, not
// the array's length, when defaulted fields stand between.
TEST(JsonRecord, ShortArrayNamesTheMissingPosition) {
  constexpr FieldSpec fields[] = {
      {"a", Presence::Required}, {"b", Presence::Defaulted}, {"c", Presence::Required}};
  const RecordSpec spec{"struct Gap", fields};
  // Accepts whatever value it is given, so that the length is all that can fail.
  auto ignore = [](std::size_t, const Value&) { return Status(); };
  // `[1]` fills `a` at position 0; `b` at 1 may be absent, so the missing `c` is reported as
  // length 2, though the array holds one element.
  EXPECT_EQ(read_record(parsed("[1]"), spec, ignore).error().message(),
            "invalid length 2, expected struct Gap with 3 elements");
  EXPECT_EQ(read_record(parsed("[]"), spec, ignore).error().message(),
            "invalid length 0, expected struct Gap with 3 elements");
  EXPECT_TRUE(read_record(parsed("[1,2,3]"), spec, ignore).ok());
}

// Both 70000 and `"x"` are unfit for u16; the error is about 70000, which comes first. It is the
// element's own message, without its position in the list.
TEST(JsonRecord, ListsReportTheFirstBadElement) {
  auto r = read_list<std::uint16_t>(parsed("[1,2,70000,\"x\"]"), read_u16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid value: integer `70000`, expected u16");
  auto n = read_list<std::uint16_t>(parsed("null"), read_u16);
  EXPECT_EQ(n.error().message(), "invalid type: null, expected a sequence");
  EXPECT_TRUE(read_list<std::uint16_t>(parsed("[]"), read_u16)->empty());
}

}  // namespace
}  // namespace wf::json
