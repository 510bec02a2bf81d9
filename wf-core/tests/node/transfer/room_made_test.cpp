// The room a transfer holds for its offer, when another device's offer
// needs it and when it must keep it. A transfer that gives way still holds
// its offer until it has let go of it, and the newcomer's offer comes into
// memory only once it has: a frame in pieces is decoded only then, and an
// offer of one piece (decoded as it came) goes no further until then; its
// transfer is listed and answered after. A newcomer for which that has not
// happened within the time it has for its offer is told to come again. And
// a transfer whose receiver is at work for it, syncing its files to disk,
// keeps its room however long that takes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/blocking_pool.h"
#include "node/raw_peer.h"
#include "node/transfers.h"
#include "platform/files.h"
#include "transfer/held_offers.h"
#include "transfer/held_syncs.h"
#include "transfer/resume_folder.h"
#include "transfer/room_for_offers.h"
#include "transfer/sync_batches.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Beta accepts every offer without asking; devices of the test's own send
// them.
class MakingRoom : public TransferPair {
 protected:
  asio::awaitable<bool> start_beta(RuntimeHandle rt, OptionsChange change) {
    beta_ = co_await start_one(rt, beta_dir_.path(), std::move(change));
    if (!beta_) co_return false;
    beta_events_.emplace(beta_->subscribe());
    co_return true;
  }

  // Beta's row of `tid`, if it lists one.
  std::optional<TransferSnapshot> row_of(const std::string& tid) {
    std::optional<TransferSnapshot> found;
    for (TransferSnapshot& row : transfer_views(*beta_)) {
      if (row.tid == tid) found = std::move(row);
    }
    return found;
  }

  // The resume folder of `sender`'s transfer `tid` in beta's download folder.
  std::string resume_folder(const RawPeer& sender, const std::string& tid) const {
    return (fs::path(download_) / kPartialFolderName / resume_folder_name(sender.id(), tid))
        .string();
  }
};

// What beta answers an offer for which it has no room now.
Frame come_again() {
  return frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)};
}

std::string answer_text(const std::optional<Frame>& answer) {
  return answer ? frame_to_json(*answer) : std::string("no answer");
}

// What offers held at the moment beta listed a transfer, seen from beta's
// own publication of its row.
struct AtListing {
  std::atomic<HeldOffers*> offers{nullptr};
  std::mutex mu;
  bool listed = false;    // guarded by mu
  std::size_t all = 0;    // what all offers held; guarded by mu
  std::size_t other = 0;  // what the offers of the other device held; guarded by mu
};

// A transfer under way that trickles a byte now and then, never enough to
// move, holds all that offers may hold. Its file is open, and what arrived
// of it waits in beta's buffer: once it gives way, beta writes that out
// before the transfer lets go of its offer, and the test holds every thread
// of beta's blocking pool meanwhile, so the transfer lets go only when the
// test says. A newcomer (another device, its offer in pieces or in one) is
// told to come again while the transfer moves, and offers again until the
// transfer gives way to it. From then on it waits: its offer comes into
// memory, and its transfer is listed, only once the transfer that gave way
// has let go of its offer (the offers in memory never pass their bound).
// When that happens within the newcomer's time it is let in; when it does
// not, it is told to come again at the end of that time, and gets in once
// the room is free.
TEST_F(MakingRoom, ANewcomersOfferComesIntoMemoryOnlyOnceWhatGaveWayForItHasGone) {
  struct Case {
    const char* what;
    int newcomer_files;   // of 40-byte paths: 1,400 come in pieces, 500 in one
    bool let_go_in_time;  // the test lets the pool go as soon as the newcomer waits
  };
  const Case cases[] = {
      {"in pieces, let go in time", 1400, true},
      {"in pieces, not let go in time", 1400, false},
      {"in one piece, let go in time", 500, true},
      {"in one piece, not let go in time", 500, false},
  };
  constexpr auto kWindow = 2s;
  // The time a newcomer has for its offer, where what gave way for it is
  // not let go within it: ample for its frame to arrive.
  constexpr auto kShortOfferTime = 5s;
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    int n = 0;
    for (const Case& c : cases) {
      ++n;
      const Offer stalled_offer =
          offer_of_paths("t-stalled-" + std::to_string(n), 3000, 40, 4 * kMovingFloor);
      // All that offers may hold: what decoding the transfer's frame may
      // hold, counted before it is decoded. Once decoded its offer holds a
      // little less, and the newcomer needs more than what is left.
      const std::size_t bound = frame_decoding_bound(frame_to_json(frame::Offer{stalled_offer}));
      const std::size_t left = bound - decoded_memory(stalled_offer);
      const std::string newcomer_tid = "t-new-" + std::to_string(n);
      const Offer newcomer_offer = offer_of_paths(newcomer_tid, c.newcomer_files, 40);
      const std::string newcomer_frame = frame_to_json(frame::Offer{newcomer_offer});
      const bool in_pieces = newcomer_frame.size() > kPieceSize;
      EXPECT_EQ(in_pieces, c.newcomer_files > 1000) << c.what;
      EXPECT_LT(decoded_memory(newcomer_offer), bound / 2) << c.what;
      EXPECT_GT(in_pieces ? frame_decoding_bound(newcomer_frame) : decoded_memory(newcomer_offer),
                left)
          << c.what;
      RawPeer stalled(7, ConnectionKind::Transfer), newcomer(9, ConnectionKind::Transfer);
      const std::string stalled_id = stalled.id();
      auto listing = std::make_shared<AtListing>();
      // The transfer's offer is all that offers may hold.
      CO_ASSERT_TRUE(co_await start_beta(rt, [&](NodeOptions& o) {
        o.transfer_idle_limit = kWindow;
        o.held_offers = HeldOfferLimits{bound, bound, 0};
        if (!c.let_go_in_time) o.offer_timeout = kShortOfferTime;
        o.published = [listing, newcomer_tid, stalled_id](const Event& e) {
          const auto* t = std::get_if<Event::Transfer>(&e.kind);
          if (t == nullptr || t->transfer.tid != newcomer_tid) return;
          HeldOffers* offers = listing->offers.load();
          std::lock_guard lock(listing->mu);
          if (offers == nullptr || listing->listed) return;
          listing->listed = true;
          listing->all = offers->held();
          listing->other = offers->held(stalled_id);
        };
      }));
      HeldOffers& held = beta_->transfers.held_offers();
      listing->offers = &held;
      PoolHeld pool;
      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::optional<TaskHandle<bool>> trickling;
      std::optional<TaskHandle<std::optional<Frame>>> answering;

      auto check = [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await stalled.greet(rt, loopback(*beta_)));
        const std::optional<Frame> accepted = co_await stalled.offer(stalled_offer);
        CO_ASSERT_TRUE(accepted && std::holds_alternative<frame::Accept>(*accepted));
        const Clock::time_point under_way = Clock::now();
        CO_ASSERT_TRUE(co_await stalled.begin(stalled_offer.tid, 0));
        trickling.emplace(rt.spawn(stalled.trickle(stop, kWindow / 4)));
        // Its file is open and holds what arrived.
        CO_ASSERT_TRUE(co_await testing::wait_until([&] {
          const std::optional<TransferSnapshot> row = row_of(stalled_offer.tid);
          return row && row->done_bytes > 0;
        }));
        // Beta has looked up before whether its user chose the newcomer,
        // which it does on the pool: the newcomer needs nothing of it.
        beta_->sent_to.looked(newcomer.id(), false);
        CO_ASSERT_TRUE(co_await pool.take(kDefaultBlockingThreads));
        co_await sleep_until(under_way + kWindow);

        // The newcomer offers, again after each refusal, until the transfer
        // gives way to it (from then on it counts toward no grant) while
        // the newcomer waits for its answer.
        auto gave_way = [&] {
          return held.held(stalled_id) > 0 && held.counted(stalled_id).granted == 0;
        };
        int refused = 0;
        for (;;) {
          CO_ASSERT_TRUE(co_await newcomer.greet(rt, loopback(*beta_)));
          answering.emplace(rt.spawn(newcomer.offer(newcomer_offer, testing::kPatience)));
          (void)co_await testing::wait_until(
              [&] { return answering->is_finished() || gave_way(); });
          if (gave_way()) break;
          if (!answering->is_finished()) {
            ADD_FAILURE() << c.what << ": neither an answer nor the transfer giving way came";
            co_return;
          }
          const std::optional<std::optional<Frame>> told = co_await answering->join();
          answering.reset();
          const std::optional<Frame> answer = told ? *told : std::nullopt;
          if (answer != come_again() || Clock::now() > under_way + testing::kPatience) {
            ADD_FAILURE() << c.what << ": the transfer never gave way; the newcomer was told "
                          << answer_text(answer) << " after " << refused << " refusals";
            co_return;
          }
          ++refused;
          co_await sleep_for(100ms);
        }
        if (c.let_go_in_time) co_await pool.release();
        const std::optional<std::optional<Frame>> told = co_await answering->join();
        answering.reset();
        const std::optional<Frame> answer = told ? *told : std::nullopt;
        {
          std::lock_guard lock(listing->mu);
          if (c.let_go_in_time) {
            EXPECT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer))
                << c.what << ": the newcomer was told " << answer_text(answer);
            EXPECT_TRUE(listing->listed) << c.what;
            EXPECT_EQ(listing->other, 0u)
                << c.what << ": the newcomer's transfer was listed, its offer in memory, while "
                << "beta still held the offer of the transfer that gave way for it";
            EXPECT_LE(listing->all, bound) << c.what;
          } else {
            EXPECT_EQ(answer, std::optional<Frame>(come_again()))
                << c.what << ": the newcomer was told " << answer_text(answer);
            EXPECT_FALSE(listing->listed)
                << c.what << ": the newcomer's transfer was listed, its offer in memory, while "
                << "beta still held the offer of the transfer that gave way for it";
          }
        }
        // Let go, the transfer that gave way ends saying why, and holds
        // nothing more.
        co_await pool.release();
        EXPECT_TRUE(co_await testing::wait_until([&] { return held.held(stalled_id) == 0; }))
            << c.what << ": beta still holds " << held.held(stalled_id)
            << " bytes of the offer that gave way";
        const std::optional<TransferSnapshot> ended = row_of(stalled_offer.tid);
        EXPECT_TRUE(ended && ended->state == TransferState::Interrupted &&
                    ended->error == std::optional<std::string>(std::string(kGaveWay)))
            << c.what << ": " << (ended ? transfer_state_name(ended->state) : "unlisted") << " "
            << (ended ? ended->error.value_or("") : "");
        if (!c.let_go_in_time) {
          // Offered again, the newcomer finds the room free.
          CO_ASSERT_TRUE(co_await newcomer.greet(rt, loopback(*beta_)));
          const std::optional<Frame> again = co_await newcomer.offer(newcomer_offer);
          EXPECT_TRUE(again && std::holds_alternative<frame::Accept>(*again))
              << c.what << ": offered again, the newcomer was told " << answer_text(again);
        }
      };
      co_await check();
      if (answering) {
        answering->abort();
        (void)co_await answering->join();
      }
      *stop = true;
      if (trickling) {
        trickling->abort();
        (void)co_await trickling->join();
      }
      co_await pool.release();
      stalled.close();
      newcomer.close();
      co_await stop_node(beta_);
    }
  });
}

// A transfer's file has arrived whole, and beta syncs it to disk before it
// confirms it: the last bytes of a large file with a sync of its own, a
// small file in a batch. The sync takes windows on end (the test holds it),
// and meanwhile nothing comes from the sender: that time is beta's, and the
// transfer keeps its room. The transfer holds all that offers may hold; a
// stranger's offer meanwhile is told to come again instead of making it
// give way, and once the sync is done the file is confirmed and saved.
TEST_F(MakingRoom, TheReceiversSyncsKeepItsTransfersRoom) {
  struct Case {
    const char* what;
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {
      {"a file whose last bytes are written and synced on their own", "large.bin",
       kFinishingRest + 4'000},
      {"a small file, synced in a batch", "small.bin", 5},
  };
  constexpr auto kWindow = 2s;
  const std::size_t bound =
      decoded_memory(RawPeer::one_file_offer("t-synced-1", cases[0].name, cases[0].size));
  HeldSyncs syncs;
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    // A stranger to which the transfer gave way would wait for it no
    // longer than this before it is told to come again.
    CO_ASSERT_TRUE(co_await start_beta(rt, [&](NodeOptions& o) {
      o.transfer_idle_limit = kWindow;
      o.held_offers = HeldOfferLimits{bound, bound, 0};
      o.offer_timeout = 5s;
    }));
    HeldOffers& held = beta_->transfers.held_offers();
    int n = 0;
    for (const Case& c : cases) {
      ++n;
      const std::string tid = "t-synced-" + std::to_string(n);
      const Offer offer = RawPeer::one_file_offer(tid, c.name, c.size);
      // The transfer's offer is all that offers may hold.
      EXPECT_EQ(decoded_memory(offer), bound) << c.what;
      std::string whole(c.size, '\0');
      for (std::size_t i = 0; i < c.size; ++i) whole[i] = static_cast<char>(i * 131 + n);
      const Bytes data(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
      RawPeer sender(7, ConnectionKind::Transfer), stranger(9, ConnectionKind::Transfer);
      syncs.hold(resume_folder(sender, tid));

      CO_ASSERT_TRUE(co_await sender.greet(rt, loopback(*beta_)));
      const std::optional<Frame> accepted = co_await sender.offer(offer);
      CO_ASSERT_TRUE(accepted && std::holds_alternative<frame::Accept>(*accepted));
      CO_ASSERT_TRUE(co_await sender.begin(tid, 0));
      CO_ASSERT_TRUE(co_await sender.data(data));
      CO_ASSERT_TRUE(co_await sender.done(tid, 0, data));
      const bool syncing = co_await testing::wait_until([&] { return syncs.waiting(); });
      EXPECT_TRUE(syncing) << c.what << ": beta never synced the file";
      CO_ASSERT_TRUE(syncing);
      // Windows pass while beta syncs, and not a byte comes from the sender.
      co_await sleep_for(2 * kWindow);

      CO_ASSERT_TRUE(co_await stranger.greet(rt, loopback(*beta_)));
      const Offer strangers_offer =
          RawPeer::one_file_offer("t-stranger-" + std::to_string(n), "stranger.bin", 5);
      const std::optional<Frame> told = co_await stranger.offer(strangers_offer);
      EXPECT_EQ(told, std::optional<Frame>(come_again()))
          << c.what << ": the stranger was told " << answer_text(told);
      EXPECT_EQ(held.counted(sender.id()).granted, bound)
          << c.what << ": the transfer gave way while beta synced its file";
      stranger.close();

      // The sync done, the file is confirmed, and saved whole.
      syncs.release();
      const std::optional<Frame> confirmed = co_await sender.next();
      EXPECT_EQ(confirmed, std::optional<Frame>(frame::Ok{tid, 0}))
          << c.what << ": " << answer_text(confirmed);
      auto rows = co_await rows_until_finished(*beta_events_, tid, 60s, is_stopped);
      CO_ASSERT_TRUE(!rows.empty());
      EXPECT_EQ(rows.back().state, TransferState::Done)
          << c.what << ": " << rows.back().error.value_or("");
      std::vector<fs::path> arrived;
      for (const auto& e : fs::directory_iterator(download_)) {
        if (e.is_regular_file() && e.path().filename().string().ends_with(c.name)) {
          arrived.push_back(e.path());
        }
      }
      EXPECT_EQ(arrived.size(), 1u) << c.what;
      EXPECT_TRUE(arrived.size() == 1 && file_text(arrived[0]) == whole)
          << c.what << ": the file did not arrive whole";
      sender.close();
      CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));
    }
    co_await stop_node(beta_);
  });
}

}  // namespace
}  // namespace wf
