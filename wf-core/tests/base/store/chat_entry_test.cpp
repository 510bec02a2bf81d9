/*
 * Pins the stored form of chat history, both the exact bytes written for entries and
 * acknowledgements and what the reader accepts or refuses, with its exact error messages. The
 * tests are tables of cases: the first writes entries and reads each line back, the second feeds
 * parsed JSON to the entry reader, and the third feeds raw lines to the line reader, which has to
 * tell an acknowledgement from an entry. An error text or key order that changes in the store has
 * to change here as well.
 */
#include "store/chat_entry.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "store/read_case.h"

namespace wf {
namespace {

// Leaves `file` and `delivered` at their defaults, so neither key appears in the expected line
// unless a test sets it.
ChatEntry message(std::string text) {
  ChatEntry e;
  e.kind = EntryKind::Msg;
  e.dir = Direction::Out;
  e.conv = "peer";
  e.sender_id = "me";
  e.sender_name = "Ann";
  e.text = std::move(text);
  e.ts = 1700000000000;
  e.mid = "m1";
  return e;
}

// Leaves `text` unset, so the expected lines hold no "text" key at all. The time of 0 checks that
// a zero is still written.
ChatEntry file_record(std::vector<std::string> paths, bool delivered) {
  ChatEntry e;
  e.kind = EntryKind::File;
  e.dir = Direction::In;
  e.conv = "peer";
  e.sender_id = "peer";
  e.sender_name = "Bo";
  e.file = FileSummary{"2 files", 1234, 2, std::move(paths)};
  e.ts = 0;
  e.mid = "t1";
  e.delivered = delivered;
  return e;
}

TEST(ChatEntry, HistoryLinesByteForByte) {
  struct Case {
    ChatEntry entry;
    std::string line;
  };
  // An empty text is a value and is written as "", unlike an absent one. The negative time has to
  // survive as a signed number.
  ChatEntry negative = message("");
  negative.ts = -1;
  negative.delivered = true;
  const Case cases[] = {
      {message("hi"),
       R"({"kind":"msg","dir":"out","conv":"peer","sender_id":"me","sender_name":"Ann","text":"hi","ts":1700000000000,"mid":"m1"})"},
      {negative,
       R"({"kind":"msg","dir":"out","conv":"peer","sender_id":"me","sender_name":"Ann","text":"","ts":-1,"mid":"m1","delivered":true})"},
      {message("a\nb\"c\\d\x1f\x7f é/\t\b\f\r"),
       R"({"kind":"msg","dir":"out","conv":"peer","sender_id":"me","sender_name":"Ann","text":"a\nb\"c\\d\u001f)"
       "\x7f"
       R"( é/\t\b\f\r","ts":1700000000000,"mid":"m1"})"},
      {file_record({}, false),
       R"({"kind":"file","dir":"in","conv":"peer","sender_id":"peer","sender_name":"Bo","file":{"label":"2 files","bytes":1234,"count":2},"ts":0,"mid":"t1"})"},
      {file_record({"/a/x", "/a/y"}, true),
       R"({"kind":"file","dir":"in","conv":"peer","sender_id":"peer","sender_name":"Bo","file":{"label":"2 files","bytes":1234,"count":2,"paths":["/a/x","/a/y"]},"ts":0,"mid":"t1","delivered":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_entry_line(c.entry), c.line);
    // Reading the line back must give an equal entry, which shows that the omitted keys return as
    // the same defaults.
    auto back = read_chat_line(c.line);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_FALSE(back->is_ack());
    EXPECT_EQ(back->entry(), c.entry);
  }
  EXPECT_EQ(ack_line("m\"1"), R"({"ack":"m\"1"})");
}

// The members come without braces so that entry_with can add more of them. The added text must be
// empty or begin with a comma, and repeating a key on purpose, such as `ts`, produces the
// duplicate-field case.
constexpr std::string_view kEntryKeys =
    R"("kind":"msg","dir":"in","conv":"c","sender_id":"s","sender_name":"n","ts":5,"mid":"m")";

std::string entry_with(std::string_view more) {
  return "{" + std::string(kEntryKeys) + std::string(more) + "}";
}

TEST(ChatEntry, ReadingEntries) {
  struct Case {
    std::string json;
    std::string error;  // empty: read, then `check` holds
    std::function<bool(const ChatEntry&)> check = nullptr;
  };
  // Null counts as absent for `text` and `file` but is an error for `delivered`. In the array form
  // the order is kind, dir, conv, sender_id, sender_name, text, file, ts, mid, delivered, and only
  // the last may be missing: 9 elements are read with `delivered` false, while 8 or 11 are
  // refused.
  const Case cases[] = {
      {entry_with(""), "",
       [](const ChatEntry& e) { return !e.delivered && !e.text && !e.file && e.ts == 5; }},
      {entry_with(R"(,"text":null,"file":null,"delivered":true,"other":[{}])"), "",
       [](const ChatEntry& e) { return e.delivered && !e.text && !e.file; }},
      {entry_with(R"(,"delivered":null)"), "invalid type: null, expected a boolean"},
      {entry_with(R"(,"ts":5)"), "duplicate field `ts`"},
      {R"({"kind":"msg","dir":"in","conv":"c","sender_id":"s","sender_name":"n","ts":1.0,"mid":"m"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"kind":"msg","dir":"in","conv":"c","sender_id":"s","sender_name":"n","mid":"m"})",
       "missing field `ts`"},
      {R"({"kind":{"file":null},"dir":{"out":{}},"conv":"","sender_id":"","sender_name":"","ts":-9,"mid":""})",
       "",
       [](const ChatEntry& e) {
         // A variant may also be written as an object with a single key, whose value here is null
         // for `kind` and an empty object for `dir`.
         return e.kind == EntryKind::File && e.dir == Direction::Out && e.ts == -9;
       }},
      {R"({"kind":"Msg","dir":"in","conv":"c","sender_id":"s","sender_name":"n","ts":5,"mid":"m"})",
       "unknown variant `Msg`, expected `msg` or `file`"},
      {R"({"kind":{},"dir":"in","conv":"c","sender_id":"s","sender_name":"n","ts":5,"mid":"m"})",
       "invalid value: map, expected map with a single key"},
      {R"(["msg","in","c","s","n","hi",null,5,"m"])", "",
       [](const ChatEntry& e) { return e.text == "hi" && !e.delivered; }},
      {R"(["msg","in","c","s","n",null,null,5,"m",true])", "",
       [](const ChatEntry& e) { return e.delivered; }},
      {R"(["msg","in","c","s","n",null,null,5])",
       "invalid length 8, expected struct ChatEntry with 10 elements"},
      // The text and the file may be left out of an object, not off an array.
      {R"(["msg","in","c","s","n"])",
       "invalid length 5, expected struct ChatEntry with 10 elements"},
      {R"(["msg","in","c","s","n","hi"])",
       "invalid length 6, expected struct ChatEntry with 10 elements"},
      {R"(["msg","in","c","s","n",null,null,5,"m",true,1])",
       "invalid length 11, expected 10 elements in sequence"},
      {entry_with(R"(,"file":{"label":"l","bytes":18446744073709551615,"count":4294967295})"), "",
       [](const ChatEntry& e) {
         // These are the largest values of 64 and 32 unsigned bits. A later case raises the count
         // by one to 4294967296 and is refused, so the limit is pinned from both sides.
         return e.file && e.file->bytes == 18446744073709551615u && e.file->count == 4294967295u &&
                e.file->paths.empty();
       }},
      {entry_with(R"(,"file":["l",1,2,["p"]])"), "",
       [](const ChatEntry& e) { return e.file && e.file->paths == std::vector<std::string>{"p"}; }},
      {entry_with(R"(,"file":["l",1])"),
       "invalid length 2, expected struct FileSummary with 4 elements"},
      {entry_with(R"(,"file":{"label":"l","bytes":1,"count":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {entry_with(R"(,"file":{"label":"l","bytes":1,"count":1,"paths":null})"),
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    testing::expect_read(read_chat_entry(json::parse(c.json).value()), c.json, c.error, c.check);
  }
}

TEST(ChatEntry, ReadingLines) {
  const std::string kNoMatch = "data did not match any variant of untagged enum Line";
  struct Case {
    std::string line;
    // Left empty together with a false `entry`, it means that the line must not be read at all.
    std::string ack;     // the acknowledged id, when the line is one
    bool entry = false;  // the line reads as an entry
  };
  // An `ack` that is not a string, or that occurs twice, does not make the line an
  // acknowledgement. It is then tried as an entry and, if the entry's keys are there, succeeds
  // with `ack` as an unknown key; without them, as in {"ack":5}, the line fails. Space around the
  // object is allowed, other trailing text is not.
  const Case cases[] = {
      {R"({"ack":"m1"})", "m1"},
      {" \t{\"ack\":\"m1\"}\r\n", "m1"},
      // An acknowledgement wins over the keys of an entry beside it.
      {entry_with(R"(,"ack":"m2")"), "m2"},
      {entry_with(R"(,"ack":5)"), "", true},
      {entry_with(R"(,"ack":"a","ack":"b")"), "", true},
      {entry_with(""), "", true},
      {R"({"ack":5})", ""},
      {R"(["m1"])", ""},
      {R"({"ack":"m1"} x)", ""},
      {R"({"ack":"m1")", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto read = read_chat_line(c.line);
    if (!c.ack.empty()) {
      ASSERT_TRUE(read.ok() && read->is_ack()) << c.line;
      EXPECT_EQ(read->ack().mid, c.ack);
    } else if (c.entry) {
      ASSERT_TRUE(read.ok() && !read->is_ack()) << c.line;
    } else {
      EXPECT_FALSE(read.ok()) << c.line;
    }
  }
  // The reader reports one general message when neither form fits, not the error of either
  // attempt.
  auto unmatched = read_chat_line(R"({"ack":5})");
  ASSERT_FALSE(unmatched.ok());
  EXPECT_EQ(unmatched.error().message(), kNoMatch);
}

}  // namespace
}  // namespace wf
