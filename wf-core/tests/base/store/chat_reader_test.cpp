#include "store/chat_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "peak_memory.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::peak_growth_kib;
using testing::TempDir;

std::string line(std::string mid, Direction dir = Direction::In, std::int64_t ts = 1,
                 std::string text = "hi") {
  ChatEntry e;
  e.dir = dir;
  e.conv = "peer";
  e.sender_id = "peer";
  e.sender_name = "Bo";
  e.text = std::move(text);
  e.ts = ts;
  e.mid = std::move(mid);
  return chat_entry_line(e);
}

std::string ack(std::string mid) { return ack_line(mid); }

// "mid" or "mid*" for a delivered entry, in order.
std::vector<std::string> marks(const std::vector<ChatEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.mid + (e.delivered ? "*" : ""));
  return out;
}

TEST(ChatReader, LoadConversation) {
  struct Case {
    std::string name;
    std::string file;
    std::uint64_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ack before its entry",
       ack("a") + "\n" + line("a") + "\n" + line("b") + "\n",
       10,
       {"a*", "b"}},
      {"every entry with the id",
       line("a") + "\n" + line("a", Direction::Out) + "\n" + ack("a") + "\n",
       10,
       {"a*", "a*"}},
      {"ack of an unknown id", line("a") + "\n" + ack("zz") + "\n", 10, {"a"}},
      {"limit keeps the newest, oldest first",
       line("1") + "\n" + line("2") + "\n" + line("3") + "\n" + line("4") + "\n" + line("5") + "\n",
       3,
       {"3", "4", "5"}},
      {"ack outside the limit still counts",
       line("1") + "\n" + line("2") + "\n" + ack("2") + "\n" + ack("1") + "\n",
       1,
       {"2*"}},
      {"limit 0", line("1") + "\n", 0, {}},
      {"CRLF, blank lines, no final line end",
       line("1") + "\r\n\n\r\n" + line("2") + "\n\n" + line("3"),
       10,
       {"1", "2", "3"}},
      {"unreadable lines are skipped",
       "garbage\n" + line("1") + "\n" + R"({"ack":5})" + "\n" +
           line("2").substr(0, line("2").size() - 1) + R"(,"delivered":null})" + "\n" +
           line("3").substr(0, 30) + "\n\xff\xfe\n" + line("4") + "\n",
       10,
       {"1", "4"}},
      {"a line longer than what is read at once",
       line("1", Direction::In, 1, std::string(200000, 'x')) + "\n" + line("2") + "\n",
       10,
       {"1", "2"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ChatStore store(dir.path());
    testing::write_bytes(store.conversation_file("peer"), c.file);
    EXPECT_EQ(marks(load_conversation(store, "peer", c.limit)), c.expected) << c.name;
  }
}

TEST(ChatReader, MissingConversationIsEmpty) {
  TempDir dir;
  ChatStore store(dir.path());
  EXPECT_TRUE(load_conversation(store, "nobody", 100).empty());
}

TEST(ChatReader, DamagedCharacterIsReplaced) {
  TempDir dir;
  ChatStore store(dir.path());
  testing::write_bytes(store.conversation_file("peer"),
                       line("1", Direction::In, 1, "caf\xC3!") + "\n");
  auto entries = load_conversation(store, "peer", 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "caf\xEF\xBF\xBD!");
}

// A history of `total` bytes: entry "first", then entry "filler" whose text
// fills the file up to the last entry "last".
std::string sized_history(std::size_t total, const std::string& first_text = "first") {
  const std::string first = line("first", Direction::In, 1, first_text) + "\n";
  const std::string last = line("last", Direction::In, 3, "ünïcödé") + "\n";
  const std::size_t empty_filler = line("filler", Direction::In, 2, "").size() + 1;
  const std::size_t pad = total - first.size() - last.size() - empty_filler;
  return first + line("filler", Direction::In, 2, std::string(pad, 'x')) + "\n" + last;
}

TEST(ChatReader, OnlyTheLastMebibyteIsRead) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"exactly 1 MiB is read whole",
       sized_history(kHistoryTailBytes),
       {"first", "filler", "last"}},
      {"one byte more loses the complete first line",
       sized_history(kHistoryTailBytes + 1),
       {"filler", "last"}},
      {"a tail without a line end holds nothing",
       std::string(10, '\n') + std::string(kHistoryTailBytes, 'x'),
       {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ChatStore store(dir.path());
    testing::write_bytes(store.conversation_file("peer"), c.file);
    EXPECT_EQ(marks(load_conversation(store, "peer", 5000)), c.expected) << c.name;
  }
}

// Reading the last entries of a long history (as the unread counts do for
// every conversation) holds those entries and a little more, not the
// whole tail that was read, nor copies of it.
TEST(ChatReader, ReadingTheLastEntriesHoldsLittleMoreThanThem) {
  TempDir dir;
  ChatStore store(dir.path());
  std::string file;
  for (int i = 0; file.size() < kHistoryTailBytes; ++i) {
    file += line(std::to_string(i), Direction::In, i, "message " + std::to_string(i)) + "\n";
    if (i % 3 == 0) file += ack(std::to_string(i)) + "\n";
  }
  testing::write_bytes(store.conversation_file("peer"), file);
  std::size_t loaded = 0;
  const std::optional<long> growth = peak_growth_kib([&] {
    loaded = load_conversation(store, "peer", 200).size();
    if (loaded != 200) std::abort();
  });
  if (!growth) GTEST_SKIP() << "the peak of resident memory cannot be measured here";
  // Less than the mebibyte read (about 0.6 MiB; a reader that holds the
  // tail, a copy of it and all its entries takes about 7 MiB).
  EXPECT_LT(*growth, 1024) << "KiB";
}

TEST(ChatReader, CutInsideAMultiByteCharacter) {
  // The first line is a run of "é"; the file is sized so that the tail
  // begins on the second byte of one of them.
  const std::string run = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "\xC3\xA9";
    return s;
  }();
  const std::string head = line("first", Direction::In, 1, run);
  const std::size_t cut = head.find(run) + 101;
  const std::string file = sized_history(cut + kHistoryTailBytes, run);
  ASSERT_EQ(static_cast<unsigned char>(file[cut]), 0xA9);
  TempDir dir;
  ChatStore store(dir.path());
  testing::write_bytes(store.conversation_file("peer"), file);
  auto entries = load_conversation(store, "peer", 5000);
  EXPECT_EQ(marks(entries), (std::vector<std::string>{"filler", "last"}));
  EXPECT_EQ(entries.back().text, "ünïcödé");
}

TEST(ChatReader, ListConversations) {
  TempDir dir;
  ChatStore store(dir.path());
  for (const char* name : {"peer.jsonl", "a_b.jsonl", ".jsonl", "notes.txt", "x.JSONL",
                           "\xff.jsonl", "peer.jsonl.tmp"}) {
    testing::write_bytes(dir / name, "");
  }
  ASSERT_EQ(::mkdir((dir / "sub.jsonl").c_str(), 0700), 0);
  auto ids = list_conversations(store);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"", "a_b", "peer", "sub"}));
  EXPECT_TRUE(list_conversations(ChatStore(dir / "missing")).empty());
}

TEST(ChatReader, CountUnread) {
  TempDir dir;
  ChatStore store(dir.path());
  auto write = [&](const std::string& conv, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testing::write_bytes(store.conversation_file(conv), text);
  };
  // Never read: every received entry with a positive time; sent ones never.
  write("fresh", {line("1", Direction::In, 0), line("2", Direction::In, 1),
                  line("3", Direction::In, 2), line("4", Direction::Out, 9)});
  // Read at 5: an entry of exactly that time is read.
  write("seen", {line("1", Direction::In, 5), line("2", Direction::In, 6)});
  write("done", {line("1", Direction::In, 4)});
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back(line(std::to_string(i), Direction::In, 10 + i));
  write("busy", many);
  // Listed as a_b, read through its file name ab.jsonl, which does not exist.
  testing::write_bytes(dir / "a_b.jsonl", line("1") + "\n");

  const LastRead last_read = {{"seen", 5}, {"done", 4}, {"busy", -1}};
  const UnreadCounts expected = {{"fresh", 2}, {"seen", 1}, {"busy", 200}};
  EXPECT_EQ(count_unread_task(store, last_read), expected);
}

}  // namespace
}  // namespace wf
