/*
 * Checks the reading of an enumeration whose variant is named by a tag stored beside its fields.
 * Reading takes two steps: `read_tagged` finds and checks the tag, then the content's `tag()`
 * decides which field layout is passed to `read_fields`. `read_shape` runs both and turns either
 * outcome into one text, so a table row states success and failure in the same way.
 */
#include "json/tagged.h"

#include <gtest/gtest.h>

#include "json/parsed_text.h"
#include "json/reader.h"

namespace wf::json {
namespace {

using testing::parsed;

// The order counts: a number as the tag is an index into this list, so `"type":1` means `pair`,
// and `read_shape` takes index 0 for `none`.
constexpr std::string_view kTags[] = {"none", "pair"};
constexpr TaggedSpec kSpec = {"internally tagged enum Shape", "type", kTags};

// A two-variant enumeration: "none" without fields, "pair" with a required
// text and a defaulted number.
struct Pair {
  std::string a;
  std::uint64_t b = 9;
};
// `a` states no presence and is required: `{"type":"pair"}` gives "missing field `a`".
constexpr FieldSpec kPairFields[] = {{"a"}, {"b", Presence::Defaulted}};

// "none", "pair a b" or the error text.
std::string read_shape(std::string_view json) {
  const Value v = parsed(json);
  auto content = read_tagged(v, kSpec);
  if (!content) return content.error().message();
  if (content->tag() == 0) {
    // With no fields, an object's other keys are skipped as unknown, but an array may hold nothing
    // after the tag: `[0,1]` is refused.
    auto st = content->read_fields(RecordSpec{"unit variant Shape::None", {}},
                                   [](std::size_t, const Value&) { return Status(); });
    return st ? "none" : st.error().message();
  }
  Pair p;
  auto st = content->read_fields(
      RecordSpec{"struct variant Shape::Pair", kPairFields}, [&](std::size_t i, const Value& f) {
        return i == 0 ? assign(read_string(f), p.a) : assign(read_u64(f), p.b);
      });
  if (!st) return st.error().message();
  return "pair " + p.a + " " + std::to_string(p.b);
}

// In the array form the tag comes first and is not counted in the lengths: `["pair","x",3,4]` is
// reported as length 3. A tag of 2 is an index out of range and so an invalid value, while -1 is
// refused as a type.
TEST(JsonTagged, ObjectAndArrayForms) {
  struct Case {
    std::string json;
    std::string result;
  };
  const Case cases[] = {
      {R"({"type":"none"})", "none"},
      {R"({"type":"none","a":[1,{"x":null}]})", "none"},
      {R"({"a":"x","type":"pair"})", "pair x 9"},
      {R"({"type":1,"a":"x","b":2})", "pair x 2"},
      {R"({"type":"pair","a":"x","a":"y"})", "duplicate field `a`"},
      {R"({"type":"pair"})", "missing field `a`"},
      {R"({"a":"x"})", "missing field `type`"},
      {R"({"type":"pair","type":"pair","a":"x"})", "duplicate field `type`"},
      {R"({"type":"Pair","a":"x"})", "unknown variant `Pair`, expected `none` or `pair`"},
      {R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"(["none"])", "none"},
      {R"([0,1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["pair","x"])", "pair x 9"},
      {R"(["pair","x",3])", "pair x 3"},
      {R"(["pair"])", "invalid length 0, expected struct variant Shape::Pair with 2 elements"},
      {R"(["pair","x",3,4])", "invalid length 3, expected 2 elements in sequence"},
      {R"([])", "missing field `type`"},
      {R"("pair")", "invalid type: string \"pair\", expected internally tagged enum Shape"},
      {"null", "invalid type: null, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_shape(c.json), c.result) << c.json;
}

}  // namespace
}  // namespace wf::json
