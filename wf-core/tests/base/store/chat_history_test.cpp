/*
 * Exercises the writing side of the chat store on real files: how a conversation id becomes a file
 * name, how lines are appended, and how an entry is recorded and published. Most tests append
 * through the store and then compare the file's raw bytes, or load it back through the chat
 * reader. The later ones disturb the file between appends or spread the appends over threads and
 * conversations, since the store keeps files open and must still write to the right one.
 */
#include "store/chat_history.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "store/chat_reader.h"
#include "store/event_recorder.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::EventRecorder;
using testing::TempDir;

// Everything but the conversation and the id is fixed, so calling it again with the same arguments
// gives an equal entry to compare with.
ChatEntry message(std::string conv, std::string mid) {
  ChatEntry e;
  e.dir = Direction::Out;
  e.conv = std::move(conv);
  e.sender_id = "me";
  e.sender_name = "Ann";
  e.text = "hello";
  e.ts = 42;
  e.mid = std::move(mid);
  return e;
}

TEST(ChatHistory, ConversationFileStaysInTheChatsFolder) {
  ChatStore store("/data/chats");
  struct Case {
    std::string conv;
    std::string file;
  };
  // ASCII letters, digits and hyphens are kept and everything else is dropped, so "a.b/c d_e-F9"
  // becomes "abcde-F9" and no separator or dot can lead out of the folder. The mapping is not
  // unique: "..", "/" and the empty id share one file. The id with a zero byte needs its explicit
  // length of 3, or the string would end after "a".
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", "/data/chats/abcdefghijklmnopqrstuvwxyz.jsonl"},
      {"everyone", "/data/chats/everyone.jsonl"},
      {"a.b/c d_e-F9", "/data/chats/abcde-F9.jsonl"},
      {"../../etc/passwd", "/data/chats/etcpasswd.jsonl"},
      {"..", "/data/chats/.jsonl"},
      {"/", "/data/chats/.jsonl"},
      {"", "/data/chats/.jsonl"},
      {"日本x\xff", "/data/chats/x.jsonl"},
      {std::string("a\0b", 3), "/data/chats/ab.jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(store.conversation_file(c.conv), c.file) << c.conv;
}

TEST(ChatHistory, AppendsWholeLinesToAPrivateFile) {
  TempDir dir;
  ChatStore store(dir.path());
  ASSERT_TRUE(store.append_chat_line("peer", R"({"ack":"1"})").ok());
  ASSERT_TRUE(store.append_chat_line("peer", R"({"ack":"2"})").ok());
  // The caller passes the line without its end; the store adds it.
  EXPECT_EQ(testing::read_bytes(dir / "peer.jsonl"), "{\"ack\":\"1\"}\n{\"ack\":\"2\"}\n");
  EXPECT_EQ(testing::mode_of(dir / "peer.jsonl"), 0600u);
}

// A line cut off by a crash or a full disk must not swallow the next one.
TEST(ChatHistory, AppendAfterACutOffLineStartsOnANewLine) {
  TempDir dir;
  ChatStore store(dir.path());
  const std::string good = chat_entry_line(message("peer", "m1"));
  // The file ends with the first 20 bytes of an entry and no line end, as after an interrupted
  // write.
  testing::write_bytes(dir / "peer.jsonl", good + "\n" + good.substr(0, 20));
  ASSERT_TRUE(store.append_chat_line("peer", chat_entry_line(message("peer", "m2"))).ok());
  EXPECT_EQ(
      testing::read_bytes(dir / "peer.jsonl"),
      good + "\n" + good.substr(0, 20) + "\n" + chat_entry_line(message("peer", "m2")) + "\n");
  // The fragment stays in the file as a line of its own, which the reader skips, so both whole
  // entries are found.
  auto entries = load_conversation(store, "peer", 10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mid, "m1");
  EXPECT_EQ(entries[1].mid, "m2");
}

TEST(ChatHistory, RecordWritesThenPublishes) {
  TempDir dir;
  ChatStore store(dir.path());
  EventRecorder events;
  record_chat_entry(store, events, message("everyone", "m1"));
  EXPECT_EQ(testing::read_bytes(dir / "everyone.jsonl"),
            chat_entry_line(message("everyone", "m1")) + "\n");
  ASSERT_EQ(events.entries().size(), 1u);
  EXPECT_EQ(events.entries()[0], message("everyone", "m1"));
  EXPECT_TRUE(events.logs().empty());
}

TEST(ChatHistory, RecordIntoMissingFolderLogsThenPublishes) {
  TempDir dir;
  ChatStore store(dir / "chats");
  EventRecorder events;
  record_chat_entry(store, events, message("peer", "m1"));
  // A failed write is logged first and does not keep the entry from being published. The missing
  // folder is not created on the way.
  EXPECT_EQ(events.order(),
            (std::vector<std::string>{"log: Could not save chat history: No such file or directory "
                                      "(os error 2)",
                                      "entry: m1"}));
  EXPECT_FALSE(testing::exists(dir / "chats"));
}

TEST(ChatHistory, ConcurrentAppendsLeaveWholeLines) {
  TempDir dir;
  ChatStore store(dir.path());
  constexpr int kThreads = 8, kLines = 200;
  // An ASSERT inside the lambda returns from that thread's lambda only, so the other threads run
  // on and the final count shows the loss.
  std::vector<std::jthread> threads;  // joined on every path
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string mid = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(store.append_chat_line("peer", chat_entry_line(message("peer", mid))).ok());
      }
    });
  }
  // The explicit join is needed before reading, because the destructors would join only at the end
  // of the test, after the file had been loaded.
  for (auto& t : threads) t.join();
  // Two lines run together would not parse and would lower the count below 1600. The file has to
  // stay under the reader's 1 MiB tail: at less than 120 bytes a line it comes to under 200 KB,
  // which matters if the constants are raised.
  auto entries = load_conversation(store, "peer", kThreads * kLines);
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(ChatHistory, DeleteConversation) {
  TempDir dir;
  ChatStore store(dir.path());
  ASSERT_TRUE(store.append_chat_line("peer", R"({"ack":"1"})").ok());
  ASSERT_TRUE(store.delete_conversation("peer").ok());
  EXPECT_FALSE(testing::exists(dir / "peer.jsonl"));
  // Deleting a conversation that has no file succeeds.
  EXPECT_TRUE(store.delete_conversation("peer").ok());
}

// The store keeps the files it appends to open; whatever happens to a file
// between two appends, the second line lands whole in the file that the
// conversation's name leads to.
TEST(ChatHistory, AppendFollowsTheFileBetweenAppends) {
  struct Case {
    const char* what;
    std::function<void(ChatStore&, const std::string&)> meanwhile;
    std::string expected;  // the file afterwards
  };
  const std::string second = R"({"ack":"2"})";
  // Removing or renaming over a file leaves an already open descriptor on the old one, where a
  // line would be written without error and be lost under that name. The last case keeps the name
  // but ends the file in mid-line, so the store must look at the file's end again before each
  // append.
  const Case cases[] = {
      {"removed from the folder",
       [](ChatStore&, const std::string& path) { ::unlink(path.c_str()); }, second + "\n"},
      {"deleted as a conversation",
       [](ChatStore& store, const std::string&) {
         ASSERT_TRUE(store.delete_conversation("peer").ok());
       },
       second + "\n"},
      {"replaced by another file",
       [](ChatStore&, const std::string& path) {
         testing::write_bytes(path + ".new", "{\"ack\":\"other\"}\n");
         ::rename((path + ".new").c_str(), path.c_str());
       },
       "{\"ack\":\"other\"}\n" + second + "\n"},
      {"left with a cut-off line by another writer",
       [](ChatStore&, const std::string& path) {
         testing::write_bytes(path, testing::read_bytes(path) + R"({"ack":)");
       },
       "{\"ack\":\"1\"}\n{\"ack\":\n" + second + "\n"},
  };
  for (const Case& c : cases) {
    // A fresh folder and store for each case keep open files from carrying over.
    TempDir dir;
    ChatStore store(dir.path());
    const std::string path = dir / "peer.jsonl";
    ASSERT_TRUE(store.append_chat_line("peer", R"({"ack":"1"})").ok()) << c.what;
    c.meanwhile(store, path);
    ASSERT_TRUE(store.append_chat_line("peer", second).ok()) << c.what;
    EXPECT_EQ(testing::read_bytes(path), c.expected) << c.what;
  }
}

// More conversations than the store keeps open, taken in turn: every line
// reaches its own file.
TEST(ChatHistory, AppendsToManyConversationsInTurn) {
  TempDir dir;
  ChatStore store(dir.path());
  constexpr int kConversations = 20;
  // Taking the conversations in turn means that 19 others are written before one comes round
  // again, so its file has to be reopened if it was closed, without losing the earlier rounds.
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < kConversations; ++c) {
      const std::string line = "{\"ack\":\"" + std::to_string(round) + "\"}";
      ASSERT_TRUE(store.append_chat_line("c" + std::to_string(c), line).ok());
    }
  }
  for (int c = 0; c < kConversations; ++c) {
    EXPECT_EQ(testing::read_bytes(dir / ("c" + std::to_string(c) + ".jsonl")),
              "{\"ack\":\"0\"}\n{\"ack\":\"1\"}\n{\"ack\":\"2\"}\n")
        << c;
  }
}

}  // namespace
}  // namespace wf
