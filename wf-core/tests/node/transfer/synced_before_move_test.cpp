// The receiver's promise about syncs: a received file is whole on the disk
// before it is moved into place and confirmed, however many files a sync
// covers, and no file whose sync failed is moved or confirmed. The syncs
// are watched through the platform's stand-in, which sees each sync that
// covers the transfer's resume folder (of a partial file, or of the whole
// file system through the folder).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "transfer/hand_sender.h"
#include "transfer/held_syncs.h"

namespace wf {
namespace {

using namespace testing_support;

// Files of a folder item "t": three small ones, then one whose last bytes
// come in a message of their own after 65,518 bytes, then a small one.
Offer mixed_offer(std::string tid) {
  Offer o;
  o.tid = std::move(tid);
  o.tops.push_back(OfferTop{"t", true});
  o.files = {OfferFile{"t/a", 5}, OfferFile{"t/b", 6}, OfferFile{"t/c", 7},
             OfferFile{"t/big", 70'000}, OfferFile{"t/d", 8}};
  for (const OfferFile& f : o.files) o.total += f.size;
  return o;
}

std::string contents_of(const OfferFile& f) { return std::string(f.size, f.rel.back()); }

// Puts a stand-in in the place of the platform's syncs for one test: each
// sync of the resume folder or of a file in it is noted with the partial
// files that were whole at that moment, and answered with `result`.
class SyncWatch {
 public:
  SyncWatch(fs::path resume_folder, const Offer& offer, Status result)
      : folder_(std::move(resume_folder)), offer_(offer), result_(std::move(result)) {
    platform::replace_full_sync([this](int fd) -> Status {
      const std::string path = path_of(fd);
      if (path != folder_.string() && !path.starts_with(folder_.string() + "/")) return Status();
      std::lock_guard lock(mu_);
      ++syncs_;
      for (std::uint32_t i = 0; i < offer_.files.size(); ++i) {
        std::error_code ec;
        const auto size = fs::file_size(folder_ / (std::to_string(i) + ".part"), ec);
        if (!ec && size == offer_.files[i].size) whole_.insert(i);
      }
      return result_;
    });
  }
  ~SyncWatch() { platform::replace_full_sync(nullptr); }
  SyncWatch(const SyncWatch&) = delete;
  SyncWatch& operator=(const SyncWatch&) = delete;

  int syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  // The files found whole in the resume folder at some sync.
  std::set<std::uint32_t> whole_at_a_sync() const {
    std::lock_guard lock(mu_);
    return whole_;
  }

 private:
  const fs::path folder_;
  const Offer offer_;
  const Status result_;
  mutable std::mutex mu_;
  int syncs_ = 0;
  std::set<std::uint32_t> whole_;
};

class SyncedBeforeMove : public HandSender {
 protected:
  fs::path resume_folder(const std::string& tid) const {
    return fs::path(download_) / ".wobblefern-partial" /
           (alpha_->identity.device_id.substr(0, 16) + "-" + tid);
  }

  // The first `count` files of `o`, back to back, without waiting for any
  // "ok".
  static asio::awaitable<bool> send_first(SecureWriter& w, const Offer& o, std::size_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string text = contents_of(o.files[i]);
      const Bytes data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      Frame begin = frame::Begin{o.tid, i, 0};
      if (!co_await send_frame(w, std::move(begin))) co_return false;
      for (Bytes rest = data; !rest.empty();) {
        const Bytes piece = rest.first(std::min(rest.size(), kPieceSize));
        if (!co_await send_data(w, piece)) co_return false;
        rest = rest.subspan(piece.size());
      }
      Frame done = frame::Done{o.tid, i, hex_encode(sha256(data))};
      if (!co_await send_frame(w, std::move(done))) co_return false;
    }
    co_return true;
  }

  // The regular files under the received folder "t".
  std::set<std::string> received_files() const {
    std::set<std::string> names;
    const fs::path t = fs::path(download_) / local_name("t");
    std::error_code ec;
    for (fs::directory_iterator it(t, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) names.insert(it->path().filename().string());
    }
    return names;
  }
};

TEST_F(SyncedBeforeMove, EveryFileIsWholeAtASyncBeforeItsOk) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const Offer o = mixed_offer("t-synced");
    auto peer = co_await dial();
    CO_ASSERT_TRUE(peer);
    CO_ASSERT_TRUE(co_await offer_accepted(*peer, o));
    SyncWatch watch(resume_folder(o.tid), o, Status());

    CO_ASSERT_TRUE(co_await send_first(peer->channel.writer, o, o.files.size()));
    std::set<std::uint32_t> confirmed;
    while (confirmed.size() < o.files.size()) {
      std::optional<Frame> answer = co_await reply(peer->channel.reader);
      const auto* ok = answer ? std::get_if<frame::Ok>(&*answer) : nullptr;
      CO_ASSERT_TRUE(ok != nullptr);
      // Whole at a sync before it was confirmed, so before its move.
      EXPECT_EQ(watch.whole_at_a_sync().count(ok->idx), 1u) << ok->idx;
      confirmed.insert(ok->idx);
    }
    EXPECT_EQ(received_files(), (std::set<std::string>{"a", "b", "c", "big", "d"}));
    for (const OfferFile& f : o.files) {
      EXPECT_EQ(file_text(fs::path(download_) / local_name("t") / f.rel.substr(2)), contents_of(f));
    }
    co_await stop_both();
  });
}

// How the sender goes on after the first file: the receiver syncs what
// arrived whole whenever it has caught up with the sender, so that a sync
// covers any number of the files.
struct FailedSync {
  const char* tid;
  bool after_the_first_alone;  // only the first file is sent before the sync
};

// A failed sync is a failure of this device's storage, which the sender
// tries again later: the files it covered stay whole in the resume folder,
// and the next offer finishes them from there (each checked against its
// digest again), so that each arrives once.
TEST_F(SyncedBeforeMove, NoFileOfAFailedSyncIsMovedOrConfirmedAndTheRetryFinishesThem) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    for (const FailedSync& c : {FailedSync{"t-unsynced", false}, FailedSync{"t-first", true}}) {
      Offer o = mixed_offer(c.tid);
      o.files.resize(3);  // small files only: they are synced together
      o.total = 18;
      auto peer = co_await dial();
      CO_ASSERT_TRUE(peer);
      CO_ASSERT_TRUE(co_await offer_accepted(*peer, o));
      std::optional<SyncWatch> watch;
      watch.emplace(resume_folder(o.tid), o, Error::from_errno(EIO));

      if (c.after_the_first_alone) {
        CO_ASSERT_TRUE(co_await send_first(peer->channel.writer, o, 1));
        CO_ASSERT_TRUE(co_await testing::wait_until([&] { return watch->syncs() > 0; }));
      } else {
        CO_ASSERT_TRUE(co_await send_first(peer->channel.writer, o, o.files.size()));
      }
      std::optional<Frame> answer = co_await reply(peer->channel.reader);
      const auto* error = answer ? std::get_if<frame::Error>(&*answer) : nullptr;
      CO_ASSERT_TRUE(error != nullptr);
      EXPECT_EQ(error->code, kStorageErrorCode) << c.tid;
      EXPECT_TRUE(error->message.starts_with("cannot write file: ")) << error->message;
      EXPECT_GE(watch->syncs(), 1) << c.tid;
      auto rows =
          co_await rows_until_finished(*beta_events_, o.tid, std::chrono::seconds(60), is_stopped);
      CO_ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back().state, TransferState::Interrupted) << c.tid;
      EXPECT_TRUE(received_files().empty()) << c.tid;
      // The files whole at the failed sync: as many as had arrived.
      const std::set<std::uint32_t> covered = watch->whole_at_a_sync();
      if (c.after_the_first_alone) {
        EXPECT_EQ(covered, std::set<std::uint32_t>{0});
      } else {
        EXPECT_FALSE(covered.empty());
      }

      watch.reset();  // the syncs work again
      peer.reset();
      auto again = co_await dial();
      CO_ASSERT_TRUE(again);
      auto accept = co_await offer_accepted(*again, o);
      CO_ASSERT_TRUE(accept);
      EXPECT_TRUE(accept->skip.empty()) << c.tid;
      // Those resume whole; each file goes on from where it resumes.
      std::map<std::uint32_t, std::uint64_t> resumed;
      for (const ResumePoint& point : accept->resume) resumed[point.idx] = point.offset;
      for (const std::uint32_t i : covered) EXPECT_EQ(resumed[i], o.files[i].size) << c.tid << i;
      for (std::uint32_t i = 0; i < o.files.size(); ++i) {
        const std::string text = contents_of(o.files[i]);
        const Bytes data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        const std::uint64_t from = resumed[i];
        CO_ASSERT_TRUE(from <= data.size());
        Frame begin = frame::Begin{o.tid, i, from};
        CO_ASSERT_TRUE(co_await send_frame(again->channel.writer, std::move(begin)));
        if (from < data.size()) {
          CO_ASSERT_TRUE(co_await send_data(again->channel.writer, data.subspan(from)));
        }
        Frame done = frame::Done{o.tid, i, hex_encode(sha256(data))};
        CO_ASSERT_TRUE(co_await send_frame(again->channel.writer, std::move(done)));
        // Awaited into a local: g++ 12 destroys a temporary twice when a
        // co_await sits inside a call's arguments.
        const std::optional<Frame> ok = co_await reply(again->channel.reader);
        EXPECT_EQ(ok, std::optional<Frame>(frame::Ok{o.tid, i})) << c.tid;
      }
      rows = co_await rows_until_finished(*beta_events_, o.tid);
      CO_ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");
      EXPECT_EQ(received_files(), (std::set<std::string>{"a", "b", "c"})) << c.tid;
      const fs::path received = fs::path(download_) / local_name("t");
      for (const OfferFile& f : o.files) {
        EXPECT_EQ(file_text(received / f.rel.substr(2)), contents_of(f)) << c.tid;
      }
      // The next case's folder gets the same name.
      fs::remove_all(received);
    }
    co_await stop_both();
  });
}

}  // namespace
}  // namespace wf
