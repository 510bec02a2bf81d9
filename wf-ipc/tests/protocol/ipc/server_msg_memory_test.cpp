// What answering a history request holds: the entries read from the last
// mebibyte of a conversation, written as a reply line in pieces, lift the
// peak of resident memory by less than three times the bytes read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/server_msg.h"
#include "peak_memory.h"
#include "store/chat_reader.h"
#include "store/long_history.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::long_history;
using testing::peak_growth_kib;
using testing::TempDir;

TEST(ReplyLinePieces, AHistoryReplyHoldsLessThanThreeTimesWhatWasRead) {
  TempDir dir;
  ChatStore store(dir.path());
  // As long as a device id.
  const std::string conv(26, 'k');
  testing::write_bytes(store.conversation_file(conv), long_history(conv, kHistoryTailBytes + 4096));
  const std::optional<long> growth = peak_growth_kib([&] {
    std::vector<ChatEntry> entries = load_conversation(store, conv, 5000);
    if (entries.size() < 4000) std::abort();
    ReplyLinePieces pieces(1, Reply::History{std::move(entries)});
    while (!pieces.next().empty()) {
    }
    if (pieces.written() < kHistoryTailBytes) std::abort();
  });
  if (!growth) GTEST_SKIP() << "the peak of resident memory cannot be measured here";
  // About 2.7 MiB, nearly all of it the entries (records take about twice
  // their lines) and one piece of the line at a time; building the whole
  // line besides the entries takes 5.5 MiB.
  EXPECT_LT(*growth, 3 * static_cast<long>(kHistoryTailBytes / 1024)) << "KiB";
}

}  // namespace
}  // namespace wf
