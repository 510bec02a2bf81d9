#include "transfer/finished_transfers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "store/atomic_file.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr std::int64_t kNow = 1'700'000'000'000;

// "q3" and the like, built without the + that g++ 12 warns about.
std::string numbered(char prefix, std::size_t n) {
  std::string text(1, prefix);
  text += std::to_string(n);
  return text;
}

Offer offer_of(std::string tid, std::vector<OfferFile> files) {
  Offer o;
  o.tid = std::move(tid);
  o.files = std::move(files);
  return o;
}

TEST(FinishedTransfers, FileTextReadsBack) {
  const std::vector<FinishedTransfer> entries = {{"s1", "t1", std::string(64, 'a'), -5},
                                                 {"s2", "t2", std::string(64, 'b'), kNow}};
  const std::string text = finished_transfers_json(entries);
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  EXPECT_EQ(text, "[\n  {\n    \"sender_id\": \"s1\",\n    \"tid\": \"t1\",\n    \"files\": \"" +
                      a +
                      "\",\n    \"finished\": -5\n  },\n  {\n    \"sender_id\": \"s2\",\n"
                      "    \"tid\": \"t2\",\n    \"files\": \"" +
                      b + "\",\n    \"finished\": 1700000000000\n  }\n]");
  auto parsed = parse_finished_transfers(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, entries);
  EXPECT_FALSE(parse_finished_transfers(R"([{"sender_id":"s","tid":"t","files":"f"}])").ok());
  EXPECT_FALSE(parse_finished_transfers("{").ok());
}

// The same files under the same id from the same device; anything else is
// another transfer.
TEST(FinishedTransfers, KnowsATransferBySenderIdAndFiles) {
  FinishedTransfers memory;
  const Offer offer = offer_of("t", {{"a/b", 3}, {"c", 0}});
  ASSERT_TRUE(memory.remember("s", offer, kNow).ok());
  struct Case {
    std::string sender;
    Offer offer;
    bool known;
  };
  const Case cases[] = {
      {"s", offer, true},
      {"s2", offer, false},
      {"s", offer_of("u", {{"a/b", 3}, {"c", 0}}), false},
      {"s", offer_of("t", {{"a/b", 4}, {"c", 0}}), false},
      {"s", offer_of("t", {{"a", 3}, {"bc", 0}}), false},
      {"s", offer_of("t", {{"a/b", 3}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory.contains(c.sender, c.offer), c.known) << c.sender << " " << c.offer.tid;
  }
  // Remembered again: still one entry.
  ASSERT_TRUE(memory.remember("s", offer, kNow + 1).ok());
  EXPECT_EQ(memory.entries().size(), 1u);
}

TEST(FinishedTransfers, SurvivesARestartForTheTimeASenderMayRetry) {
  TempDir data;
  const std::string path = data.path() + "/received.json";
  {
    FinishedTransfers memory;
    memory.load(path, kNow);  // missing: nothing yet
    EXPECT_TRUE(memory.entries().empty());
    ASSERT_TRUE(memory.remember("s", offer_of("future", {}), kNow + 1000).ok());
    ASSERT_TRUE(memory.remember("s", offer_of("kept", {}), kNow - kFinishedKeptMs).ok());
  }
  // A later start keeps both; one millisecond further on, the older one is
  // out of its time (a time in the future is not).
  FinishedTransfers later;
  later.load(path, kNow);
  EXPECT_EQ(later.entries().size(), 2u);
  later.load(path, kNow + 1);
  EXPECT_FALSE(later.contains("s", offer_of("kept", {})));
  EXPECT_TRUE(later.contains("s", offer_of("future", {})));
}

// A record that does not read is not taken for an empty one in silence: it
// is moved aside, and the notice names it and where it went.
TEST(FinishedTransfers, ADamagedRecordIsMovedAsideWithANotice) {
  TempDir data;
  const std::string path = data.path() + "/received.json";
  const std::string damaged = "[{\"sender_id\":";
  write_bytes(path, damaged);
  FinishedTransfers memory;
  const std::optional<std::string> notice = memory.load(path, kNow);
  EXPECT_TRUE(memory.entries().empty());
  EXPECT_EQ(notice, path + " could not be read (EOF while parsing a value at line 1 column 14); " +
                        std::string(kDamagedFinishedConsequence) + ". Its old bytes are kept in " +
                        data.path() + "/received.damaged.json.");
  EXPECT_EQ(read_bytes(data.path() + "/received.damaged.json"), damaged);
  EXPECT_FALSE(testing::exists(path));
  // Missing, or written anew: nothing to tell.
  EXPECT_EQ(memory.load(path, kNow), std::nullopt);
  ASSERT_TRUE(memory.remember("s", offer_of("t", {}), kNow).ok());
  EXPECT_EQ(memory.load(path, kNow), std::nullopt);
  EXPECT_TRUE(memory.contains("s", offer_of("t", {})));
}

// An entry that could not be saved (a full data folder) is not lost: the
// record is written again when the node stops, and after that never.
TEST(FinishedTransfers, AnEntryThatCouldNotBeSavedIsSavedAtTheEnd) {
  TempDir data;
  const std::string path = data.path() + "/received.json";
  FinishedTransfers memory;
  EXPECT_EQ(memory.load(path, kNow), std::nullopt);
  // The temporary file cannot be made while a folder has its name.
  const std::string blocker = temp_path_for(path);
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  EXPECT_FALSE(memory.remember("s", offer_of("t", {}), kNow).ok());
  EXPECT_FALSE(testing::exists(path));
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);

  ASSERT_TRUE(memory.finish().ok());
  FinishedTransfers later;
  EXPECT_EQ(later.load(path, kNow), std::nullopt);
  EXPECT_TRUE(later.contains("s", offer_of("t", {})));

  const std::string saved = read_bytes(path);
  ASSERT_TRUE(memory.remember("s", offer_of("u", {}), kNow).ok());
  ASSERT_TRUE(memory.finish().ok());
  EXPECT_EQ(read_bytes(path), saved);
}

// A sender that finishes transfer after transfer pushes out its own oldest
// entries, not those of other devices.
TEST(FinishedTransfers, TheBusiestSenderGivesWayFirst) {
  FinishedTransfers memory;
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(memory.remember("quiet", offer_of(numbered('q', i), {}), kNow).ok());
  }
  const std::size_t flood = kMaxFinishedTransfers + 50;
  for (std::size_t i = 0; i < flood; ++i) {
    ASSERT_TRUE(memory.remember("busy", offer_of(numbered('b', i), {}), kNow).ok());
  }
  EXPECT_EQ(memory.entries().size(), kMaxFinishedTransfers);
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_TRUE(memory.contains("quiet", offer_of(numbered('q', i), {})));
  EXPECT_FALSE(memory.contains("busy", offer_of("b0", {})));
  EXPECT_TRUE(memory.contains("busy", offer_of(numbered('b', flood - 1), {})));
}

// Senders that hold the same number tie: the oldest of their entries goes,
// never the entry just written, whatever the senders' ids.
TEST(FinishedTransfers, ATieGivesWayWithTheOldestEntry) {
  FinishedTransfers memory;
  for (std::size_t i = 0; i < kMaxFinishedTransfers; ++i) {
    ASSERT_TRUE(memory.remember(numbered('s', 1000 + i), offer_of("t", {}), kNow).ok());
  }
  ASSERT_TRUE(memory.remember("a-first-by-id", offer_of("new", {}), kNow).ok());
  EXPECT_EQ(memory.entries().size(), kMaxFinishedTransfers);
  EXPECT_TRUE(memory.contains("a-first-by-id", offer_of("new", {})));
  EXPECT_FALSE(memory.contains("s1000", offer_of("t", {})));
  EXPECT_TRUE(memory.contains("s1001", offer_of("t", {})));
}

}  // namespace
}  // namespace wf
