// Offers of one transfer id that meet at the receiver: the same device
// offering again while its first offer waits, while an earlier attempt is
// still at work on the transfer or after the transfer arrived whole,
// another device choosing the same id. The room on beta's disk
// that offers and the transfers accepted before them share, and the memory
// that the offers of one device, and of all, may hold at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "async/blocking_pool.h"
#include "filenames/sanitize.h"
#include "node/devices.h"
#include "node/incoming_attempts.h"
#include "node/incoming_offers.h"
#include "node/raw_peer.h"
#include "node/transfers.h"
#include "peak_memory.h"
#include "platform/files.h"
#include "platform/process_status.h"
#include "secure/sha256.h"
#include "store/ids_and_text.h"
#include "transfer/answer_offer.h"
#include "transfer/held_offers.h"
#include "transfer/held_reads_back.h"
#include "transfer/held_syncs.h"
#include "transfer/incoming_file.h"
#include "transfer/outgoing_job.h"
#include "transfer/receive_data.h"
#include "transfer/resume_folder.h"
#include "transfer/room_for_offers.h"
#include "transfer/send.h"
#include "transfer/space_claims.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The answer to an offer that beta's user declined.
Frame declined(const std::string& tid) { return frame::Reject{tid, std::string("declined")}; }

// `size` bytes whose pattern repeats only after far more than a message.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
  return bytes;
}

// The files that arrived in `download`, outside the resume folders.
std::vector<fs::path> arrived_files(const std::string& download) {
  std::vector<fs::path> arrived;
  for (const auto& e : fs::recursive_directory_iterator(download)) {
    if (e.path().string().find(kPartialFolderName) == std::string::npos && e.is_regular_file()) {
      arrived.push_back(e.path());
    }
  }
  return arrived;
}

// Beta asks its user about every offer; devices of the test's own send them.
class OffersToBeta : public TransferPair {
 protected:
  void SetUp() override {
    auto_accept_ = false;
    TransferPair::SetUp();
  }

  asio::awaitable<bool> start_beta(RuntimeHandle rt, OptionsChange change = {}) {
    beta_ = co_await start_one(rt, beta_dir_.path(), std::move(change));
    if (!beta_) co_return false;
    beta_events_.emplace(beta_->subscribe());
    co_return true;
  }

  // Beta, where the offers of all devices together, and of any one, may
  // hold `share` bytes of memory, and whose stall limit is `window`.
  asio::awaitable<bool> start_beta_sharing(RuntimeHandle rt, std::size_t share,
                                           std::chrono::milliseconds window) {
    co_return co_await start_beta(rt, [&](NodeOptions& o) {
      o.transfer_idle_limit = window;
      o.held_offers = HeldOfferLimits{share, share, 0};
    });
  }

  // Six tenths of what an offer may take of the download folder's free
  // space: one such offer fits, two do not, even when the free space moves
  // a little meanwhile; nothing when the room is too small to tell.
  std::optional<std::uint64_t> six_tenths_of_the_room() {
    fs::create_directories(download_);
    const std::optional<std::uint64_t> free = known_free_space(download_);
    if (!free || *free <= 2 * kFreeSpaceMargin) return std::nullopt;
    return (*free - kFreeSpaceMargin) / 10 * 6;
  }

  // Greets beta for a transfer connection and offers one file of `size`
  // bytes under `tid`.
  asio::awaitable<bool> offer(RawPeer& peer, RuntimeHandle rt, std::string tid,
                              std::uint64_t size) {
    if (!co_await peer.greet(rt, loopback(*beta_))) co_return false;
    Frame frame = frame::Offer{one_file_offer(std::move(tid), size)};
    co_return co_await peer.send(std::move(frame));
  }

  asio::awaitable<bool> offer_event(const std::string& tid,
                                    std::chrono::milliseconds timeout = 10s) {
    auto e = co_await next_event(
        *beta_events_,
        is_kind<Event::Offer>([&](const Event::Offer& o) { return o.offer.tid == tid; }), timeout);
    co_return e.has_value();
  }

  asio::awaitable<void> answer(const std::string& tid, bool accept) {
    Request::Kind kind = Request::RespondOffer{tid, accept};
    (void)co_await request(beta_, std::move(kind));
  }

  // The user accepts `tid`; true once `peer` reads beta's "accept".
  asio::awaitable<bool> user_accepts(RawPeer& peer, const std::string& tid) {
    co_await answer(tid, true);
    const std::optional<Frame> accepted = co_await peer.next();
    co_return accepted&& std::holds_alternative<frame::Accept>(*accepted);
  }

  // Offers one file of `size` bytes under `tid`, which the user accepts,
  // sends its first bytes, `head`, and goes away; true once beta's row of
  // `tid` is left interrupted.
  asio::awaitable<bool> leaves_interrupted(RawPeer& peer, RuntimeHandle rt, std::string tid,
                                           std::uint64_t size, std::string_view head) {
    if (!co_await offer(peer, rt, tid, size)) co_return false;
    if (!co_await offer_event(tid)) co_return false;
    if (!co_await user_accepts(peer, tid)) co_return false;
    if (!co_await peer.begin(tid, 0)) co_return false;
    const Bytes data(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    if (!co_await peer.data(data)) co_return false;
    peer.close();
    auto rows = co_await rows_until_finished(*beta_events_, tid, 60s, is_stopped);
    EXPECT_FALSE(rows.empty());
    if (rows.empty()) co_return false;
    EXPECT_EQ(rows.back().state, TransferState::Interrupted);
    co_return rows.back().state == TransferState::Interrupted;
  }

  // Has beta accept `sender`'s offer of one file of `size` bytes under
  // `tid`: afresh once the user accepts when `head` is empty, else resumed
  // after `head`, the file's first bytes, which `first` (the same device)
  // sends beforehand and then leaves interrupted. True once `sender` has
  // the "accept" expected.
  asio::awaitable<bool> accepted(RawPeer& first, RawPeer& sender, RuntimeHandle rt,
                                 const std::string& tid, std::uint64_t size,
                                 std::string_view head) {
    if (head.empty()) {
      if (!co_await offer(sender, rt, tid, size)) co_return false;
      if (!co_await offer_event(tid)) co_return false;
      co_return co_await user_accepts(sender, tid);
    }
    if (!co_await leaves_interrupted(first, rt, tid, size, head)) co_return false;
    HeldOffers& held = beta_->transfers.held_offers();
    if (!co_await testing::wait_until([&] { return held.held() == 0; })) co_return false;
    if (!co_await sender.greet(rt, loopback(*beta_))) co_return false;
    const std::optional<Frame> answer = co_await sender.offer(one_file_offer(tid, size));
    const std::vector<ResumePoint> resume{ResumePoint{0, head.size()}};
    const std::optional<Frame> expected = Frame(frame::Accept{tid, resume, {}});
    EXPECT_EQ(answer, expected);
    co_return answer == expected;
  }

  // Beta looks up once whether its user chose a device, through its
  // blocking pool: a stranger's first offer, declined, has it looked up
  // before a test holds the pool.
  asio::awaitable<bool> look_up_choices(RuntimeHandle rt) {
    RawPeer warm(9, ConnectionKind::Transfer);
    if (!co_await offer(warm, rt, "t-warm", 5)) co_return false;
    if (!co_await offer_event("t-warm")) co_return false;
    co_await answer("t-warm", false);
    const std::optional<Frame> refused = co_await warm.next();
    EXPECT_EQ(refused, std::optional<Frame>(declined("t-warm")));
    co_return refused == std::optional<Frame>(declined("t-warm"));
  }

  // A stranger offers while the room is held: it is told to come again
  // later, the held transfer giving no way.
  asio::awaitable<void> expect_stranger_told_later(RuntimeHandle rt) {
    RawPeer newcomer(9, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await newcomer.greet(rt, loopback(*beta_)));
    Frame frame = frame::Offer{one_file_offer("t-new", 5)};
    CO_ASSERT_TRUE(co_await newcomer.send(std::move(frame)));
    const Frame later = frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)};
    const std::optional<Frame> told = co_await newcomer.next();
    EXPECT_EQ(told, std::optional<Frame>(later))
        << "the stranger's offer was not told to come again later";
  }

  // The resume folder of `sender`'s transfer `tid` in beta's download folder.
  std::string resume_folder(const RawPeer& sender, const std::string& tid) const {
    return (fs::path(download_) / kPartialFolderName / resume_folder_name(sender.id(), tid))
        .string();
  }

  // Beta's row of `tid`, while it is listed.
  std::optional<TransferSnapshot> row_of(const std::string& tid) {
    for (TransferSnapshot& r : transfer_views(*beta_)) {
      if (r.tid == tid) return std::move(r);
    }
    return std::nullopt;
  }

  // Beta's row of `tid` ends done, and its one file, `whole`, has arrived.
  asio::awaitable<void> expect_arrived_whole(const std::string& tid, const std::string& whole) {
    auto rows = co_await rows_until_finished(*beta_events_, tid, 60s, is_stopped);
    CO_ASSERT_TRUE(!rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");
    const std::vector<fs::path> arrived = arrived_files(download_);
    CO_ASSERT_EQ(arrived.size(), 1u);
    EXPECT_TRUE(file_text(arrived[0]) == whole) << "the file arrived changed";
  }

  // An attempt of the one file `whole` under `tid` held in its reading
  // back: a first connection, `left`, leaves `head` bytes of the file, and
  // `peer` offers it again, which beta resumes without asking. `peer` then
  // begins the file after its part, which beta reads back and `reads`
  // holds at its first read, and sends the rest of the file and its "done"
  // behind it. Gives beta's row of the transfer, which that attempt owns;
  // nothing when any of it failed.
  asio::awaitable<std::optional<TransferEntry>> held_reading_back(
      RawPeer& left, RawPeer& peer, RuntimeHandle rt, const std::string& tid,
      const std::string& whole, std::size_t head, const ReadsBackHeld& reads) {
    if (!co_await leaves_interrupted(left, rt, tid, whole.size(),
                                     std::string_view(whole).substr(0, head))) {
      co_return std::nullopt;
    }
    if (!co_await peer.greet(rt, loopback(*beta_))) co_return std::nullopt;
    const std::optional<Frame> accepted = co_await peer.offer(one_file_offer(tid, whole.size()));
    const std::vector<ResumePoint> resume{ResumePoint{0, head}};
    EXPECT_EQ(accepted, std::optional<Frame>(frame::Accept{tid, resume, {}}));
    if (accepted != std::optional<Frame>(frame::Accept{tid, resume, {}})) co_return std::nullopt;
    if (!co_await peer.begin(tid, 0, head)) co_return std::nullopt;
    if (!co_await testing::wait_until([&] { return reads.entered() > 0; })) co_return std::nullopt;
    const Bytes all(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
    if (!co_await peer.data(all.subspan(head))) co_return std::nullopt;
    if (!co_await peer.done(tid, 0, all)) co_return std::nullopt;
    co_return beta_->transfers.row(TransferKey::incoming(peer.id(), tid));
  }

  // Offers `tid` again on `peer` while beta's attempt of it that owns the
  // row `at_work` (the row as it was) still works; true once beta has
  // taken the offer up: it told that attempt to stop, or gave the row to
  // the new offer, which the test calls a failure.
  asio::awaitable<bool> offers_again_while_at_work(RawPeer& peer, RuntimeHandle rt,
                                                   const TransferKey& key,
                                                   const TransferEntry& at_work,
                                                   std::uint64_t size) {
    if (!co_await offer(peer, rt, key.tid, size)) co_return false;
    std::optional<TransferEntry> row;
    const bool taken_up = co_await testing::wait_until([&] {
      row = beta_->transfers.row(key);
      return row && (row->cancel_token.is_cancelled() || row->attempt != at_work.attempt);
    });
    EXPECT_TRUE(taken_up) << key.tid << ": beta never took the new offer up";
    if (!taken_up) co_return false;
    EXPECT_EQ(row->attempt, at_work.attempt)
        << key.tid << ": the new offer took the transfer while its earlier attempt was at work";
    co_return true;
  }

  // Answers beta's `answer` to an offer of the one file `whole` under
  // `tid` as a sender does: unless the file is skipped, begins it from
  // where beta resumes it and sends the rest and its "done", which beta is
  // to confirm; then "complete".
  asio::awaitable<void> send_as_answered(RawPeer& peer, const std::string& tid,
                                         const std::string& whole,
                                         const std::optional<Frame>& answer) {
    const auto* accept = answer ? std::get_if<frame::Accept>(&*answer) : nullptr;
    CO_ASSERT_TRUE(accept != nullptr);
    if (accept->skip.empty()) {
      const std::uint64_t from = accept->resume.empty() ? 0 : accept->resume[0].offset;
      const Bytes all(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
      CO_ASSERT_TRUE(co_await peer.begin(tid, 0, from));
      CO_ASSERT_TRUE(co_await peer.data(all.subspan(from)));
      CO_ASSERT_TRUE(co_await peer.done(tid, 0, all));
      const std::optional<Frame> confirmed = co_await peer.next(testing::kPatience);
      EXPECT_EQ(confirmed, std::optional<Frame>(frame::Ok{tid, 0}));
    }
    Frame complete = frame::Complete{tid};
    EXPECT_TRUE(co_await peer.send(std::move(complete)));
  }

  // Beta's row of `tid` ends done, never failed on the way, and the one
  // file, `whole`, has arrived once. Gives the states the row went through
  // meanwhile.
  asio::awaitable<std::vector<TransferState>> expect_done_never_failed(const std::string& tid,
                                                                       const std::string& whole) {
    const std::vector<TransferSnapshot> rows = co_await rows_until_finished(*beta_events_, tid);
    for (const TransferSnapshot& row : rows) {
      EXPECT_NE(row.state, TransferState::Failed) << row.error.value_or("");
    }
    EXPECT_FALSE(rows.empty());
    if (!rows.empty()) {
      EXPECT_EQ(rows.back().state, TransferState::Done);
    }
    const std::vector<fs::path> arrived = arrived_files(download_);
    EXPECT_EQ(arrived.size(), 1u);
    if (arrived.size() == 1) {
      EXPECT_TRUE(file_text(arrived[0]) == whole) << "the file arrived changed";
    }
    co_return states_of(rows);
  }

  // Sends file 0 of `tid`, `data` whole; true once beta confirms it and its
  // row of `tid` ends done.
  asio::awaitable<bool> sends_file(RawPeer& peer, std::string tid, Bytes data) {
    Frame begin = frame::Begin{tid, 0, 0};
    if (!co_await peer.send(std::move(begin))) co_return false;
    if (!co_await peer.send_data(data)) co_return false;
    Frame done = frame::Done{tid, 0, hex_encode(sha256(data))};
    if (!co_await peer.send(std::move(done))) co_return false;
    const std::optional<Frame> confirmed = co_await peer.next();
    EXPECT_EQ(confirmed, std::optional<Frame>(frame::Ok{tid, 0}));
    auto rows = co_await rows_until_finished(*beta_events_, tid);
    EXPECT_FALSE(rows.empty());
    if (rows.empty()) co_return false;
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");
    co_return rows.back().state == TransferState::Done;
  }
};

// The repeated offer takes over from the waiting one, which ends without a
// word to its sender (a refusal would end the sender's job for good, and
// the sender has moved on to its new connection anyway). The user is asked
// about the repeated offer, which the transfer's row then shows waiting,
// and once the user accepts the transfer completes.
TEST_F(OffersToBeta, TheSameDeviceOfferingAgainStillWaitsForTheUser) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    RawPeer first(7, ConnectionKind::Transfer), again(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(first, rt, "t-again", 5));
    CO_ASSERT_TRUE(co_await offer_event("t-again"));
    CO_ASSERT_TRUE(co_await offer(again, rt, "t-again", 5));
    // Beta ends the first connection once it has recorded its end, and
    // tells it nothing.
    const std::optional<Frame> answered = co_await first.next();
    EXPECT_EQ(answered, std::nullopt);
    CO_ASSERT_TRUE(co_await first.let_go_within(10s));
    CO_ASSERT_TRUE(co_await offer_event("t-again"));

    const std::vector<PendingOffer> waiting = pending_offer_list(*beta_);
    CO_ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].peer_id, again.id());
    const std::vector<TransferSnapshot> rows = transfer_views(*beta_);
    CO_ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, TransferState::Waiting);
    EXPECT_EQ(rows[0].error, std::nullopt);

    CO_ASSERT_TRUE(co_await user_accepts(again, "t-again"));
    const Bytes data(reinterpret_cast<const std::uint8_t*>("again"), 5);
    EXPECT_TRUE(co_await sends_file(again, "t-again", data));
    again.close();
    co_await stop_node(beta_);
  });
}

// A transfer id is the sender's choice: another device's offer with the id
// of a waiting one is declined at once, so that the user's answer never
// reaches the offer of a device it was not meant for.
TEST_F(OffersToBeta, AnotherDevicesOfferWithTheSameIdIsDeclinedAtOnce) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    RawPeer first(7, ConnectionKind::Transfer), other(8, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(first, rt, "t-shared", 10));
    CO_ASSERT_TRUE(co_await offer_event("t-shared"));
    CO_ASSERT_TRUE(co_await offer(other, rt, "t-shared", 10));
    // Well within the minute the user has to answer.
    const std::optional<Frame> answered = co_await other.next();
    EXPECT_EQ(answered, std::optional<Frame>(declined("t-shared")));

    const std::vector<PendingOffer> waiting = pending_offer_list(*beta_);
    CO_ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].peer_id, first.id());
    EXPECT_TRUE(co_await user_accepts(first, "t-shared"));
    first.close();
    other.close();
    co_await stop_node(beta_);
  });
}

// Files in the download folder, the partial folder aside.
std::size_t received_files(const std::string& download) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(download)) {
    if (e.path().string().find(kPartialFolderName) == std::string::npos && e.is_regular_file()) ++n;
  }
  return n;
}

// A sender that did not learn that its transfer arrived (it stopped before
// the last "ok") offers it again, also after the receiver restarted: the
// answer skips every file, and nothing arrives twice. The same files from
// another device, or other files under the same id, are a new transfer.
TEST_F(OffersToBeta, ATransferReceivedWholeIsNotReceivedAgain) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    const Bytes data(reinterpret_cast<const std::uint8_t*>("hello"), 5);
    {
      RawPeer sender(7, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(co_await offer(sender, rt, "t-whole", 5));
      CO_ASSERT_TRUE(co_await offer_event("t-whole"));
      CO_ASSERT_TRUE(co_await user_accepts(sender, "t-whole"));
      CO_ASSERT_TRUE(co_await sends_file(sender, "t-whole", data));
      sender.close();
    }
    const Frame skip_all = frame::Accept{"t-whole", {}, {0}};
    for (int round = 0; round < 2; ++round) {
      const char* when = round == 0 ? "offered again" : "offered again after a restart";
      if (round == 1) {
        co_await stop_node(beta_);
        CO_ASSERT_TRUE(co_await start_beta(rt));
      }
      RawPeer again(7, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(co_await offer(again, rt, "t-whole", 5));
      const std::optional<Frame> answered = co_await again.next();
      EXPECT_EQ(answered, std::optional<Frame>(skip_all)) << when;
      Frame complete = frame::Complete{"t-whole"};
      EXPECT_TRUE(co_await again.send(std::move(complete)));
      const std::optional<Frame> after = co_await again.next();
      EXPECT_EQ(after, std::nullopt) << when;  // closed
      again.close();
      EXPECT_EQ(received_files(download_), 1u) << when;
    }
    EXPECT_FALSE(co_await next_event(*beta_events_, is_kind<Event::Offer>(), 100ms));

    RawPeer other(8, ConnectionKind::Transfer), changed(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(other, rt, "t-whole", 5));
    EXPECT_TRUE(co_await offer_event("t-whole"));
    co_await answer("t-whole", false);
    const std::optional<Frame> refused = co_await other.next();
    EXPECT_EQ(refused, std::optional<Frame>(declined("t-whole")));
    CO_ASSERT_TRUE(co_await offer(changed, rt, "t-whole", 6));
    EXPECT_TRUE(co_await offer_event("t-whole"));
    other.close();
    changed.close();
    co_await stop_node(beta_);
  });
}

// A sender that gave up on an attempt while beta still read back the part
// of the file it holds (the rest of the file and its "done" already sent
// behind it) comes again. One attempt of a transfer runs at a time: beta
// tells the earlier one to stop and takes the new one up only once it has
// let go of its partial file. The earlier attempt's reading back stops
// between two reads (here after the first of three), and it ends
// interrupted, telling its sender nothing and keeping its partial file,
// from which the new attempt resumes. The file arrives whole, once, and
// the transfer ends done, never failed.
TEST_F(OffersToBeta, ANewAttemptTakesOverOnlyOnceTheEarlierOneHasLetGoOfItsPartialFile) {
  constexpr std::size_t kHead = 3 * kReceiveBuffer;  // read back in three reads
  const std::string whole = patterned(kHead + 50'000);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    ReadsBackHeld reads(set_part_read_hook);
    RawPeer left(7, ConnectionKind::Transfer), first(7, ConnectionKind::Transfer),
        again(7, ConnectionKind::Transfer);
    const std::optional<TransferEntry> at_work =
        co_await held_reading_back(left, first, rt, "t-again", whole, kHead, reads);
    CO_ASSERT_TRUE(at_work.has_value());
    const TransferKey key = TransferKey::incoming(first.id(), "t-again");

    CO_ASSERT_TRUE(co_await offers_again_while_at_work(again, rt, key, *at_work, whole.size()));
    reads.release_all();
    const std::optional<Frame> answer = co_await again.next(testing::kPatience);
    EXPECT_EQ(reads.entered(), 1) << "the earlier attempt read back all of its part";
    const std::vector<ResumePoint> resume{ResumePoint{0, kHead}};
    EXPECT_EQ(answer, std::optional<Frame>(frame::Accept{"t-again", resume, {}}))
        << "the new attempt did not resume from the part the earlier one kept";
    // Nothing but the end of its connection for the earlier attempt.
    EXPECT_EQ(co_await first.next(testing::kPatience), std::nullopt);
    co_await send_as_answered(again, "t-again", whole, answer);
    (void)co_await expect_done_never_failed("t-again", whole);
    const std::optional<TransferSnapshot> row = row_of("t-again");
    CO_ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, TransferState::Done);
    co_await stop_node(beta_);
  });
}

// A sender that gave up waiting for the confirmation of its last file
// while beta still synced it (a large file on a slow disk) drops that
// connection and comes again. Beta tells the earlier attempt to stop and
// waits for it: the sync that is under way runs to its end and the file is
// moved into place; its confirmation finds the connection gone, and the
// earlier attempt ends done all the same. The new offer is then answered
// as received whole, every file skipped, and the transfer's row is not
// listed again: nothing arrives twice, and nothing ends failed, or even
// interrupted, for a file that lies in place.
TEST_F(OffersToBeta, ANewAttemptMeetsTheFilesAnEarlierOneFinishedWhileItWaited) {
  const std::string whole = patterned(200'000);  // synced on its own at its "done"
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    RawPeer first(7, ConnectionKind::Transfer), again(7, ConnectionKind::Transfer);
    HeldSyncs syncs;
    syncs.hold(resume_folder(first, "t-synced"));
    CO_ASSERT_TRUE(co_await offer(first, rt, "t-synced", whole.size()));
    CO_ASSERT_TRUE(co_await offer_event("t-synced"));
    CO_ASSERT_TRUE(co_await user_accepts(first, "t-synced"));
    const Bytes all(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
    CO_ASSERT_TRUE(co_await first.begin("t-synced", 0));
    CO_ASSERT_TRUE(co_await first.data(all));
    CO_ASSERT_TRUE(co_await first.done("t-synced", 0, all));
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return syncs.waiting(); }));
    const TransferKey key = TransferKey::incoming(first.id(), "t-synced");
    const std::optional<TransferEntry> at_work = beta_->transfers.row(key);
    CO_ASSERT_TRUE(at_work.has_value());

    CO_ASSERT_TRUE(co_await offers_again_while_at_work(again, rt, key, *at_work, whole.size()));
    first.reset();
    syncs.release();
    const std::optional<Frame> answer = co_await again.next(testing::kPatience);
    EXPECT_EQ(answer, std::optional<Frame>(frame::Accept{"t-synced", {}, {0}}))
        << "the new attempt was not answered as received whole";
    co_await send_as_answered(again, "t-synced", whole, answer);
    const std::vector<TransferState> states = co_await expect_done_never_failed("t-synced", whole);
    // The first attempt's own row, from its accept to its end.
    const std::vector<TransferState> once{TransferState::Waiting, TransferState::Active,
                                          TransferState::Done};
    EXPECT_EQ(states, once) << "the row ended other than done for a file in place";
    co_await stop_node(beta_);
  });
}

// An attempt ends only once no job of its own on the pool may still write
// its partial files, which a later attempt may take up from then on. Here
// a resumed transfer of 130 one-byte files lies whole in beta's socket
// before beta reads past its first file (whose part of a byte beta reads
// back, held meanwhile), so that beta finishes the files in batches of 64
// while the next ones are there to read, on a pool that runs one job at a
// time: the sync of the first batch fails, which ends the transfer for a
// failure of beta's storage, while the second batch's job is held in its
// sync and the last two files' job waits behind it. Until those jobs have
// run, the attempt stays listed and its sender is told nothing; then it is
// told, and the transfer ends interrupted.
TEST_F(OffersToBeta, AnAttemptEndsOnlyOnceNoJobOfItsOwnMayWriteItsPartialFiles) {
  if (!platform::can_sync_file_system()) GTEST_SKIP() << "each file is synced on its own here";
  Offer many;
  many.tid = "t-batches";
  many.tops = {OfferTop{"d", true}};
  for (int i = 0; i < 130; ++i) many.files.push_back(OfferFile{"d/" + std::to_string(i), 1});
  many.total = many.files.size();
  const std::uint8_t byte = 'b';
  const std::string digest = hex_encode(sha256(Bytes(&byte, 1)));
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    CO_ASSERT_TRUE(co_await look_up_choices(rt));
    RawPeer left(7, ConnectionKind::Transfer), burst(7, ConnectionKind::Transfer);
    // A first attempt leaves the first file's byte.
    CO_ASSERT_TRUE(co_await left.greet(rt, loopback(*beta_)));
    Frame offered = frame::Offer{many};
    CO_ASSERT_TRUE(co_await left.send(std::move(offered)));
    CO_ASSERT_TRUE(co_await offer_event(many.tid));
    CO_ASSERT_TRUE(co_await user_accepts(left, many.tid));
    CO_ASSERT_TRUE(co_await left.begin(many.tid, 0));
    CO_ASSERT_TRUE(co_await left.data(Bytes(&byte, 1)));
    left.close();
    const std::vector<TransferSnapshot> rows =
        co_await rows_until_finished(*beta_events_, many.tid, 60s, is_stopped);
    CO_ASSERT_TRUE(!rows.empty());
    CO_ASSERT_EQ(rows.back().state, TransferState::Interrupted);

    ReadsBackHeld reads(set_part_read_hook);
    HeldSyncs syncs;
    syncs.hold(resume_folder(left, many.tid), 1);
    PoolHeld pool;
    CO_ASSERT_TRUE(co_await pool.take(kDefaultBlockingThreads - 1));
    CO_ASSERT_TRUE(co_await burst.greet(rt, loopback(*beta_)));
    SecureWriter& writer = burst.channel().writer;
    CO_ASSERT_TRUE(hold_frame(writer, frame::Offer{many}).ok());
    for (std::uint32_t i = 0; i < many.files.size(); ++i) {
      CO_ASSERT_TRUE(hold_frame(writer, frame::Begin{many.tid, i, i == 0 ? 1u : 0u}).ok());
      if (i > 0) {
        writer.plaintext().clear();
        writer.plaintext().push_back(static_cast<std::uint8_t>(MessageType::FileData));
        writer.plaintext().push_back(byte);
        CO_ASSERT_TRUE(writer.hold_message().ok());
      }
      CO_ASSERT_TRUE(hold_frame(writer, frame::Done{many.tid, i, digest}).ok());
    }
    CO_ASSERT_TRUE((co_await write_held(writer)).ok());
    const std::optional<Frame> accepted = co_await burst.next(testing::kPatience);
    const std::vector<ResumePoint> resume{ResumePoint{0, 1}};
    CO_ASSERT_EQ(accepted, std::optional<Frame>(frame::Accept{many.tid, resume, {}}));
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return reads.entered() > 0; }));
    reads.release_all();
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return syncs.waiting(); }));

    const TransferKey key = TransferKey::incoming(burst.id(), many.tid);
    const std::optional<Frame> early = co_await burst.next(2s);
    EXPECT_EQ(early, std::nullopt) << "the transfer ended while a job of its own was held";
    EXPECT_EQ(beta_->transfers.incoming_attempts().listed(key), 1u);
    syncs.release();
    co_await pool.release();
    std::optional<Frame> told = early;
    if (!told) told = co_await burst.next(testing::kPatience);
    const auto* error = told ? std::get_if<frame::Error>(&*told) : nullptr;
    CO_ASSERT_TRUE(error != nullptr);
    EXPECT_EQ(error->code, kStorageErrorCode);
    CO_ASSERT_TRUE(co_await testing::wait_until(
        [&] { return beta_->transfers.incoming_attempts().listed(key) == 0; }));
    EXPECT_EQ(row_of(many.tid)->state, TransferState::Interrupted);
    co_await stop_node(beta_);
  });
}

// An earlier attempt that does not let go of the transfer within the
// stall limit (here its reading back stays held) leaves the new offer's
// sender to come again later, told so as a failure of beta's storage, with
// nothing kept for it: the row stays the earlier attempt's, no share of
// the offers' memory and no question for the user. Once the earlier
// attempt has let go, it has ended interrupted with its partial file, and
// the sender's next offer resumes from it.
TEST_F(OffersToBeta, ANewAttemptIsToldToComeAgainWhenTheEarlierOneDoesNotLetGoInTime) {
  constexpr std::size_t kHead = 100'000;
  constexpr auto kWindow = 2s;
  const std::string whole = patterned(kHead + 50'000);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(
        co_await start_beta(rt, [&](NodeOptions& o) { o.transfer_idle_limit = kWindow; }));
    ReadsBackHeld reads(set_part_read_hook);
    HeldOffers& held = beta_->transfers.held_offers();
    RawPeer left(7, ConnectionKind::Transfer), first(7, ConnectionKind::Transfer),
        again(7, ConnectionKind::Transfer), last(7, ConnectionKind::Transfer);
    const std::optional<TransferEntry> at_work =
        co_await held_reading_back(left, first, rt, "t-held", whole, kHead, reads);
    CO_ASSERT_TRUE(at_work.has_value());
    const TransferKey key = TransferKey::incoming(first.id(), "t-held");
    const std::size_t held_before = held.held();

    CO_ASSERT_TRUE(co_await offer(again, rt, "t-held", whole.size()));
    const Frame later =
        frame::Error{std::string(kStorageErrorCode), std::string(kEarlierAttemptAtWork)};
    EXPECT_EQ(co_await again.next(testing::kPatience), std::optional<Frame>(later));
    EXPECT_TRUE(co_await again.closed_within(testing::kPatience));
    const std::optional<TransferEntry> row = beta_->transfers.row(key);
    CO_ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->attempt, at_work->attempt);
    EXPECT_EQ(row->view.state, TransferState::Active);
    EXPECT_TRUE(pending_offer_list(*beta_).empty());
    EXPECT_TRUE(co_await testing::wait_until([&] { return held.held() == held_before; }));
    EXPECT_EQ(beta_->transfers.incoming_attempts().listed(key), 1u);

    reads.release_all();
    EXPECT_EQ(co_await first.next(testing::kPatience), std::nullopt);
    CO_ASSERT_TRUE(co_await testing::wait_until(
        [&] { return beta_->transfers.incoming_attempts().listed(key) == 0; }));
    const std::optional<TransferSnapshot> ended = row_of("t-held");
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->state, TransferState::Interrupted);
    EXPECT_EQ(ended->error, std::optional<std::string>(kTakenOver));

    CO_ASSERT_TRUE(co_await last.greet(rt, loopback(*beta_)));
    const std::optional<Frame> answer = co_await last.offer(one_file_offer("t-held", whole.size()));
    const std::vector<ResumePoint> resume{ResumePoint{0, kHead}};
    EXPECT_EQ(answer, std::optional<Frame>(frame::Accept{"t-held", resume, {}}));
    co_await send_as_answered(last, "t-held", whole, answer);
    (void)co_await expect_done_never_failed("t-held", whole);
    co_await stop_node(beta_);
  });
}

// Offers that each fit the free space alone but not together: the second
// is refused while the first, accepted, still has its bytes to write, and
// asked about once the first has ended.
TEST_F(OffersToBeta, AcceptedTransfersCountInTheFreeSpaceCheck) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    const std::optional<std::uint64_t> room = six_tenths_of_the_room();
    CO_ASSERT_TRUE(room);
    const std::uint64_t size = *room;

    RawPeer first(7, ConnectionKind::Transfer), second(8, ConnectionKind::Transfer),
        third(8, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(first, rt, "t-first", size));
    CO_ASSERT_TRUE(co_await offer_event("t-first"));
    CO_ASSERT_TRUE(co_await user_accepts(first, "t-first"));

    CO_ASSERT_TRUE(co_await offer(second, rt, "t-second", size));
    const std::optional<Frame> refused = co_await second.next();
    const Frame no_room = frame::Reject{
        "t-second", std::string("not enough free disk space on the receiving device")};
    EXPECT_EQ(refused, std::optional<Frame>(no_room));

    // The first transfer ends (its sender goes away): its room is free again.
    first.close();
    auto ended =
        co_await next_event(*beta_events_, is_kind<Event::Transfer>([](const Event::Transfer& t) {
          return t.transfer.tid == "t-first" && is_stopped(t.transfer.state);
        }));
    CO_ASSERT_TRUE(ended);
    CO_ASSERT_TRUE(co_await offer(third, rt, "t-third", size));
    EXPECT_TRUE(co_await offer_event("t-third"));
    second.close();
    third.close();
    co_await stop_node(beta_);
  });
}

// With too little room, only a transfer that beta holds nothing of is
// refused. One whose resume folder beta keeps is told as a failure of
// beta's storage, which its sender tries again later, and stays
// interrupted with what arrived, saying why; once there is room it goes
// on from there.
TEST_F(OffersToBeta, TooLittleRoomRefusesOnlyATransferNothingOfWhichIsKept) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    const std::string no_room(kNoRoomReason);
    RawPeer first(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await leaves_interrupted(first, rt, "t-kept", 8, "half"));

    // Another transfer takes all the room there is.
    auto taken = beta_->transfers.space_claims().claim(download_, std::uint64_t{1} << 62, 0,
                                                       std::nullopt, 24h);
    CO_ASSERT_TRUE(taken != nullptr);
    RawPeer again(7, ConnectionKind::Transfer), other(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(again, rt, "t-kept", 8));
    const std::optional<Frame> kept = co_await again.next();
    EXPECT_EQ(kept, std::optional<Frame>(frame::Error{std::string(kStorageErrorCode), no_room}));
    auto rows = co_await rows_until_finished(*beta_events_, "t-kept", 60s, is_stopped);
    CO_ASSERT_TRUE(!rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Interrupted);
    EXPECT_EQ(rows.back().error, std::optional<std::string>(no_room));
    const fs::path folder = fs::path(download_) / kPartialFolderName /
                            resume_folder_name(again.id(), "t-kept") / partial_file_name(0);
    EXPECT_EQ(file_text(folder), "half");

    CO_ASSERT_TRUE(co_await offer(other, rt, "t-new", 8));
    const std::optional<Frame> refused = co_await other.next();
    EXPECT_EQ(refused, std::optional<Frame>(frame::Reject{"t-new", no_room}));
    rows = co_await rows_until_finished(*beta_events_, "t-new");
    CO_ASSERT_TRUE(!rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Rejected);
    EXPECT_EQ(rows.back().error, std::optional<std::string>(no_room));

    // Room again: the kept transfer goes on after what arrived.
    taken.reset();
    RawPeer last(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(last, rt, "t-kept", 8));
    const std::optional<Frame> accepted = co_await last.next();
    const std::vector<ResumePoint> resume{ResumePoint{0, 4}};
    EXPECT_EQ(accepted, std::optional<Frame>(frame::Accept{"t-kept", resume, {}}));
    again.close();
    other.close();
    last.close();
    co_await stop_node(beta_);
  });
}

// An offer again of a transfer beta holds most of: only the bytes still
// missing count against the room, so it goes on where its whole size would
// not fit beside what other transfers hold.
TEST_F(OffersToBeta, AnOfferAgainNeedsRoomOnlyForWhatIsStillMissing) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    const std::optional<std::uint64_t> room = six_tenths_of_the_room();
    CO_ASSERT_TRUE(room);
    // Of which the first attempt leaves nine tenths: wide margins, as the
    // free space moves meanwhile.
    const std::uint64_t size = *room;
    const std::uint64_t kept = size / 10 * 9;
    RawPeer first(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await leaves_interrupted(first, rt, "t-most", size, "some"));
    // What arrived, made as long as `kept` without taking room on the
    // volume: the rest of it is a hole.
    fs::resize_file(fs::path(download_) / kPartialFolderName /
                        resume_folder_name(first.id(), "t-most") / partial_file_name(0),
                    kept);

    // Other transfers take all but half the offer's size: the missing
    // tenth fits, the whole offer does not.
    const std::optional<std::uint64_t> free_now = known_free_space(download_);
    CO_ASSERT_TRUE(free_now && *free_now > kFreeSpaceMargin + size / 2);
    auto taken = beta_->transfers.space_claims().claim(
        download_, *free_now - kFreeSpaceMargin - size / 2, 0, std::nullopt, 24h);
    CO_ASSERT_TRUE(taken != nullptr);
    RawPeer again(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(again, rt, "t-most", size));
    const std::optional<Frame> answered = co_await again.next();
    const std::vector<ResumePoint> resume{ResumePoint{0, kept}};
    EXPECT_EQ(answered, std::optional<Frame>(frame::Accept{"t-most", resume, {}}));
    again.close();
    co_await stop_node(beta_);
  });
}

// A transfer whose claim stopped counting in full (it trickles a byte now
// and then, never moving) is checked against the room left when it moves
// again: with too little room it ends interrupted before the bytes that
// move it are written, and the sender is told as for a full disk.
TEST_F(OffersToBeta, ATransferMovingAgainIsCheckedAgainstTheRoomLeft) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    // A claim counts in full for one idle limit at a time; the trickle
    // below keeps the transfer from going silent for that long.
    CO_ASSERT_TRUE(co_await start_beta(rt, [](NodeOptions& o) { o.transfer_idle_limit = 5s; }));
    const std::string no_room(kNoRoomReason);
    RawPeer sender(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(sender, rt, "t-trickle", 4 * kMovingFloor));
    CO_ASSERT_TRUE(co_await offer_event("t-trickle"));
    CO_ASSERT_TRUE(co_await user_accepts(sender, "t-trickle"));
    CO_ASSERT_TRUE(co_await sender.begin("t-trickle", 0));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto trickled = std::make_shared<std::atomic<std::uint64_t>>(0);
    TaskHandle<bool> trickling = rt.spawn(sender.trickle(stop, 100ms, trickled));
    SpaceClaims& claims = beta_->transfers.space_claims();
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return claims.pending(download_) == 0; }));

    // Other transfers take all the room there is; the trickling one moves
    // the floor with the last piece of what it sends now, so that nothing
    // sent to beta is left unread when it ends the transfer.
    auto taken = claims.claim(download_, std::uint64_t{1} << 62, 0, std::nullopt, 24h);
    CO_ASSERT_TRUE(taken != nullptr);
    *stop = true;
    const std::optional<bool> trickle_ended = co_await trickling.join();
    CO_ASSERT_EQ(trickle_ended, std::optional<bool>(true));
    const std::uint64_t before = *trickled;
    CO_ASSERT_TRUE(before > 0 && before < kMovingFloor);
    const std::vector<std::uint8_t> moving(kMovingFloor - before, 'm');
    CO_ASSERT_TRUE(co_await sender.data(Bytes(moving.data(), moving.size())));
    const std::optional<Frame> told = co_await sender.next(30s);
    EXPECT_EQ(told, std::optional<Frame>(frame::Error{std::string(kStorageErrorCode), no_room}));
    auto rows = co_await rows_until_finished(*beta_events_, "t-trickle", 60s, is_stopped);
    CO_ASSERT_TRUE(!rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Interrupted);
    EXPECT_EQ(rows.back().error, std::optional<std::string>(no_room));
    // What arrived before the piece that moved it is kept for a resume,
    // and nothing of that piece.
    const std::size_t last_piece =
        moving.size() % kPieceSize == 0 ? kPieceSize : moving.size() % kPieceSize;
    const fs::path part = fs::path(download_) / kPartialFolderName /
                          resume_folder_name(sender.id(), "t-trickle") / partial_file_name(0);
    EXPECT_EQ(fs::file_size(part), kMovingFloor - last_piece);
    sender.close();
    co_await stop_node(beta_);
  });
}

// `count` files of one byte whose paths of 3,000 bytes each begin with
// `start` of their index.
std::vector<OfferFile> files_of_long_paths(int count, std::string (*start)(int)) {
  std::vector<OfferFile> files;
  for (int i = 0; i < count; ++i) {
    std::string rel = start(i);
    rel.resize(3000, 'p');
    files.push_back(OfferFile{std::move(rel), 1});
  }
  return files;
}

// What an offer needs of the room counts the record its resume folder
// keeps beside its files: an offer of many long paths and a few bytes
// claims, once accepted, its bytes and the most its record can take, and
// the record written is no larger.
TEST_F(OffersToBeta, TheRoomAnOfferNeedsCountsItsResumeRecord) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    Offer many;
    many.tid = "t-record";
    many.tops = {OfferTop{"d", true}, OfferTop{"e.txt", false}};
    many.files =
        files_of_long_paths(500, [](int i) { return "d/" + std::to_string(i) + "/\"quoted\"\t"; });
    many.files.push_back(OfferFile{"e.txt", 9});
    many.total = 509;
    RawPeer sender(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await sender.greet(rt, loopback(*beta_)));
    Frame frame = frame::Offer{many};
    CO_ASSERT_TRUE(co_await sender.send(std::move(frame)));
    CO_ASSERT_TRUE(co_await offer_event("t-record"));
    CO_ASSERT_TRUE(co_await user_accepts(sender, "t-record"));

    const std::uint64_t record = partial_meta_bound(many, sender.id());
    EXPECT_GT(record, 500u * 3000);
    EXPECT_EQ(beta_->transfers.space_claims().pending(download_), many.total + record);
    const fs::path written = fs::path(download_) / kPartialFolderName /
                             resume_folder_name(sender.id(), "t-record") / kMetaFileName;
    const std::uint64_t bytes = fs::file_size(written);
    EXPECT_LE(bytes, record);
    // No more than the two local names' longest possible part beyond what
    // they are.
    EXPECT_GE(bytes + 2 * kMaxNameBytes, record);
    sender.close();
    co_await stop_node(beta_);
  });
}

// A transfer resumed from its record holds the paths of its files once, in
// its offer, as a new one does: the record's list of the same files is not
// kept beside it.
TEST_F(OffersToBeta, AResumedTransferHoldsItsPathsOnce) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    Offer large;
    large.tid = "t-large";
    large.tops = {OfferTop{"d", true}};
    large.files = files_of_long_paths(2000, [](int i) { return "d/" + std::to_string(i) + "-"; });
    large.total = 2000;
    // Beta lists or answers the offer once it has read its 6 MB of paths
    // and, for a transfer accepted anew, written and synced its record: on
    // a busy machine that may take a while.
    auto offer_large = [&](RawPeer& peer) -> asio::awaitable<std::optional<Frame>> {
      if (!co_await peer.greet(rt, loopback(*beta_))) co_return std::nullopt;
      Frame frame = frame::Offer{large};
      if (!co_await peer.send(std::move(frame))) co_return std::nullopt;
      co_return co_await peer.next(testing::kPatience);
    };
    HeldOffers& held = beta_->transfers.held_offers();

    RawPeer first(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await first.greet(rt, loopback(*beta_)));
    Frame frame = frame::Offer{large};
    CO_ASSERT_TRUE(co_await first.send(std::move(frame)));
    CO_ASSERT_TRUE(co_await offer_event("t-large", testing::kPatience));
    co_await answer("t-large", true);
    const std::optional<Frame> accepted = co_await first.next(testing::kPatience);
    CO_ASSERT_TRUE(accepted && std::holds_alternative<frame::Accept>(*accepted));
    const std::optional<std::size_t> new_one = testing::heap_in_use();
    first.close();
    auto rows = co_await rows_until_finished(*beta_events_, "t-large", 60s, is_stopped);
    CO_ASSERT_TRUE(!rows.empty());
    CO_ASSERT_EQ(rows.back().state, TransferState::Interrupted);
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));
    const std::optional<std::size_t> none = testing::heap_in_use();

    RawPeer again(7, ConnectionKind::Transfer);
    const std::optional<Frame> resumed = co_await offer_large(again);
    EXPECT_EQ(resumed, std::optional<Frame>(frame::Accept{"t-large", {}, {}}));
    const std::optional<std::size_t> resumed_one = testing::heap_in_use();
    if (new_one && none && resumed_one) {
      const std::size_t paths = offer_memory(large);
      std::cout << "heap held: " << *new_one - *none << " bytes by the new transfer, "
                << *resumed_one - *none << " by the resumed one, its offer " << paths << "\n";
      EXPECT_LT(*resumed_one - *none, *new_one - *none + paths / 2);
    }
    again.close();
    co_await stop_node(beta_);
  });
}

// A resumed transfer keeps nothing of its record once the record is
// compared with its offer, for as long as the transfer runs: once its
// first file has arrived, what beta holds on the heap beyond what it held
// before the offer and what the decoded offer's share counts is the
// transfer's own buffers (some 2 MB), not the record's list of every path
// (12 MB here, as much as the offer's paths), whether that list was kept
// from the comparison or read back later, and whatever a new transfer
// holds beside its own record (the test does not compare with one).
TEST_F(OffersToBeta, AResumedTransferUnderWayKeepsNoneOfItsRecordsPaths) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    Offer large;
    large.tid = "t-record-kept";
    large.tops = {OfferTop{"d", true}};
    large.files = files_of_long_paths(4000, [](int i) { return "d/" + std::to_string(i) + "-"; });
    large.total = 4000;
    const std::size_t paths = offer_memory(large);
    HeldOffers& held = beta_->transfers.held_offers();

    // Accepted anew, which writes its record, and left at once.
    RawPeer first(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await first.greet(rt, loopback(*beta_)));
    {
      Frame frame = frame::Offer{large};
      CO_ASSERT_TRUE(co_await first.send(std::move(frame)));
    }
    CO_ASSERT_TRUE(co_await offer_event(large.tid, testing::kPatience));
    co_await answer(large.tid, true);
    const std::optional<Frame> accepted = co_await first.next(testing::kPatience);
    CO_ASSERT_TRUE(accepted && std::holds_alternative<frame::Accept>(*accepted));
    first.close();
    {
      auto rows = co_await rows_until_finished(*beta_events_, large.tid, 60s, is_stopped);
      CO_ASSERT_TRUE(!rows.empty());
      CO_ASSERT_EQ(rows.back().state, TransferState::Interrupted);
    }
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));
    const std::optional<std::size_t> before = testing::heap_in_use();

    // Offered again: resumed from its record without asking, and under way
    // once its first file has arrived and been confirmed.
    RawPeer again(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await again.greet(rt, loopback(*beta_)));
    {
      Frame frame = frame::Offer{large};
      CO_ASSERT_TRUE(co_await again.send(std::move(frame)));
    }
    const std::optional<Frame> resumed = co_await again.next(testing::kPatience);
    CO_ASSERT_EQ(resumed, std::optional<Frame>(frame::Accept{large.tid, {}, {}}));
    const std::uint8_t byte = 'x';
    CO_ASSERT_TRUE(co_await again.begin(large.tid, 0));
    CO_ASSERT_TRUE(co_await again.data(Bytes(&byte, 1)));
    {
      Frame done = frame::Done{large.tid, 0, hex_encode(sha256(Bytes(&byte, 1)))};
      CO_ASSERT_TRUE(co_await again.send(std::move(done)));
    }
    const std::optional<Frame> confirmed = co_await again.next(testing::kPatience);
    CO_ASSERT_EQ(confirmed, std::optional<Frame>(frame::Ok{large.tid, 0}));
    const std::optional<std::size_t> during = testing::heap_in_use();
    const std::size_t share = held.held();
    if (before && during) {
      const auto beyond = static_cast<std::int64_t>(*during) - static_cast<std::int64_t>(*before) -
                          static_cast<std::int64_t>(share);
      std::cout << "a resumed transfer under way held " << beyond
                << " bytes of heap beyond its offer's share of " << share << "\n";
      EXPECT_LT(beyond, static_cast<std::int64_t>(paths / 2))
          << "beside its offer's share of " << share << " bytes, the resumed transfer held "
          << beyond << " bytes more: its record's paths (" << paths
          << " bytes of them) stayed after the record was compared";
    } else {
      std::cout << testing::kMemoryBoundsSkipped << "\n";
    }
    again.close();
    co_await stop_node(beta_);
  });
}

// What the waiting offers of one device hold, and of all devices together,
// is bounded (here to two offers a device and three in all): an offer
// beyond either bound is told to come again later, as a failure of beta's
// storage, and nothing is listed for it. An offer whose frame comes in
// pieces is told so before it is decoded: this one would not even read.
// An offer that goes makes room, and once all have gone nothing is held.
TEST_F(OffersToBeta, WhatWaitingOffersHoldIsBoundedPerDeviceAndForAll) {
  const std::size_t one = offer_memory(one_file_offer("t-1", 5));
  run([this, one](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt, [one](NodeOptions& o) {
      o.held_offers = HeldOfferLimits{2 * one, 3 * one, 0};
    }));
    HeldOffers& held = beta_->transfers.held_offers();
    const Frame device_full =
        frame::Error{std::string(kStorageErrorCode), std::string(kDeviceOffersFull)};
    const Frame all_full =
        frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)};
    struct Step {
      std::uint8_t device;
      const char* tid;
      std::optional<Frame> refusal;  // none: it waits for the user
    };
    const Step steps[] = {
        {7, "t-1", std::nullopt}, {7, "t-2", std::nullopt}, {7, "t-3", device_full},
        {8, "t-4", std::nullopt}, {9, "t-5", all_full},
    };
    std::map<std::string, std::unique_ptr<RawPeer>> peers;
    for (const Step& step : steps) {
      auto& peer = peers[step.tid];
      peer = std::make_unique<RawPeer>(step.device, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(co_await offer(*peer, rt, step.tid, 5));
      if (!step.refusal) {
        EXPECT_TRUE(co_await offer_event(step.tid)) << step.tid;
        continue;
      }
      const std::optional<Frame> answered = co_await peer->next();
      EXPECT_EQ(answered, step.refusal) << step.tid;
      EXPECT_TRUE(co_await peer->closed_within(10s)) << step.tid;
      for (const TransferSnapshot& row : transfer_views(*beta_)) EXPECT_NE(row.tid, step.tid);
    }
    EXPECT_EQ(held.held(), 3 * one);

    RawPeer pieces(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await pieces.greet(rt, loopback(*beta_)));
    CO_ASSERT_TRUE(co_await pieces.send_piece(std::string(kPieceSize, '?'), false));
    CO_ASSERT_TRUE(co_await pieces.send_piece("no frame", true));
    EXPECT_EQ(co_await pieces.next(), std::optional<Frame>(device_full));

    co_await answer("t-1", false);
    EXPECT_EQ(co_await peers["t-1"]->next(), std::optional<Frame>(declined("t-1")));
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 2 * one; }));
    RawPeer later(9, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(later, rt, "t-6", 5));
    EXPECT_TRUE(co_await offer_event("t-6"));

    peers.clear();
    later.close();
    EXPECT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));
    co_await stop_node(beta_);
  });
}

// How the user comes to have chosen a device, or not, between its two
// offers.
enum class Choice {
  Alias,
  Pin,
  FilePolicy,
  SentMessage,
  SentMessageBeforeARestart,
  SentFilesWaitingInTheOutboxOverARestart,
  OnlyWroteToTheUser,  // the device's own act: no choice
  OnlyWroteToTheUserBeforeARestart,
};

struct ChoiceCase {
  const char* what;
  Choice choice;
  bool comes_in;
};

// Three strangers' offers wait for the user and hold all that devices may
// hold together. A device offers, and is told to come again later (offers
// that wait for the user do not give way). Then the user chooses it by
// their own act: an alias, a pin, a file policy, a message or files sent
// to it, also before a restart. From then on it is held to its own bound
// only: its next offer is asked about. A device that only wrote to the
// user chose nothing: it is told to come again later still, also after a
// restart, when the node reads its conversation afresh and finds the
// device's messages there.
TEST_F(OffersToBeta, ADeviceTheUserChoseComesInWhileOthersHoldAll) {
  const std::size_t one = offer_memory(one_file_offer("t-1", 5));
  const ChoiceCase cases[] = {
      {"an alias", Choice::Alias, true},
      {"a pin", Choice::Pin, true},
      {"a file policy", Choice::FilePolicy, true},
      {"a message the user sent", Choice::SentMessage, true},
      {"a message the user sent before a restart", Choice::SentMessageBeforeARestart, true},
      {"files the user sent, waiting in the outbox over a restart",
       Choice::SentFilesWaitingInTheOutboxOverARestart, true},
      {"a device that only wrote to the user", Choice::OnlyWroteToTheUser, false},
      {"a device that only wrote to the user before a restart",
       Choice::OnlyWroteToTheUserBeforeARestart, false},
  };
  const fs::path file = fs::path(source_.path()) / "note.txt";
  write_test_file(file, 10);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    auto limits = [one](NodeOptions& o) { o.held_offers = HeldOfferLimits{2 * one, 3 * one, 0}; };
    CO_ASSERT_TRUE(co_await start_beta(rt, limits));
    const Frame later = frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)};
    std::uint8_t device = 20;
    for (const ChoiceCase& c : cases) {
      ++device;
      std::vector<std::unique_ptr<RawPeer>> strangers;
      // The strangers' offers, waiting for the user: all that beta holds.
      auto strangers_hold_all = [&]() -> asio::awaitable<bool> {
        for (std::uint8_t n = 7; n <= 9; ++n) {
          const std::string tid = "s" + std::to_string(device) + "-" + std::to_string(n);
          auto& stranger =
              *strangers.emplace_back(std::make_unique<RawPeer>(n, ConnectionKind::Transfer));
          const bool offered = co_await offer(stranger, rt, tid, 5);
          if (!offered) co_return false;
          const bool asked = co_await offer_event(tid);
          if (!asked) co_return false;
        }
        co_return true;
      };
      // The device's offer `tid`: asked about, or told to come later.
      auto device_offers = [&](std::string tid) -> asio::awaitable<bool> {
        RawPeer peer(device, ConnectionKind::Transfer);
        const bool offered = co_await offer(peer, rt, tid, 5);
        if (!offered) co_return false;
        const std::optional<Frame> told = co_await peer.next(2s);
        if (told) {
          EXPECT_EQ(told, std::optional<Frame>(later)) << c.what;
          co_return false;
        }
        co_return co_await offer_event(tid);
      };
      CO_ASSERT_TRUE(co_await strangers_hold_all());
      const bool before = co_await device_offers("b" + std::to_string(device));
      EXPECT_FALSE(before) << c.what << ": came in before the user chose it";

      RawPeer chat(device, ConnectionKind::Chat);
      const std::string id = chat.id();
      auto saved = [&](auto change) {
        beta_->state.with([&](Settings& s) { change(seen_peer_entry(s.state, id)); });
      };
      switch (c.choice) {
        case Choice::Alias: saved([](SeenPeer& p) { p.alias = "a friend"; }); break;
        case Choice::Pin: saved([](SeenPeer& p) { p.pinned = true; }); break;
        case Choice::FilePolicy: saved([](SeenPeer& p) { p.files = FilePolicy::AlwaysAsk; }); break;
        case Choice::SentMessage:
        case Choice::SentMessageBeforeARestart: {
          CO_ASSERT_TRUE(co_await chat.greet(rt, beta_));
          Request::Kind say = Request::SendMessage{id, "hello"};
          Result<Reply> said = co_await request(beta_, std::move(say));
          EXPECT_NE(reply_as<Reply::Entry>(said), nullptr) << error_of(said);
          CO_ASSERT_TRUE(reply_as<Reply::Entry>(said) != nullptr);
          break;
        }
        case Choice::SentFilesWaitingInTheOutboxOverARestart: {
          Request::Kind send = Request::SendFiles{id, {file.string()}};
          Result<Reply> sent = co_await request(beta_, std::move(send));
          EXPECT_NE(reply_as<Reply::Transfer>(sent), nullptr) << error_of(sent);
          CO_ASSERT_TRUE(reply_as<Reply::Transfer>(sent) != nullptr);
          break;
        }
        case Choice::OnlyWroteToTheUser:
        case Choice::OnlyWroteToTheUserBeforeARestart: {
          CO_ASSERT_TRUE(co_await chat.greet(rt, beta_));
          // Its id puts the word "out" in the history line, as the
          // direction of an entry the user sent does.
          std::vector<Frame> message = {frame::Msg{"out", "pin me", now_millis()}};
          const std::string acked = co_await chat.send_then_ack(std::move(message));
          CO_ASSERT_EQ(acked, "out");
          break;
        }
      }
      chat.close();
      if (c.choice == Choice::SentMessageBeforeARestart ||
          c.choice == Choice::SentFilesWaitingInTheOutboxOverARestart ||
          c.choice == Choice::OnlyWroteToTheUserBeforeARestart) {
        strangers.clear();
        co_await stop_node(beta_);
        CO_ASSERT_TRUE(co_await start_beta(rt, limits));
        CO_ASSERT_TRUE(co_await strangers_hold_all());
      }

      const bool after = co_await device_offers("c" + std::to_string(device));
      EXPECT_EQ(after, c.comes_in) << c.what;
      strangers.clear();
      HeldOffers& held = beta_->transfers.held_offers();
      const bool let_go = co_await testing::wait_until([&] { return held.held() == 0; });
      EXPECT_TRUE(let_go) << c.what;
      CO_ASSERT_TRUE(let_go);
    }
    co_await stop_node(beta_);
  });
}

// How a sender of the test's own drives a transfer it has begun, from a
// task of its own: a byte every `every`, so that the transfer never goes
// silent for its idle limit (nor moves: a byte is far below the floor), and
// a floor's worth of bytes each time the test asks for one.
struct Drive {
  std::atomic<bool> stop{false};
  std::atomic<int> floors_asked{0};
  std::atomic<int> floors_sent{0};
  std::atomic<std::uint64_t> sent{0};  // bytes, the floors' and the single ones
  std::atomic<bool> ended{false};      // it sends no more: stopped, or its connection failed
};

asio::awaitable<bool> drive(RawPeer& peer, std::shared_ptr<Drive> d, Clock::duration every) {
  const std::vector<std::uint8_t> floor(kMovingFloor, 'm');
  const std::uint8_t byte = 't';
  Clock::time_point next_byte = Clock::now();
  bool sending = true;
  while (sending && !d->stop) {
    if (d->floors_sent < d->floors_asked) {
      sending = co_await peer.data(Bytes(floor.data(), floor.size()));
      if (!sending) break;
      d->sent += floor.size();
      ++d->floors_sent;
    } else if (Clock::now() >= next_byte) {
      sending = co_await peer.data(Bytes(&byte, 1));
      if (!sending) break;
      ++d->sent;
      next_byte = Clock::now() + every;
    } else {
      co_await sleep_for(testing::kPollStep);
    }
  }
  d->ended = true;
  co_return sending;
}

// Two strangers' accepted transfers hold all that devices may hold
// together; the larger is made to move, the smaller only trickles a byte
// now and then. A phone's offer of 3,000 files with paths of 40 bytes is
// told to come again later while both move. Once the trickling transfer
// has not moved for a window, the phone's offer, made just after the
// other transfer moved, is asked about: the trickling transfer gives way,
// however small, and the moving one, though larger, goes on. The one that
// gave way ends interrupted, saying why, its sender told so as a failure
// of beta's storage; offered again once there is room, it goes on from
// what arrived.
//
// Each transfer moves when beta has taken a floor's worth of it, which the
// test waits for, and the phone offers right after, having greeted beta
// before: whether a transfer moves when the offer is weighed does not hang
// on how fast this process keeps sending. When the trickling transfer
// stops moving is beta's to say (its window is pushed back by the time
// beta was at work for it), so from a window after it last moved the
// phone offers again until beta asks about it.
TEST_F(OffersToBeta, AStrangersOfferGetsInByMakingAStalledTransferGiveWay) {
  const std::string gave_way(kGaveWay);
  const Offer stalled_offer = offer_of_paths("t-stalled", 3000, 40, 4 * kMovingFloor);
  const Offer moving_offer = offer_of_paths("t-moving", 3500, 40, 256 * kMovingFloor);
  const std::size_t stalled = decoded_memory(stalled_offer);
  const std::size_t moving = decoded_memory(moving_offer);
  ASSERT_GT(moving, stalled);
  // Beta holds all that offers may hold with the two transfers' offers and
  // what decoding the stalled one's frame held beyond it, counted before
  // it was decoded: the newcomer's frame, as large, needs the room the
  // stalled transfer holds.
  const auto decoding = [](const Offer& offer) {
    return frame_decoding_bound(frame_to_json(frame::Offer{offer}));
  };
  const std::size_t all = moving + decoding(stalled_offer);
  ASSERT_LE(decoding(offer_of_paths("t-new-1", 3000, 40)), all - moving);
  ASSERT_GT(decoding(offer_of_paths("t-new-1", 3000, 40)), all - moving - stalled);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    constexpr auto kWindow = 4s;
    CO_ASSERT_TRUE(co_await start_beta_sharing(rt, all, kWindow));
    const std::optional<std::uint64_t> room = six_tenths_of_the_room();
    CO_ASSERT_TRUE(room && *room > 512 * kMovingFloor);

    // Each sender, once its transfer has begun, is driven from then on.
    RawPeer steady(6, ConnectionKind::Transfer), trickler(7, ConnectionKind::Transfer);
    auto steady_drive = std::make_shared<Drive>(), trickle_drive = std::make_shared<Drive>();
    CO_ASSERT_TRUE(co_await steady.greet(rt, loopback(*beta_)));
    Frame frame = frame::Offer{moving_offer};
    CO_ASSERT_TRUE(co_await steady.send(std::move(frame)));
    CO_ASSERT_TRUE(co_await offer_event("t-moving"));
    CO_ASSERT_TRUE(co_await user_accepts(steady, "t-moving"));
    CO_ASSERT_TRUE(co_await steady.begin("t-moving", 0));
    TaskHandle<bool> moving_on = rt.spawn(drive(steady, steady_drive, kWindow / 4));
    CO_ASSERT_TRUE(co_await trickler.greet(rt, loopback(*beta_)));
    frame = frame::Offer{stalled_offer};
    CO_ASSERT_TRUE(co_await trickler.send(std::move(frame)));
    CO_ASSERT_TRUE(co_await offer_event("t-stalled"));
    CO_ASSERT_TRUE(co_await user_accepts(trickler, "t-stalled"));
    CO_ASSERT_TRUE(co_await trickler.begin("t-stalled", 0));
    TaskHandle<bool> trickling = rt.spawn(drive(trickler, trickle_drive, kWindow / 4));

    // The transfer of `tid` moves: a floor's worth more, which beta has.
    auto moves = [&](Drive& d, const std::string& tid) -> asio::awaitable<bool> {
      const int asked = ++d.floors_asked;
      (void)co_await testing::wait_until([&] { return d.floors_sent >= asked || d.ended; });
      if (d.floors_sent < asked) co_return false;
      const std::uint64_t bytes = d.sent;
      co_return co_await testing::wait_until([&] {
        const std::optional<TransferSnapshot> row = row_of(tid);
        return row && row->done_bytes >= bytes;
      });
    };
    // The phone's offer, sent as soon as the moving transfer (and the
    // trickling one, when `trickler_moves`) has moved, with nothing slow
    // between: the phone has made its frame and greeted beta before. True
    // once beta asks about it (the user declines it), false when told to
    // come again later.
    const Frame later = frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)};
    auto phone_offers = [&](std::string tid, bool trickler_moves) -> asio::awaitable<bool> {
      RawPeer newcomer(9, ConnectionKind::Transfer);
      Frame phone = frame::Offer{offer_of_paths(tid, 3000, 40)};
      const bool greeted = co_await newcomer.greet(rt, loopback(*beta_));
      EXPECT_TRUE(greeted) << tid;
      if (!greeted) co_return false;
      const bool moved = co_await moves(*steady_drive, "t-moving") &&
                         (!trickler_moves || co_await moves(*trickle_drive, "t-stalled"));
      EXPECT_TRUE(moved) << tid;
      if (!moved) co_return false;
      const bool offered = co_await newcomer.send(std::move(phone));
      EXPECT_TRUE(offered) << tid;
      if (!offered) co_return false;
      // Told at once, or left waiting for the user.
      const std::optional<Frame> told = co_await newcomer.next(2s);
      if (told) {
        EXPECT_EQ(told, std::optional<Frame>(later)) << tid;
        co_return false;
      }
      const bool waits = co_await offer_event(tid);
      co_await answer(tid, false);
      co_return waits;
    };

    // Both move: beta holds all, and nothing gives way.
    EXPECT_FALSE(co_await phone_offers("t-new-1", true)) << "the newcomer came in while both moved";
    const Clock::time_point trickler_moved = Clock::now();

    // From a window after the trickling transfer last moved, the other
    // moves and the phone offers, again until beta asks about it: the
    // window ends later by the time beta was at work for the trickling
    // transfer (syncing its files).
    co_await sleep_until(trickler_moved + kWindow);
    int attempt = 1;
    bool asked = false;
    (void)co_await testing::wait_until(
        [&]() -> asio::awaitable<bool> {
          if (steady_drive->ended) co_return true;
          asked = co_await phone_offers("t-new-" + std::to_string(++attempt), false);
          co_return asked;
        },
        testing::kPatience, kWindow / 4);
    EXPECT_FALSE(steady_drive->ended) << "the moving transfer ended";
    EXPECT_TRUE(asked) << "the newcomer was kept out";
    CO_ASSERT_TRUE(asked);
    CO_ASSERT_TRUE(co_await testing::wait_until([&] {
      const std::optional<TransferSnapshot> row = row_of("t-stalled");
      return row && is_stopped(row->state);
    }));
    EXPECT_EQ(row_of("t-stalled")->state, TransferState::Interrupted);
    EXPECT_EQ(row_of("t-stalled")->error, std::optional<std::string>(gave_way));
    EXPECT_EQ(row_of("t-moving")->state, TransferState::Active);

    steady_drive->stop = true;
    trickle_drive->stop = true;
    (void)co_await trickling.join();
    EXPECT_EQ(co_await moving_on.join(), std::optional<bool>(true));
    const Frame told = frame::Error{std::string(kStorageErrorCode), gave_way};
    EXPECT_EQ(co_await trickler.next(30s), std::optional<Frame>(told));
    trickler.close();
    // The trickling transfer, offered again, goes on from what arrived.
    RawPeer again(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await again.greet(rt, loopback(*beta_)));
    const std::optional<Frame> resumed = co_await again.offer(stalled_offer);
    const auto* accept = resumed ? std::get_if<frame::Accept>(&*resumed) : nullptr;
    CO_ASSERT_TRUE(accept != nullptr);
    CO_ASSERT_EQ(accept->resume.size(), 1u);
    EXPECT_GE(accept->resume[0].offset, kMovingFloor);
    again.close();
    steady.close();
    co_await stop_node(beta_);
  });
}

// Whether this process holds `path` open.
bool held_open(const fs::path& path) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(path, ec);
  if (ec) return false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == wanted) return true;
  }
  return false;
}

// A resumed file's receiver first reads back what it holds of it, which
// for a large part takes minutes, and takes no byte from the sender
// meanwhile: that time is the receiver's, and the transfer keeps its room.
// Here the reading back waits in the queue of beta's blocking pool, whose
// every thread a job of the test's own holds, for windows on end. The
// resumed transfer holds all that devices may hold together; a stranger's
// offer meanwhile is told to come again later instead of making it give
// way, and once the reading back is done the file arrives whole.
TEST_F(OffersToBeta, AResumedTransferKeepsItsRoomWhileItsReceiverReadsBackWhatItHolds) {
  constexpr std::size_t kSize = 200'000;
  constexpr std::size_t kHead = 40'000;  // what the first attempt leaves
  const std::string whole = patterned(kSize);
  const Offer resumed_offer = one_file_offer("t-resumed", kSize);
  const std::size_t resumed = decoded_memory(resumed_offer);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    constexpr auto kWindow = 2s;
    // The resumed transfer holds all that devices may hold together.
    CO_ASSERT_TRUE(co_await start_beta_sharing(rt, resumed, kWindow));
    HeldOffers& held = beta_->transfers.held_offers();
    RawPeer first(7, ConnectionKind::Transfer), again(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await leaves_interrupted(first, rt, "t-resumed", kSize,
                                               std::string_view(whole).substr(0, kHead)));
    // Its offer is let go once its transfer has ended.
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));
    CO_ASSERT_TRUE(co_await look_up_choices(rt));
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));

    // The pool of the fixture's runtime has the default size.
    PoolHeld pool;
    CO_ASSERT_TRUE(co_await pool.take(kDefaultBlockingThreads));
    EXPECT_EQ(runtime_->blocking_jobs_running(), kDefaultBlockingThreads);
    CO_ASSERT_TRUE(co_await again.greet(rt, loopback(*beta_)));
    const std::optional<Frame> accepted = co_await again.offer(resumed_offer);
    const std::vector<ResumePoint> resume{ResumePoint{0, kHead}};
    CO_ASSERT_EQ(accepted, std::optional<Frame>(frame::Accept{"t-resumed", resume, {}}));
    const fs::path part = fs::path(download_) / kPartialFolderName /
                          resume_folder_name(again.id(), "t-resumed") / partial_file_name(0);
    CO_ASSERT_FALSE(held_open(part));
    CO_ASSERT_TRUE(co_await again.begin("t-resumed", 0, kHead));
    // Beta opens the part and then reads it back, which waits for the pool.
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held_open(part); }));
    // Two windows more without a byte from the sender: the transfer took
    // none since it turned active, before the part was opened.
    co_await sleep_for(2 * kWindow);

    co_await expect_stranger_told_later(rt);
    const std::optional<TransferSnapshot> row = row_of("t-resumed");
    CO_ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, TransferState::Active);

    // The reading back done, the transfer goes on and ends with its file.
    co_await pool.release();
    const std::string_view rest = std::string_view(whole).substr(kHead);
    bool sent =
        co_await again.data(Bytes(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
    const Bytes all(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
    if (sent) sent = co_await again.done("t-resumed", 0, all);
    EXPECT_TRUE(sent);
    const std::optional<Frame> answered = co_await again.next();
    EXPECT_EQ(answered, std::optional<Frame>(frame::Ok{"t-resumed", 0}));
    co_await expect_arrived_whole("t-resumed", whole);
    again.close();
    co_await stop_node(beta_);
  });
}

// Sends `data` whole as file 0 of `tid`, then its end; false once a send
// failed. The task keeps its own copy of the data.
asio::awaitable<bool> send_whole(RawPeer& peer, std::string tid, std::string data) {
  const Bytes bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (!co_await peer.data(bytes)) co_return false;
  co_return co_await peer.done(std::move(tid), 0, bytes);
}

// A receiver writes what arrives through buffers that its blocking pool
// writes and hashes behind it; once every buffer waits for the pool, the
// receiver waits too and takes no byte from its sender, for as long as its
// disk or a crowded machine takes: that time is the receiver's own, and
// the transfer keeps its room. Here every thread of beta's pool is held by
// a job of the test's own once the transfer has begun, for windows on end,
// while its sender sends the whole file at once. A stranger's offer
// meanwhile is told to come again later instead of making the transfer
// give way, and once the pool is free the file arrives whole.
TEST_F(OffersToBeta, ATransferKeepsItsRoomWhileItsReceiverWaitsForItsOwnWrites) {
  constexpr std::size_t kSize = 3 * kMovingFloor + 100'000;
  const std::string whole = patterned(kSize);
  const Offer writing_offer = one_file_offer("t-writing", kSize);
  const std::size_t writing = decoded_memory(writing_offer);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    constexpr auto kWindow = 2s;
    // The transfer holds all that devices may hold together.
    CO_ASSERT_TRUE(co_await start_beta_sharing(rt, writing, kWindow));
    RawPeer sender(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await look_up_choices(rt));

    CO_ASSERT_TRUE(co_await offer(sender, rt, "t-writing", kSize));
    CO_ASSERT_TRUE(co_await offer_event("t-writing"));
    CO_ASSERT_TRUE(co_await user_accepts(sender, "t-writing"));
    CO_ASSERT_TRUE(co_await sender.begin("t-writing", 0));
    const fs::path part = fs::path(download_) / kPartialFolderName /
                          resume_folder_name(sender.id(), "t-writing") / partial_file_name(0);
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held_open(part); }));

    // The pool of the fixture's runtime has the default size.
    PoolHeld pool;
    CO_ASSERT_TRUE(co_await pool.take(kDefaultBlockingThreads));
    TaskHandle<bool> sending = rt.spawn(send_whole(sender, "t-writing", whole));
    // Beta takes the data, a floor's worth at least, until every buffer
    // waits for the pool, and then nothing for two windows on end.
    auto taken = [&] {
      const std::optional<TransferSnapshot> r = row_of("t-writing");
      return r ? r->done_bytes : 0;
    };
    std::uint64_t held_at = 0;
    const bool waits = co_await testing::wait_until(
        [&]() -> asio::awaitable<bool> {
          const std::uint64_t before = taken();
          co_await sleep_for(2 * kWindow);
          held_at = taken();
          co_return held_at == before&& held_at >= kMovingFloor;
        },
        testing::kPatience, 0s);
    EXPECT_TRUE(waits) << "beta never stopped taking data while its pool was held: " << held_at
                       << " bytes";
    CO_ASSERT_TRUE(waits);
    CO_ASSERT_TRUE(held_at < kSize);

    co_await expect_stranger_told_later(rt);
    const std::optional<TransferSnapshot> row = row_of("t-writing");
    CO_ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, TransferState::Active);

    // The pool free, the transfer goes on and ends with its file.
    co_await pool.release();
    EXPECT_EQ(co_await sending.join(), std::optional<bool>(true));
    const std::optional<Frame> answered = co_await sender.next(30s);
    EXPECT_EQ(answered, std::optional<Frame>(frame::Ok{"t-writing", 0}));
    co_await expect_arrived_whole("t-writing", whole);
    sender.close();
    co_await stop_node(beta_);
  });
}

// A resumed file's sender first reads back the part the receiver holds,
// which for a large part takes longer than the receiver waits for a
// message. It says after each MiB of it that it is at work, and the
// transfer goes on meanwhile, keeping its room and its claim on free
// space. Here the product's own sender takes up a transfer that a first
// attempt left with a part of 6 MiB; the test holds each read of the part
// for a quarter of a window, so that the reading back takes nearly two
// windows, and a stranger presses for the room while each read is held:
// it is told every time to come again later. Then the file arrives whole.
// A read waits for the stranger's answer only beyond its quarter of a
// window, so a slow answer on a crowded machine does not stretch the time
// between two of the sender's words.
TEST_F(OffersToBeta, AResumedTransferKeepsItsRoomWhileItsSenderReadsBackWhatItSent) {
  constexpr int kPartReads = 7;
  constexpr std::uint64_t kPart = (kPartReads - 1) * kSendChunk + 1000;
  constexpr std::uint64_t kSize = kPart + 300'000;
  const fs::path source = fs::path(source_.path()) / "f.bin";
  write_test_file(source, kSize, 5);
  const std::string whole = file_text(source);
  const Offer resumed_offer = one_file_offer("t-resumed", kSize);
  const std::size_t resumed = decoded_memory(resumed_offer);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    constexpr std::chrono::milliseconds kWindow = 4s;
    // The resumed transfer holds all that devices may hold together.
    CO_ASSERT_TRUE(co_await start_beta_sharing(rt, resumed, kWindow));
    HeldOffers& held = beta_->transfers.held_offers();
    RawPeer first(7, ConnectionKind::Transfer), again(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await leaves_interrupted(first, rt, "t-resumed", kSize,
                                               std::string_view(whole).substr(0, kPart)));
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));

    ReadsBackHeld reads;
    CO_ASSERT_TRUE(co_await again.greet(rt, loopback(*beta_)));
    OutgoingJob job;
    job.tid = "t-resumed";
    job.peer_id = beta_->identity.device_id;
    job.tops = {ScannedTop{"f.bin", false, source.string()}};
    job.files = {ScannedFile{"f.bin", source.string(), kSize}};
    job.total = kSize;
    TaskHandle<SendOutcome> sending =
        rt.spawn(send_transfer(rt, std::move(again.channel().reader), again.channel().writer, job,
                               CancellationToken(), [](TransferProgress) {}));
    const Frame later = frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)};
    // A stranger's offer: told at once to come again, or, let in, left
    // waiting for the user (no answer).
    auto press = [&](RawPeer& stranger, std::string tid) -> asio::awaitable<std::optional<Frame>> {
      if (!co_await stranger.greet(rt, loopback(*beta_))) co_return std::nullopt;
      co_return co_await stranger.offer(one_file_offer(std::move(tid), 5), testing::kPatience);
    };
    for (int k = 1; k <= kPartReads; ++k) {
      if (!co_await testing::wait_until([&] { return reads.entered() == k; })) {
        ADD_FAILURE() << "read " << k << " of the part did not come";
        co_return;
      }
      const Clock::time_point entered = Clock::now();
      RawPeer newcomer(9, ConnectionKind::Transfer);
      TaskHandle<std::optional<Frame>> pressing =
          rt.spawn(press(newcomer, "t-new-" + std::to_string(k)));
      co_await sleep_until(entered + kWindow / 4);
      const std::optional<std::optional<Frame>> told = co_await pressing.join();
      EXPECT_EQ(told.value_or(std::nullopt), std::optional<Frame>(later))
          << "the stranger's offer came in before read " << k << " of the part went on";
      newcomer.close();
      // The claim on free space still counts in full.
      EXPECT_GT(beta_->transfers.space_claims().pending(download_), 0u)
          << "the claim stopped counting before read " << k << " of the part went on";
      reads.release_one();
    }

    const std::optional<SendOutcome> sent = co_await sending.join();
    EXPECT_EQ(sent, std::optional<SendOutcome>(SendOutcome::done()));
    auto rows = co_await rows_until_finished(*beta_events_, "t-resumed", 60s, is_stopped);
    CO_ASSERT_TRUE(!rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");
    EXPECT_EQ(reads.entered(), kPartReads);
    const std::vector<fs::path> arrived = arrived_files(download_);
    CO_ASSERT_EQ(arrived.size(), 1u);
    EXPECT_TRUE(file_text(arrived[0]) == whole) << "the file arrived changed";
    again.close();
    co_await stop_node(beta_);
  });
}

// Empty messages of file data every `every` until `stop`, as a sender that
// only says it is at work: the transfer never goes silent for its idle
// limit. False once one could not be sent.
asio::awaitable<bool> says_it_is_at_work(RawPeer& peer, std::shared_ptr<std::atomic<bool>> stop,
                                         Clock::duration every) {
  while (!*stop) {
    const bool sent = co_await peer.send_data(Bytes());
    if (!sent) co_return false;
    co_await sleep_for(every);
  }
  co_return true;
}

// An empty message of file data counts only as a resumed file's sender's
// word that it reads back its part, and for no more than that part: a
// sender that keeps sending them a few times per window, after a resumed
// "begin" with a part of 6 MiB or in a file begun afresh, is silent once
// the part's worth is spent (at once for the file begun afresh). Its
// transfer ends interrupted for that within the idle limit and a few
// seconds, no sooner than its part's worth allows, and its place, its
// claim on free space and its connection are let go while it still sends
// them.
TEST_F(OffersToBeta, EmptyMessagesOfDataAreWorthNoMoreThanThePartTheyStandFor) {
  struct Case {
    const char* tid;
    int part;  // MiB that a first attempt left
  };
  // Ids of one length: their offers hold the same.
  const Case cases[] = {{"t-resumed", 6}, {"t-freshly", 0}};
  constexpr std::uint64_t kSize = 64 * kMovingFloor;
  constexpr std::chrono::milliseconds kWindow = 2s;
  constexpr auto kEvery = kWindow / 3;
  constexpr auto kLeeway = testing::kUnderAddressSanitizer ? 60s : 10s;
  const std::size_t share = decoded_memory(one_file_offer(cases[0].tid, kSize));
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    // The transfer holds all that devices may hold together.
    CO_ASSERT_TRUE(co_await start_beta_sharing(rt, share, kWindow));
    const std::optional<std::uint64_t> room = six_tenths_of_the_room();
    CO_ASSERT_TRUE(room && *room > 2 * kSize);
    HeldOffers& held = beta_->transfers.held_offers();
    SpaceClaims& claims = beta_->transfers.space_claims();
    for (const Case& c : cases) {
      const std::uint64_t part = c.part * kMovingFloor;
      RawPeer first(7, ConnectionKind::Transfer), sender(7, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(co_await accepted(first, sender, rt, c.tid, kSize, std::string(part, 'h')));
      const Clock::time_point begun = Clock::now();
      CO_ASSERT_TRUE(co_await sender.begin(c.tid, 0, part));
      auto stop = std::make_shared<std::atomic<bool>>(false);
      TaskHandle<bool> saying = rt.spawn(says_it_is_at_work(sender, stop, kEvery));
      // The words that stand for the part have all come by then, one a
      // MiB; each holds the end off for a window from when it came.
      const Clock::duration worth = c.part > 0 ? (c.part - 1) * kEvery : Clock::duration::zero();

      std::optional<TransferSnapshot> row;
      const bool ended = co_await testing::wait_until(
          [&] {
            row = row_of(c.tid);
            return row && is_stopped(row->state);
          },
          worth + kWindow + kLeeway, 10ms);
      const Clock::duration took = Clock::now() - begun;
      std::cout << c.tid << ": ended "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                << " ms after its begin\n";
      if (!ended) {
        ADD_FAILURE() << c.tid << ": its transfer still held its place "
                      << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                      << " s after its begin, its part's worth spent long since ("
                      << (row ? std::string(transfer_state_display_name(row->state))
                              : std::string("no row"))
                      << ")";
        *stop = true;
        co_return;
      }
      EXPECT_EQ(row->state, TransferState::Interrupted) << c.tid;
      EXPECT_EQ(row->error, std::optional<std::string>(kStoppedResponding)) << c.tid;
      EXPECT_GE(took, worth + kWindow) << c.tid << ": ended before its part's worth was spent";
      // Its connection, its share and its claim are let go.
      const bool refused =
          co_await testing::wait_until([&] { return saying.is_finished(); }, kLeeway);
      EXPECT_TRUE(refused) << c.tid << ": its words of work are still taken";
      *stop = true;
      const std::optional<bool> said = co_await saying.join();
      EXPECT_EQ(said, std::optional<bool>(false)) << c.tid << ": its words of work all went out";
      sender.close();
      EXPECT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; })) << c.tid;
      EXPECT_TRUE(co_await testing::wait_until([&] { return claims.pending(download_) == 0; }))
          << c.tid;
    }
    co_await stop_node(beta_);
  });
}

// The one worker of a runtime, held from the moment `ready` holds there:
// a task of the runtime looks at `ready` on the runtime's own timers, then
// waits on the worker itself until release() or the holder's end.
// Meanwhile none of the runtime's tasks runs, and what reaches their
// sockets waits there unread. Each look is a timer of the runtime due a
// few milliseconds after the one before, and the worker handles due
// timers in the order of their times: so once `ready` holds, the worker
// is held before it handles a timer of the runtime's tasks due later than
// that, however late it comes to its timers on a crowded machine.
class WorkerHeld {
 public:
  WorkerHeld(RuntimeHandle rt, std::function<bool()> ready)
      : task_(rt.spawn(hold(gate_, std::move(ready)))) {}
  WorkerHeld(const WorkerHeld&) = delete;
  WorkerHeld& operator=(const WorkerHeld&) = delete;
  ~WorkerHeld() {
    release();
    task_.abort();
  }

  // The moment the hold began, once it has; nothing when `ready` never
  // came within the tests' patience.
  asio::awaitable<std::optional<Clock::time_point>> taken() {
    (void)co_await testing::wait_until([&] { return since().has_value() || task_.is_finished(); });
    co_return since();
  }

  void release() {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
    gate_->opened.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    std::optional<Clock::time_point> since;  // guarded by mu
    bool open = false;                       // guarded by mu
  };

  static asio::awaitable<void> hold(std::shared_ptr<Gate> gate, std::function<bool()> ready) {
    if (!co_await testing::wait_until(ready)) co_return;
    std::unique_lock lock(gate->mu);
    gate->since = Clock::now();
    gate->opened.wait(lock, [&] { return gate->open; });
  }

  std::optional<Clock::time_point> since() const {
    std::lock_guard lock(gate_->mu);
    return gate_->since;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  TaskHandle<void> task_;
};

// Beta on a runtime of its own, of one worker as the service program runs
// a node, which a test holds (WorkerHeld) while its own devices go on.
class OffersToHeldBeta : public OffersToBeta {
 protected:
  void SetUp() override {
    OffersToBeta::SetUp();
    auto rt = Runtime::create(kNodeWorkers);
    ASSERT_TRUE(rt.ok());
    beta_runtime_ = std::move(*rt);
  }
  // Beta goes before its runtime does.
  void TearDown() override {
    OffersToBeta::TearDown();
    beta_runtime_.reset();
  }

  std::unique_ptr<Runtime> beta_runtime_;
};

// `text` as bytes.
Bytes bytes_of(std::string_view text) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Empty messages of file data that come faster than the receiver reads
// them still say nothing: a read that finds one already there takes it
// without waiting, and the receiver ends the transfer at the first it
// reads once its idle limit has passed, whatever follows it. Here beta is
// held past that limit once it has read a file's "begin", one word for
// each MiB of a resumed part, and a first piece of data (the last message
// that said something); meanwhile a pile of empty messages reaches it, and
// behind them the rest of the file and its "done". Let go, beta ends the
// transfer interrupted, its sender taken for one that stopped responding,
// and the file does not arrive: a sender that keeps the connection full of
// such messages is not waited for for good. In a file begun afresh and in
// a resumed one whose part's worth its words spent.
TEST_F(OffersToHeldBeta, EmptyMessagesThatPiledUpWhileTheReceiverWasHeldStillEndASilentSender) {
  struct Case {
    const char* tid;
    std::uint64_t part;  // what a first attempt left
  };
  const Case cases[] = {{"t-freshly", 0}, {"t-resumed", 2 * kMovingFloor}};
  constexpr std::size_t kPiece = 1000, kRest = 3000;  // the rest fits the socket's buffers
  constexpr int kPile = 16;
  constexpr std::chrono::milliseconds kLimit = 1s;
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(beta_runtime_->handle(),
                                       [&](NodeOptions& o) { o.transfer_idle_limit = kLimit; }));
    for (const Case& c : cases) {
      const std::string whole = patterned(c.part + kPiece + kRest);
      const std::string_view text(whole);
      RawPeer first(7, ConnectionKind::Transfer), sender(7, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(
          co_await accepted(first, sender, rt, c.tid, whole.size(), text.substr(0, c.part)));
      // Beta is held once it has read the piece, and before it handles
      // the timer of its idle limit, due a limit after that read: its
      // transfer cannot end for silence before the pile reaches it.
      WorkerHeld held(beta_runtime_->handle(),
                      [this, tid = std::string(c.tid), read = c.part + kPiece] {
                        const std::optional<TransferSnapshot> row = row_of(tid);
                        return row && row->done_bytes == read;
                      });
      CO_ASSERT_TRUE(co_await sender.begin(c.tid, 0, c.part));
      for (std::uint64_t worth = 0; worth < c.part; worth += kMovingFloor) {
        CO_ASSERT_TRUE(co_await sender.send_data(Bytes()));
      }
      CO_ASSERT_TRUE(co_await sender.data(bytes_of(text.substr(c.part, kPiece))));
      const std::optional<Clock::time_point> since = co_await held.taken();
      CO_ASSERT_TRUE(since.has_value());
      for (int i = 0; i < kPile; ++i) CO_ASSERT_TRUE(co_await sender.send_data(Bytes()));
      CO_ASSERT_TRUE(co_await sender.data(bytes_of(text.substr(c.part + kPiece))));
      CO_ASSERT_TRUE(co_await sender.done(c.tid, 0, bytes_of(text)));
      // Beta's limit counts from its read of the piece, before the hold;
      // let go after it, beta finds the pile, and what follows, there.
      co_await sleep_until(*since + kLimit);
      held.release();

      const std::vector<TransferSnapshot> rows =
          co_await rows_until_finished(*beta_events_, c.tid, testing::kPatience, is_stopped);
      CO_ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back().state, TransferState::Interrupted)
          << c.tid << ": " << transfer_state_display_name(rows.back().state) << ", "
          << rows.back().error.value_or("no error");
      EXPECT_EQ(rows.back().error, std::optional<std::string>(kStoppedResponding)) << c.tid;
      EXPECT_TRUE(arrived_files(download_).empty()) << c.tid << ": the file arrived";
      sender.close();
    }
    co_await stop_node(beta_);
  });
}

// An offer is held as what its paths cost once decoded, which for many
// short paths is far more than its frame: an offer whose frame fits the
// bound while its paths do not is told to come again later, and one that
// fits is held as its paths cost, not as its frame's size.
TEST_F(OffersToBeta, AnOfferIsHeldAsWhatItsPathsCostNotAsItsFrame) {
  const Offer large = offer_of_paths("t-large", 20000, 40);
  const Offer smaller = offer_of_paths("t-smaller", 10000, 40);
  const std::size_t large_frame = frame_to_json(frame::Offer{large}).size();
  const std::size_t smaller_frame = frame_to_json(frame::Offer{smaller}).size();
  const std::size_t large_memory = decoded_memory(large);
  const std::size_t smaller_memory = decoded_memory(smaller);
  const std::size_t bound = (large_frame + large_memory) / 2;
  std::cout << "20,000 paths of 40 bytes: a frame of " << large_frame << " bytes that holds "
            << large_memory << "\n";
  ASSERT_LT(smaller_memory, bound);
  ASSERT_GT(smaller_memory, smaller_frame * 3 / 2);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt, [&](NodeOptions& o) {
      o.held_offers = HeldOfferLimits{bound, bound, 0};
    }));
    HeldOffers& held = beta_->transfers.held_offers();
    RawPeer first(7, ConnectionKind::Transfer), second(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await first.greet(rt, loopback(*beta_)));
    const Frame later = frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)};
    EXPECT_EQ(co_await first.offer(large), std::optional<Frame>(later));
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));

    CO_ASSERT_TRUE(co_await second.greet(rt, loopback(*beta_)));
    Frame frame = frame::Offer{smaller};
    CO_ASSERT_TRUE(co_await second.send(std::move(frame)));
    CO_ASSERT_TRUE(co_await offer_event("t-smaller"));
    EXPECT_EQ(held.held(second.id()), smaller_memory);
    first.close();
    second.close();
    co_await stop_node(beta_);
  });
}

// Our own sender, told to come again later by a receiver that holds all
// it may of its device's offers, keeps its job: the transfer is left
// interrupted, saying why, with its next attempt due after the usual pause
// (which beta coming online again may end early), its job file stays, and
// that attempt goes through.
TEST_F(OffersToBeta, ASenderToldToComeAgainLaterKeepsItsJobAndTriesAgainAfterItsPause) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    // Beta holds one offer of a device at a time.
    CO_ASSERT_TRUE(co_await start_both(rt, [](NodeOptions& o) {
      o.held_offers = HeldOfferLimits{1, kMaxFrameSize, 0};
    }));
    const fs::path first = fs::path(source_.path()) / "first.txt";
    const fs::path second = fs::path(source_.path()) / "second.txt";
    write_test_file(first, 100, 1);
    write_test_file(second, 200, 2);
    const std::string waiting = co_await send(first.string());
    CO_ASSERT_TRUE(co_await offer_event(waiting));

    const std::int64_t before = now_millis();
    const std::string later = co_await send(second.string());
    auto rows = co_await rows_until_finished(*alpha_events_, later, 60s, is_stopped);
    CO_ASSERT_TRUE(!rows.empty());
    const TransferSnapshot told = rows.back();
    EXPECT_EQ(told.state, TransferState::Interrupted);
    EXPECT_EQ(told.error, std::optional<std::string>(kDeviceOffersFull));
    CO_ASSERT_TRUE(told.retry_at.has_value());
    EXPECT_GE(*told.retry_at, before + 20'000);
    EXPECT_TRUE(fs::exists(outbox_job_path(alpha_dir_.path(), later)));
    for (const TransferSnapshot& row : transfer_views(*beta_)) EXPECT_NE(row.tid, later);

    // The first ends; the second comes again and arrives. Its pause is 20
    // to 30 s; one more of 40 to 60 s when an attempt that beta coming
    // online started early found the first still there.
    co_await answer(waiting, true);
    rows = co_await rows_until_finished(*alpha_events_, waiting);
    CO_ASSERT_TRUE(!rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done);
    auto asked = co_await next_event(
        *beta_events_,
        is_kind<Event::Offer>([&](const Event::Offer& o) { return o.offer.tid == later; }), 120s);
    CO_ASSERT_TRUE(asked);
    co_await answer(later, true);
    rows = co_await rows_until_finished(*alpha_events_, later);
    CO_ASSERT_TRUE(!rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");
    EXPECT_FALSE(fs::exists(outbox_job_path(alpha_dir_.path(), later)));
    co_await stop_both();
  });
}

// While the offers of others fill all that devices may hold, a blocked
// device's offer is declined as it is at any other time, in one piece or
// in many: it is never told to come again, which its sender would take as
// a reason to try again for a day, and nothing is held for it. A device
// that is not blocked is told to come again (the bound is full).
TEST_F(OffersToBeta, ABlockedDevicesOfferIsDeclinedBeforeAnythingIsWeighed) {
  struct Case {
    const char* what;
    std::uint8_t device;
    bool blocked;
    int files;  // 2,000 files of 40-byte paths come in pieces
  };
  const Case cases[] = {
      {"blocked, one piece", 3, true, 1},
      {"blocked, in pieces", 4, true, 2000},
      {"not blocked, one piece", 5, false, 1},
      {"not blocked, in pieces", 6, false, 2000},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    // Nothing fits in the bound for all, and none holds anything to give.
    CO_ASSERT_TRUE(co_await start_beta(rt, [](NodeOptions& o) {
      o.held_offers = HeldOfferLimits{1, 1, 0};
    }));
    HeldOffers& held = beta_->transfers.held_offers();
    for (const Case& c : cases) {
      RawPeer peer(c.device, ConnectionKind::Transfer);
      if (c.blocked) {
        beta_->state.with([&](Settings& s) { s.state.peers_seen[peer.id()].blocked = true; });
      }
      const std::string tid = std::string("t-") + std::to_string(c.device);
      CO_ASSERT_TRUE(co_await peer.greet(rt, loopback(*beta_)));
      Frame frame = frame::Offer{offer_of_paths(tid, c.files, 40)};
      CO_ASSERT_TRUE(co_await peer.send(std::move(frame)));
      const Frame expected =
          c.blocked
              ? declined(tid)
              : Frame(frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)});
      EXPECT_EQ(co_await peer.next(), std::optional<Frame>(expected)) << c.what;
      EXPECT_TRUE(co_await peer.closed_within(10s)) << c.what;
      EXPECT_EQ(held.held(), 0u) << c.what;
      EXPECT_TRUE(transfer_views(*beta_).empty()) << c.what;
    }
    co_await stop_node(beta_);
  });
}

}  // namespace
}  // namespace wf
