/*
 * Reads and writes structs as JSON from one description per type, the `fields` specialisations
 * below, and checks the texts, the values read back and the error messages. Sample and Part are
 * the records described; the tests turn them into text with a Writer, or parse a text and hand the
 * value to read_as or read_fields. The unnamed namespace is closed around the specialisations
 * because a template can only be specialised in a namespace that encloses it, and they must come
 * before the first use of the records.
 */
#include "json/fields.h"

#include <gtest/gtest.h>

#include <charconv>
#include <map>

#include "json/parsed_text.h"
#include "json/reader.h"

namespace wf::json {
namespace {

enum class Hue : std::uint8_t { Red, Green };
// Matched to Hue by position: Green is 1 and index 1 is "green", so the two lists must keep the
// same order.
constexpr std::array<std::string_view, 2> kHueNames = {"red", "green"};

struct Part {
  std::string label;
  std::vector<std::string> tags;  // left out of the sparse form when empty
  friend bool operator==(const Part&, const Part&) = default;
};

// One field of every form a record may give its fields.
struct Sample {
  std::string name;
  std::uint16_t port = 0;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::int64_t ts = 0;
  bool on = false;
  Hue hue = Hue::Red;
  std::optional<std::string> note;
  std::vector<Part> parts;
  std::map<std::string, Hue> hues;
  std::vector<std::uint64_t> sizes;  // each as a decimal text
  // Differs from the empty string on purpose of the tests below: it tells a field left at its
  // initial value from one that holds its type's default.
  std::string alias = "none";
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Takes a JSON string, not a number; for another type the caller gets read_string's error, such as
// "invalid type: integer `2`, expected a string".
Result<std::uint64_t> read_decimal(const Value& v) {
  WF_TRY_ASSIGN(std::string text, read_string(v));
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so for "1x" it gives 1 without an
  // error and only the end check refuses the text. A number beyond 64 bits is caught by ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return invalid_value(describe(v), "a decimal text");
  }
  return n;
}

// Pairs the reader with its writer for one element. The `sizes` field applies it to each entry, so
// {0, 12} is written as ["0","12"].
constexpr auto kDecimal =
    codec(&read_decimal, [](Writer& w, std::uint64_t n) { w.string(std::to_string(n)); });

}  // namespace

// With no presence given, `label` is required. `tags` may be missing, which is what lets the
// sparse form drop it when empty and still read back.
template <>
inline constexpr auto fields<Part> = Record{
    "struct Part",
    field("label", &Part::label),
    field("tags", &Part::tags, Presence::Defaulted, OmitDefault{}),
};

// The order here is the order of the written members and also of the elements when a record is
// read from an array. Presence and OmitDefault may be given either way round, as `alias` shows.
template <>
inline constexpr auto fields<Sample> = Record{
    "struct Sample",
    field("name", &Sample::name),
    field("port", &Sample::port),
    field("count", &Sample::count),
    field("total", &Sample::total),
    field("ts", &Sample::ts),
    field("on", &Sample::on, Presence::Defaulted),
    field("hue", &Sample::hue, kHueNames),
    field("note", &Sample::note, Presence::OptionalInObject, OmitDefault{}),
    field("parts", &Sample::parts),
    field("hues", &Sample::hues, kHueNames, Presence::Defaulted),
    field("sizes", &Sample::sizes, kDecimal, Presence::Defaulted, OmitDefault{}),
    field("alias", &Sample::alias, OmitDefault{}, Presence::Defaulted),
};

namespace {

using testing::parsed;

Sample full_sample() {
  Sample s;
  s.name = "a\"b";
  // The three unsigned fields hold the largest value of their width, so a narrower type on the way
  // in or out would change the text.
  s.port = 65535;
  s.count = 4294967295;
  s.total = 18446744073709551615u;
  s.ts = -5;
  s.on = true;
  s.hue = Hue::Green;
  s.note = "n";
  // The first part has no tags, and this is the one place where the full and sparse texts of this
  // sample differ.
  s.parts = {{"p", {}}, {"q", {"x", "y"}}};
  // The map sorts its keys, so "a" is written before "b" although it is given second.
  s.hues = {{"b", Hue::Green}, {"a", Hue::Red}};
  s.sizes = {0, 12};
  s.alias = "al";
  return s;
}

std::string text_of(const Sample& s, WriteForm form) {
  std::string out;
  Writer w(out);
  write_as(w, s, form);
  return out;
}

TEST(JsonFields, WritesBothFormsAndReadsThemBack) {
  struct Case {
    Sample sample;
    std::string full, sparse;
  };
  // Once the alias is cleared, each field holds its type's default. The sparse text then loses
  // `note`, `sizes` and `alias`, which carry OmitDefault, but keeps "parts":[] and "hues":{},
  // which do not.
  Sample defaults_held;
  defaults_held.alias.clear();
  const Case cases[] = {
      {full_sample(),
       R"({"name":"a\"b","port":65535,"count":4294967295,"total":18446744073709551615,"ts":-5,)"
       R"("on":true,"hue":"green","note":"n","parts":[{"label":"p","tags":[]},)"
       R"({"label":"q","tags":["x","y"]}],"hues":{"a":"red","b":"green"},"sizes":["0","12"],)"
       R"("alias":"al"})",
       R"({"name":"a\"b","port":65535,"count":4294967295,"total":18446744073709551615,"ts":-5,)"
       R"("on":true,"hue":"green","note":"n","parts":[{"label":"p"},)"
       R"({"label":"q","tags":["x","y"]}],"hues":{"a":"red","b":"green"},"sizes":["0","12"],)"
       R"("alias":"al"})"},
      // The sparse form leaves out what equals the type's default (an empty
      // alias), not what equals the record's initial value ("none").
      {defaults_held,
       R"({"name":"","port":0,"count":0,"total":0,"ts":0,"on":false,"hue":"red","note":null,)"
       R"("parts":[],"hues":{},"sizes":[],"alias":""})",
       R"({"name":"","port":0,"count":0,"total":0,"ts":0,"on":false,"hue":"red","parts":[],)"
       R"("hues":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.sample, WriteForm::Full), c.full);
    EXPECT_EQ(text_of(c.sample, WriteForm::Sparse), c.sparse);
    auto from_full = read_as<Sample>(parsed(c.full));
    ASSERT_TRUE(from_full.ok()) << c.full << ": " << from_full.error().message();
    // The full form names each field, so even the empty alias survives, and "note":null reads as
    // no note.
    EXPECT_EQ(*from_full, c.sample) << c.full;
  }
  // What the sparse form left out reads as the defaults again, but for the
  // alias, which keeps the record's initial value.
  auto from_sparse = read_as<Sample>(parsed(cases[0].sparse));
  ASSERT_TRUE(from_sparse.ok()) << from_sparse.error().message();
  EXPECT_EQ(*from_sparse, full_sample());
  auto short_one = read_as<Sample>(parsed(cases[1].sparse));
  ASSERT_TRUE(short_one.ok()) << short_one.error().message();
  EXPECT_EQ(short_one->alias, "none");
}

TEST(JsonFields, SpecFollowsTheDescription) {
  const RecordSpec& spec = record_spec<Sample>();
  EXPECT_EQ(spec.expecting, "struct Sample");
  struct Expected {
    std::string_view key;
    Presence presence;
  };
  const Expected expected[] = {
      {"name", Presence::Required},   {"port", Presence::Required},
      {"count", Presence::Required},  {"total", Presence::Required},
      {"ts", Presence::Required},     {"on", Presence::Defaulted},
      {"hue", Presence::Required},    {"note", Presence::OptionalInObject},
      {"parts", Presence::Required},  {"hues", Presence::Defaulted},
      {"sizes", Presence::Defaulted}, {"alias", Presence::Defaulted},
  };
  ASSERT_EQ(spec.fields.size(), std::size(expected));
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    EXPECT_EQ(spec.fields[i].key, expected[i].key) << i;
    EXPECT_EQ(spec.fields[i].presence, expected[i].presence) << expected[i].key;
    // The index found by key must be the position in the description.
    EXPECT_EQ(field_index(spec, expected[i].key), i);
  }
  // A second call must give the same object, not one built anew.
  EXPECT_EQ(&record_spec<Sample>(), &spec);
}

TEST(JsonFields, ReadingGivesTheFirstProblemInTextOrder) {
  // Holds the required fields except `parts`, so object("") fails for that one field and the other
  // cases add it to get further.
  const std::string head = R"("name":"n","port":1,"count":2,"total":3,"ts":4,"hue":"red")";
  // `more` is pasted right after the head, so it has to start with its own comma.
  auto object = [&](const std::string& more) { return "{" + head + more + "}"; };
  struct Case {
    std::string json;
    std::string error;
    // Decides what may stand beside an enum name written as an object: {"red":{}} reads by default
    // and is refused under NullOnly.
    UnitValue accept = UnitValue::NullOrEmptyObject;
  };
  // The two short `port` cases lack `name` as well, yet report the port: missing fields are told
  // only after what the text holds. The array with 8 elements ends just before `parts`, the ninth
  // field, which is required.
  const Case cases[] = {
      {object(""), "missing field `parts`"},
      {object(R"(,"parts":[],"port":2)"), "duplicate field `port`"},
      // A bad value before a repeated key is told first, and the other way round.
      {R"({"port":"x","port":1})", "invalid type: string \"x\", expected u16"},
      {R"({"port":1,"port":"x"})", "duplicate field `port`"},
      {object(R"(,"parts":[{"label":"a"},{"label":5}])"),
       "invalid type: integer `5`, expected a string"},
      {object(R"(,"parts":[["a",["t"],1]])"), "invalid length 3, expected 2 elements in sequence"},
      {object(R"(,"parts":[],"hues":{"a":"blue"})"),
       "unknown variant `blue`, expected `red` or `green`"},
      {object(R"(,"parts":[],"hues":[])"), "invalid type: sequence, expected a map"},
      {object(R"(,"parts":[],"hues":{"a":{"red":{}}})"), "invalid type: map, expected unit",
       UnitValue::NullOnly},
      {object(R"(,"parts":[],"sizes":["1",2])"), "invalid type: integer `2`, expected a string"},
      {object(R"(,"parts":[],"sizes":["1x"])"),
       "invalid value: string \"1x\", expected a decimal text"},
      {object(R"(,"parts":[],"on":null)"), "invalid type: null, expected a boolean"},
      {R"(["n",1,2,3,4,true,"red",null])",
       "invalid length 8, expected struct Sample with 12 elements"},
      {"5", "invalid type: integer `5`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = read_as<Sample>(parsed(c.json), c.accept);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }

  // A repeated key in a map is no error, unlike a repeated field of a record: "a" is first red,
  // then green, and green stays.
  auto later_wins =
      read_as<Sample>(parsed(object(R"(,"parts":[],"hues":{"a":"red","a":{"green":{}}})")));
  ASSERT_TRUE(later_wins.ok()) << later_wins.error().message();
  EXPECT_EQ(later_wins->hues, (std::map<std::string, Hue>{{"a", Hue::Green}}));
  EXPECT_EQ(later_wins->alias, "none");
}

TEST(JsonFields, MissingFieldsKeepWhatTheRecordHeld) {
  Sample s = full_sample();
  // The array stops after the ninth field, so `hues`, `sizes` and `alias` keep what full_sample
  // gave them. A null or an empty array is a value and not a gap: it clears `note` and `parts`.
  ASSERT_TRUE(read_fields(parsed(R"(["m",2,3,4,5,false,"red",null,[]])"), s).ok());
  Sample expected = full_sample();
  expected.name = "m";
  expected.port = 2;
  expected.count = 3;
  expected.total = 4;
  expected.ts = 5;
  expected.on = false;
  expected.hue = Hue::Red;
  expected.note.reset();
  expected.parts.clear();
  EXPECT_EQ(s, expected);
}

}  // namespace
}  // namespace wf::json
