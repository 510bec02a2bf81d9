#include "node/transfer_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wf {
namespace {

const std::string kSender = "sender";
const std::string kOther = "other";

TransferSnapshot incoming_view(const std::string& sender, const std::string& tid) {
  TransferSnapshot view;
  view.tid = tid;
  view.dir = Direction::In;
  view.peer_id = sender;
  view.total_bytes = 1000;
  return view;
}

// A repeated offer of a transfer takes its row over, figures and all; from
// then on only its own reports (or those of no attempt) change the row.
TEST(TransferBook, ARepeatedOfferTakesTheRowOver) {
  TransferBook book;
  const TransferKey key = TransferKey::incoming(kSender, "t");
  const std::uint64_t first = book.new_attempt(), second = book.new_attempt();
  EXPECT_NE(first, second);

  book.list_incoming(key, first, incoming_view(kSender, "t"), CancellationToken());
  EXPECT_TRUE(book.report(key, first, progress::SetState{TransferState::Active}).found);
  EXPECT_TRUE(book.report(key, first, progress::Resumed{1, 400}).found);
  book.stop(key, first, TransferState::Interrupted, std::string("connection closed"), std::nullopt);

  CancellationToken token;
  TransferSnapshot fresh = incoming_view(kSender, "t");
  fresh.label = "not used: the row is kept";
  const TransferSnapshot listed = book.list_incoming(key, second, fresh, token);
  EXPECT_EQ(listed.state, TransferState::Waiting);
  EXPECT_EQ(listed.done_bytes, 400u);
  EXPECT_EQ(listed.label, "");
  EXPECT_FALSE(listed.error);

  const RowUpdate stale = book.report(key, first, progress::FileDone{});
  EXPECT_FALSE(stale.found);
  EXPECT_FALSE(stale.publish);
  EXPECT_FALSE(book.stop(key, first, TransferState::Failed, std::nullopt, std::nullopt).found);
  EXPECT_EQ(book.row(key).value().view.files_done, 1u);
  EXPECT_TRUE(book.report(key, second, progress::FileDone{}).found);
  EXPECT_TRUE(book.report(key, 0, progress::FileDone{}).found);
  EXPECT_EQ(book.row(key).value().view.files_done, 3u);

  // The first bytes start the watch of the rate, once.
  EXPECT_TRUE(book.report(key, second, progress::BytesMoved{10}).watch_rate);
  EXPECT_FALSE(book.report(key, second, progress::BytesMoved{10}).watch_rate);
  token.cancel();
  EXPECT_TRUE(book.row(key).value().cancel_token.is_cancelled());
}

// One waiting question per transfer id: another device's offer of the same
// id is refused, the same device's replaces the waiting one, and only the
// entry of the offer that made it is removed at its end.
TEST(TransferBook, PendingOffersAnswerOneDeviceAtATime) {
  TransferBook book;
  const TransferKey key = TransferKey::incoming(kSender, "t");
  auto entry = [&](const std::string& sender, std::uint64_t serial) {
    PendingOffer offer;
    offer.tid = "t";
    offer.peer_id = sender;
    return PendingEntry{offer, make_oneshot<bool>().first, serial};
  };
  EXPECT_TRUE(book.add_pending(key, entry(kSender, 1)));
  EXPECT_FALSE(book.add_pending(TransferKey::incoming(kOther, "t"), entry(kOther, 2)));
  EXPECT_TRUE(book.add_pending(key, entry(kSender, 3)));
  EXPECT_EQ(book.pending().size(), 1u);

  EXPECT_FALSE(book.end_pending(key, 1));     // replaced: the later offer still waits
  EXPECT_FALSE(book.remove_pending(key, 1));  // not its entry
  EXPECT_EQ(book.pending().size(), 1u);
  EXPECT_EQ(book.take_pending("t").value().serial, 3u);
  EXPECT_TRUE(book.end_pending(key, 3));  // answered: closed all the same
  EXPECT_FALSE(book.take_pending("t"));

  EXPECT_TRUE(book.add_pending(key, entry(kSender, 4)));
  EXPECT_TRUE(book.add_pending(TransferKey::incoming(kOther, "u"), entry(kOther, 5)));
  EXPECT_EQ(book.take_pending_of(kSender).size(), 1u);
  EXPECT_TRUE(book.remove_pending(TransferKey::incoming(kOther, "u"), 5));
  EXPECT_TRUE(book.pending().empty());
}

// Cancelling a device's transfers fires the tokens of its rows only, and
// names its interrupted incoming rows, whose partial files go.
TEST(TransferBook, CancellingADevicesTransfers) {
  TransferBook book;
  struct Row {
    TransferKey key;
    std::string peer;
    Direction dir;
    TransferState state;
  };
  const std::vector<Row> rows = {
      {TransferKey::incoming(kSender, "a"), kSender, Direction::In, TransferState::Interrupted},
      {TransferKey::incoming(kSender, "b"), kSender, Direction::In, TransferState::Active},
      {TransferKey::outgoing("c"), kSender, Direction::Out, TransferState::Interrupted},
      {TransferKey::incoming(kOther, "a"), kOther, Direction::In, TransferState::Interrupted},
  };
  for (const Row& r : rows) {
    TransferEntry entry;
    entry.view.tid = r.key.tid;
    entry.view.peer_id = r.peer;
    entry.view.dir = r.dir;
    entry.view.state = r.state;
    book.put_row(r.key, std::move(entry));
  }
  EXPECT_EQ(book.cancel_rows_of(kSender), std::vector<TransferKey>{rows[0].key});
  for (const Row& r : rows) {
    EXPECT_EQ(book.row(r.key).value().cancel_token.is_cancelled(), r.peer == kSender) << r.key.tid;
  }
  EXPECT_EQ(book.mark_discarded(rows[0].key).value().state, TransferState::Canceled);
  EXPECT_FALSE(book.mark_discarded(TransferKey::outgoing("gone")));
  EXPECT_EQ(book.peers_with_rows(), (std::set<std::string>{kSender, kOther}));
}

}  // namespace
}  // namespace wf
