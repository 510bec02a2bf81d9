// How this device's outgoing transfers ended, told by their id once their
// rows are gone: kept as each row goes, by direction, for a day, bounded in
// number and in the length of their texts; and the transfer_status request
// that asks for them.
#include "node/sent_outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/node_fixture.h"
#include "node/requests.h"
#include "node/transfer_book.h"
#include "store/ids_and_text.h"

namespace wf {
namespace {

using namespace testing_support;

TransferSnapshot outgoing_view(const std::string& tid) {
  TransferSnapshot view;
  view.tid = tid;
  view.dir = Direction::Out;
  view.peer_id = "beta";
  view.peer_name = "Beta";
  view.label = "album (300 files)";
  view.total_bytes = 3000;
  view.file_count = 300;
  view.paths = {"/home/me/album"};
  view.started_at = 1733000000000;
  return view;
}

TransferSnapshot incoming_view(const std::string& sender, const std::string& tid) {
  TransferSnapshot view = outgoing_view(tid);
  view.dir = Direction::In;
  view.peer_id = sender;
  view.paths.clear();
  return view;
}

// An outgoing row of `tid`, moved to `done` of its bytes and files and
// stopped in `state` with `error`.
void send_row(TransferBook& book, const std::string& tid, std::uint64_t done, TransferState state,
              std::optional<std::string> error) {
  const TransferKey key = TransferKey::outgoing(tid);
  TransferEntry entry;
  entry.view = outgoing_view(tid);
  book.put_row(key, std::move(entry));
  book.report(key, 0, progress::SetState{TransferState::Active});
  book.report(key, 0, progress::Resumed{static_cast<std::uint32_t>(done / 10), done});
  book.report(key, 0, progress::FileStarted{"album/last.txt"});
  book.stop(key, 0, state, std::move(error), std::nullopt);
}

// The row as it is kept: its texts and figures, without what only a moving
// transfer has (a current file, a rate) and without its paths.
TransferSnapshot as_kept(TransferSnapshot row) {
  row.paths.clear();
  row.current_file.clear();
  row.bps = 0;
  return row;
}

// Whatever way a transfer this device sent ended, the book tells it by its
// id after its row is gone, as the row told it.
TEST(SentOutcomes, AnOutgoingTransferIsToldAfterItsRowIsGone) {
  struct Case {
    TransferState state;
    std::uint64_t done;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {TransferState::Done, 3000, std::nullopt},
      {TransferState::Failed, 1200, "disk full"},
      {TransferState::Rejected, 0, "declined"},
      {TransferState::Canceled, 10, "canceled by receiver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(transfer_state_name(c.state));
    TransferBook book;
    send_row(book, "t1", c.done, c.state, c.error);
    const std::optional<TransferSnapshot> row = book.transfer_status("t1", Direction::Out);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, c.state);
    EXPECT_EQ(row->paths, outgoing_view("t1").paths);

    book.forget_finished(TransferKey::outgoing("t1"));
    EXPECT_TRUE(book.views().empty());
    EXPECT_FALSE(book.sends_to("beta"));
    const std::optional<TransferSnapshot> kept = book.transfer_status("t1", Direction::Out);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, as_kept(*row));
    EXPECT_EQ(kept->done_bytes, c.done);
    EXPECT_EQ(kept->error, c.error);
    // Not an incoming transfer, and no other id.
    EXPECT_FALSE(book.transfer_status("t1", Direction::In));
    EXPECT_FALSE(book.transfer_status("t2", Direction::Out));
  }
}

// Only a finished outgoing row leaves an outcome: an interrupted one stays
// listed, and a received transfer of the same id, once its row is gone, is
// not told as this device's.
TEST(SentOutcomes, OnlyTheRowsOfFinishedSendsAreKept) {
  TransferBook book;
  send_row(book, "waits", 100, TransferState::Interrupted, "connection closed");
  book.forget_finished(TransferKey::outgoing("waits"));
  ASSERT_EQ(book.views().size(), 1u);
  EXPECT_EQ(book.transfer_status("waits", Direction::Out).value().state,
            TransferState::Interrupted);

  const TransferKey received = TransferKey::incoming("alpha", "t1");
  book.list_incoming(received, book.new_attempt(), incoming_view("alpha", "t1"),
                     CancellationToken());
  book.stop(received, 0, TransferState::Done, std::nullopt, std::nullopt);
  EXPECT_EQ(book.transfer_status("t1", Direction::In).value().state, TransferState::Done);
  EXPECT_FALSE(book.transfer_status("t1", Direction::Out));
  book.forget_finished(received);
  EXPECT_FALSE(book.transfer_status("t1", Direction::In));
  EXPECT_FALSE(book.transfer_status("t1", Direction::Out));
}

// Another device may send a transfer under the id of one this device sent:
// each direction gives its own, the incoming one published last among
// several senders, and the outgoing one also once its row is gone.
TEST(SentOutcomes, EachDirectionGivesItsOwnTransfer) {
  TransferBook book;
  Clock::time_point now = Clock::now();
  book.set_clock([&] { return now; });
  for (const char* sender : {"alpha", "gamma"}) {
    book.list_incoming(TransferKey::incoming(sender, "t1"), book.new_attempt(),
                       incoming_view(sender, "t1"), CancellationToken());
    now += std::chrono::milliseconds(1);
  }
  send_row(book, "t1", 3000, TransferState::Done, std::nullopt);
  EXPECT_EQ(book.transfer_status("t1", Direction::In).value().peer_id, "gamma");
  EXPECT_EQ(book.transfer_status("t1", Direction::Out).value().dir, Direction::Out);

  book.forget_finished(TransferKey::outgoing("t1"));
  EXPECT_EQ(book.views().size(), 2u);
  const std::optional<TransferSnapshot> kept = book.transfer_status("t1", Direction::Out);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->dir, Direction::Out);
  EXPECT_EQ(kept->state, TransferState::Done);
  EXPECT_EQ(book.transfer_status("t1", Direction::In).value().peer_id, "gamma");
}

// An outcome is told for a day after its row went, to the moment, and
// then no longer.
TEST(SentOutcomes, AnOutcomeIsKeptForADay) {
  TransferBook book;
  Clock::time_point now = Clock::now();
  book.set_clock([&] { return now; });
  send_row(book, "t1", 3000, TransferState::Done, std::nullopt);
  book.forget_finished(TransferKey::outgoing("t1"));

  now += kSentOutcomeKept;
  EXPECT_TRUE(book.transfer_status("t1", Direction::Out));
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(book.transfer_status("t1", Direction::Out));

  // A clock that reads before the outcome was kept finds it young.
  SentOutcomes outcomes;
  const Clock::time_point kept_at = Clock::now();
  outcomes.keep(outgoing_view("t2"), kept_at);
  EXPECT_TRUE(outcomes.find("t2", kept_at - std::chrono::hours(1)));
  // The next one kept lets the expired one go.
  outcomes.keep(outgoing_view("t3"), kept_at + kSentOutcomeKept + std::chrono::seconds(1));
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes.find("t3", kept_at + kSentOutcomeKept + std::chrono::seconds(1)));
}

// However many transfers are sent, and whatever text their end carries,
// the outcomes stay within their bound: the oldest goes first, an id kept
// again is kept once, and the error text is cut like a text another device
// announced.
TEST(SentOutcomes, BoundedInNumberAndInText) {
  SentOutcomes outcomes;
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i <= kMaxSentOutcomes; ++i) {
    outcomes.keep(outgoing_view("t" + std::to_string(i)), now);
  }
  EXPECT_EQ(outcomes.size(), kMaxSentOutcomes);
  EXPECT_FALSE(outcomes.find("t0", now));
  EXPECT_TRUE(outcomes.find("t1", now));
  EXPECT_TRUE(outcomes.find("t" + std::to_string(kMaxSentOutcomes), now));

  TransferSnapshot again = outgoing_view("t1");
  again.state = TransferState::Failed;
  again.error = std::string(3 * kMaxAnnouncedBytes, 'x') + "\u00e9";
  outcomes.keep(again, now);
  EXPECT_EQ(outcomes.size(), kMaxSentOutcomes);
  const std::optional<TransferSnapshot> kept = outcomes.find("t1", now);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->state, TransferState::Failed);
  EXPECT_EQ(kept->error, bound_announced(*again.error));
  EXPECT_LE(kept->error->size(), kMaxAnnouncedBytes);
  EXPECT_TRUE(kept->paths.empty());
}

asio::awaitable<Result<Reply>> ask_status(std::shared_ptr<Node> node, std::string tid,
                                          Direction dir) {
  Request request = Request::TransferStatus{std::move(tid), dir};
  co_return co_await handle_request(std::move(node), std::move(request));
}

// The node answers transfer_status from the row while it is listed, then
// from the kept outcome, and with no transfer for one it does not know.
TEST_F(OneNode, TransferStatusAnswersFromTheRowThenFromTheKeptOutcome) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    send_row(node_->transfers, "t1", 3000, TransferState::Done, std::nullopt);
    const Result<Reply> listed = co_await ask_status(node_, "t1", Direction::Out);
    const auto* row = reply_as<Reply::TransferStatus>(listed);
    CO_ASSERT_TRUE(row != nullptr && row->transfer.has_value());
    EXPECT_EQ(row->transfer->paths, outgoing_view("t1").paths);

    node_->transfers.forget_finished(TransferKey::outgoing("t1"));
    const Result<Reply> told = co_await ask_status(node_, "t1", Direction::Out);
    const auto* kept = reply_as<Reply::TransferStatus>(told);
    CO_ASSERT_TRUE(kept != nullptr);
    EXPECT_EQ(kept->transfer, as_kept(*row->transfer));

    const std::vector<std::pair<std::string, Direction>> unknown = {{"t1", Direction::In},
                                                                    {"t9", Direction::Out}};
    for (const auto& [tid, dir] : unknown) {
      const Result<Reply> answer = co_await ask_status(node_, tid, dir);
      const auto* none = reply_as<Reply::TransferStatus>(answer);
      EXPECT_TRUE(none != nullptr && !none->transfer) << tid << " " << error_of(answer);
    }
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
