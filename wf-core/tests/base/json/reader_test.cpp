/*
 * Pins down the JSON reader and writer by exact results: error messages with their positions, the
 * limits on depth and number of values, the type each number gets, string escapes and the compact
 * and pretty forms. Tests give a whole text to parse(), or drive a Parser directly where a value
 * limit or reading member by member matters. Several writer tests get their input from parse() or
 * read their output back with it, so a change in the reader can fail them too.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/writer.h"

namespace wf::json {
namespace {

struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      // Fewer than four characters left: the end of the input, even when
      // they are no hex digits.
      {"\"\\u1x", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\\uzz", "EOF while parsing a string at line 1 column 11"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

TEST(JsonReader, DepthBudgetAllows127Levels) {
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  EXPECT_TRUE(parse(nested(127)).ok());
  // The 128th bracket is the one refused, so the column equals the level.
  auto r = parse(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays draw on the same budget.
  std::string mixed;
  // Each round opens an object and an array, so 64 rounds make 128 levels.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_FALSE(parse(mixed).ok());
  // The text is also never closed, so failure alone would prove nothing; the message shows that
  // the limit was met before the end of the input.
  EXPECT_NE(parse(mixed).error().message().find("recursion limit exceeded"), std::string::npos);
}

// Every value counts, containers too, at any depth; a key goes with its
// value. The value beyond the limit fails where it starts.
TEST(JsonReader, AValueLimitCountsEveryValueAndFailsAtTheOneBeyond) {
  // Five values: the outer array, 0, the object, "b" and the empty array.
  const std::string text = R"([0,{"a":"b"},[]])";
  struct Case {
    std::size_t limit;
    std::string message;  // empty: the text reads
  };
  // The values start at columns 1, 2, 4, 9 and 14. With a limit of 4 the fifth, the empty array at
  // column 14, fails; with 3 it is "b" at column 9, since the key "a" is not counted by itself.
  // With 0 not even the outer array may start.
  const Case cases[] = {
      {5, ""},
      {4, "too many values at line 1 column 14"},
      {3, "too many values at line 1 column 9"},
      {0, "too many values at line 1 column 1"},
  };
  for (const Case& c : cases) {
    Parser p(text, c.limit);
    auto r = p.parse_value();
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.limit << ": " << r.error().message();
      // A limit that is just large enough must not change the result, so it is compared with a
      // plain parse.
      EXPECT_EQ(*r, *parse(text));
    } else {
      ASSERT_FALSE(r.ok()) << c.limit;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(JsonReader, NumberClasses) {
  struct Case {
    std::string input;
    Value::Type type;
  };
  // A whole number without a sign is UInt up to 2^64-1 and a negative one is Int down to -2^63;
  // one step further gives a Double instead of an error. A point or an exponent makes a Double
  // even of a whole value. "-0" is one too, because an integer cannot hold the sign.
  const Case cases[] = {
      {"0", Value::Type::UInt},
      {"18446744073709551615", Value::Type::UInt},
      {"18446744073709551616", Value::Type::Double},  // beyond u64
      {"-1", Value::Type::Int},
      {"-9223372036854775808", Value::Type::Int},
      {"-9223372036854775809", Value::Type::Double},  // beyond i64
      {"-0", Value::Type::Double},
      {"1.0", Value::Type::Double},
      {"1e3", Value::Type::Double},
      {"1E-400", Value::Type::Double},  // underflow reads as zero
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(r->type(), c.type) << c.input;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), 18446744073709551615ULL);
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_EQ(parse("2.5e2")->as_double(), 250.0);
  // Checked by its sign bit, as -0.0 == 0.0 holds and a comparison would not show a lost sign.
  EXPECT_TRUE(std::signbit(parse("-0")->as_double()));
}

TEST(JsonReader, StringsDecodeEscapes) {
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(r->as_string(), c.text) << c.input;
  }
}

TEST(JsonReader, ObjectsKeepRepeatedKeysInOrder) {
  auto r = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r.ok());
  // An object is a list of pairs, so nothing is merged or sorted here. This is what lets read_as
  // see a repeated field and report it.
  const Object& o = r->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[2].second.as_u64(), 3u);
  EXPECT_EQ(r->count("b"), 2u);
  EXPECT_EQ(r->find("a")->as_u64(), 2u);
}

// The calls have a fixed order: enter_object, then next_key, object_colon and parse_value for each
// member, then leave once and finish at the end.
TEST(JsonReader, StreamingInterfaceSeesMembersInOrder) {
  Parser p(R"( {"t":"x", "n":[1,2]} )");
  ASSERT_EQ(p.peek_non_ws(), '{');
  ASSERT_TRUE(p.enter_object().ok());
  // Declared outside the loop, so next_key gets the same variable for each member; the loop itself
  // does not change it.
  bool first = true;
  std::vector<std::string> keys;
  for (;;) {
    auto k = p.next_key(first);
    ASSERT_TRUE(k.ok());
    // Two layers: a failed result is a syntax error, while a good result with nothing in it means
    // the object has ended.
    if (!*k) break;
    keys.push_back(**k);
    ASSERT_TRUE(p.object_colon().ok());
    ASSERT_TRUE(p.parse_value().ok());
  }
  p.leave();
  // The text ends in a blank, so finish must accept white space after the value.
  EXPECT_TRUE(p.finish().ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "n"}));
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // Quotes, backslashes and bytes below 0x20 are escaped, with the short form where JSON has one
  // and four lower-case hex digits otherwise. The slash, 0x7f and UTF-8 bytes pass unchanged.
  append_escaped(out, "q\" b\\ s/ \x01\x1f\b\t\n\f\r \xC3\xA9 \x7f");
  EXPECT_EQ(out, "\"q\\\" b\\\\ s/ \\u0001\\u001f\\b\\t\\n\\f\\r \xC3\xA9 \x7f\"");
}

TEST(JsonWriter, CompactAndPrettyForms) {
  auto v = parse(R"({"a":1,"b":[true,null,"x"],"c":{},"d":[],"e":{"f":-2}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact(*v), R"({"a":1,"b":[true,null,"x"],"c":{},"d":[],"e":{"f":-2}})");
  // Empty containers stay on one line, and there is no line break after the last brace.
  EXPECT_EQ(to_pretty(*v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": -2\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, DoublesReadBackExactly) {
  struct Case {
    double value;
    std::string text;
  };
  // A whole value keeps ".0", since "1" would read back as UInt and not as Double. Large and small
  // values change to an exponent: 1e15 is written out and 1e16 is not, 0.000015 is written out and
  // 0.0000015 is not.
  const Case cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {1e20, "1e20"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      // 2^64: the shortest digits, not the exact integer.
      {18446744073709551616.0, "1.8446744073709552e19"},
      {-1.8446744073709552e19, "-1.8446744073709552e19"},
      {1234.5678, "1234.5678"},
      {0.0001, "0.0001"},
      {0.000015, "0.000015"},
      {0.0000015, "1.5e-6"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    // Compared without a tolerance on purpose: the digits must be enough to give the very same
    // double.
    EXPECT_EQ(parse(c.text).value().as_double(), c.value) << c.text;
  }
}

TEST(JsonRoundTrip, WriterOutputReadsBackEqual) {
  // Gathers the edges: a control character, the largest u64, the smallest i64, a key repeated at a
  // deeper level, and empty containers and strings.
  const char* docs[] = {
      R"({"s":"\u0001é/\"","n":[0,18446744073709551615,-9223372036854775808,0.5],"o":{"k":{"k":[]}}})",
      R"([[],{},"",false])",
  };
  for (const char* d : docs) {
    auto v = parse(d);
    ASSERT_TRUE(v.ok()) << d;
    auto again = parse(to_compact(*v));
    ASSERT_TRUE(again.ok());
    // Values are compared, not texts, because an escape or a number may be spelled differently
    // after writing.
    EXPECT_EQ(*again, *v);
    auto pretty = parse(to_pretty(*v));
    ASSERT_TRUE(pretty.ok());
    EXPECT_EQ(*pretty, *v);
  }
}

}  // namespace
}  // namespace wf::json
