// A full disk on the receiving side, with real service programs. The
// receiver's download folder is a 128 MiB tmpfs in a mount namespace of its
// own (inside a network namespace, reached through a relay on 127.0.0.1
// that can stall what the sender sends):
//   - an offer larger than the space is refused, and the sender shows why;
//   - offers that fit one by one but not together are refused up front
//     beyond the first;
//   - three transfers that fit together are accepted and stalled half-way,
//     another writer fills the disk, and the transfers go on: each fails on
//     the receiver with the disk's error, which the sender shows too; no
//     file is left cut under its final name, the service still delivers a
//     chat message, the sender tries each transfer again after its own
//     pause (not all at the same moment), and once there is room again
//     every file arrives exactly once;
//   - a folder of 200 files meets the full disk half-way: what arrived
//     whole is kept, and once there is room again the sender's next attempt
//     brings the rest, so every file arrives exactly once, with no numbered
//     second copy of the folder;
//   - the same when the room comes back only long after: the attempts that
//     meet the still full disk keep the transfer (the receiver holds its
//     resume folder), both sides say why, and the sender's own retries
//     bring the rest, counted against the free space by what is missing;
//   - a device whose first transfer trickles gets no second share of the
//     room, while another device still gets what is left; once the
//     trickling transfer moves again it is checked against what is left,
//     and ends interrupted, told why, when that is too little.
// Skipped where namespaces cannot be made (not root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/raw_peer.h"
#include "platform/unique_fd.h"
#include "relayed_pair.h"
#include "transfer/resume_folder.h"
#include "transfer/space_claims.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::call;
using testing::row_when;
using testing::row_when_any;
using testing_support::is_kind;
using testing_support::RawPeer;
using testing_support::reply_as;

constexpr std::uint64_t kMiB = 1 << 20;

// Built without the + that g++ 12 warns about.
std::string named(const char* stem, int i) {
  std::string name(stem);
  name += std::to_string(i);
  name += ".bin";
  return name;
}

// Fills the volume of `folder` with one file until `leave` bytes are free,
// or nothing more fits; the file's path.
std::string fill_up(const std::string& folder, std::uint64_t leave = 0) {
  std::string path = folder;
  path += "/filler";
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.is_open());
  const std::uint64_t free = known_free_space(folder).value_or(0);
  std::uint64_t left = leave == 0 ? ~std::uint64_t{0} : free > leave ? free - leave : 0;
  std::vector<char> block(kMiB, 'x');
  for (std::size_t size = block.size(); size > 0 && left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    const ssize_t n =
        platform::retry_on_eintr([&] { return ::write(fd.get(), block.data(), piece); });
    if (n <= 0) {
      size /= 2;  // the last, smaller pieces that still fit
      continue;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return path;
}

// Every entry under `folder` except the filler and the partial folder.
std::vector<std::string> received_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "filler" && name != kPartialFolderName) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Sent {
  std::string tid;
  fs::path file;
};

class FullDisk : public testing::RelayedPair {
 protected:
  // The download folder as beta sees it.
  std::string downloads() const {
    std::string path = "/proc/" + std::to_string(beta_.service->pid()) + "/root";
    path += beta_.downloads.path();
    return path;
  }

  asio::awaitable<std::string> send(IpcConnection& a, const fs::path& file) {
    co_return co_await send_to_beta(a, beta_.id, file.string());
  }

  // The first row of each of `tids` in a state `accept` takes; fewer when
  // they did not all come in time.
  static asio::awaitable<std::map<std::string, TransferSnapshot>> rows_when(
      QueueReceiver<BackendMsg>& events, std::vector<std::string> tids,
      std::function<bool(TransferState)> accept) {
    std::map<std::string, TransferSnapshot> rows;
    while (rows.size() < tids.size()) {
      std::vector<std::string> waiting;
      for (const std::string& tid : tids) {
        if (rows.count(tid) == 0) waiting.push_back(tid);
      }
      auto row = co_await row_when_any(events, waiting, accept);
      if (!row) break;
      rows.emplace(row->tid, *row);
    }
    co_return rows;
  }

  // Whether the receiver's row of `tid` came to count `files` saved, or
  // stopped, in time.
  static asio::awaitable<bool> saved_or_stopped(QueueReceiver<BackendMsg>& events, std::string tid,
                                                std::uint32_t files) {
    auto e = co_await testing::next_event(
        events, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          return t.transfer.tid == tid &&
                 (t.transfer.files_done >= files || is_stopped(t.transfer.state));
        }));
    co_return e.has_value();
  }
};

TEST_F(FullDisk, TheReceiversReasonReachesTheSenderAndRetriesComeApart) {
  const std::string no_room = "not enough free disk space on the receiving device";
  // The download folder is a small tmpfs that only beta's mount namespace
  // sees; the test looks into it through beta's root.
  start_beta("mount -t tmpfs -o size=128m tmpfs '" + beta_.downloads.path() + "'");
  runtime_->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a, b;
    CO_ASSERT_TRUE(co_await connect_both(a, b));

    // An offer larger than the space (its 80 MiB and the 64 MiB the receiver
    // keeps free exceed 128 MiB) is refused; the file is never read, so it
    // may be sparse.
    const fs::path large = fs::path(source_.path()) / "large.bin";
    { std::ofstream create(large); }
    fs::resize_file(large, 80 * kMiB);
    const std::string refused = co_await send(*a, large);
    auto row = co_await row_when(a->messages, refused, is_finished);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Rejected);
    EXPECT_EQ(row->error, std::optional<std::string>(no_room));

    // Two offers of 48 MiB fit one by one, not together: the second is
    // refused while the first, stalled by the relay, still has to arrive.
    relay_->limit_diallers(2 * kMiB);
    std::vector<Sent> sent;
    for (int i = 0; i < 2; ++i) {
      const fs::path file = fs::path(source_.path()) / named("half", i);
      testing::write_random_file(file, 48 * kMiB, 10 + i);
      std::string tid = co_await send(*a, file);
      sent.push_back(Sent{std::move(tid), file});
      auto moving = co_await row_when(a->messages, sent.back().tid, [](TransferState s) {
        return s == TransferState::Active || is_stopped(s);
      });
      CO_ASSERT_TRUE(moving);
      EXPECT_EQ(moving->state, i == 0 ? TransferState::Active : TransferState::Rejected);
      if (i == 1) {
        EXPECT_EQ(moving->error, std::optional<std::string>(no_room));
      }
    }
    relay_->release_diallers();
    row = co_await row_when(a->messages, sent[0].tid, is_finished);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Done) << row->error.value_or("");
    std::vector<std::string> names = received_names(downloads());
    CO_ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(testing::same_content(fs::path(downloads()) / names[0], sent[0].file));
    // Its room is needed next.
    std::error_code ec;
    fs::remove(fs::path(downloads()) / names[0], ec);

    // Three transfers of 16 MiB fit together and are accepted; each is
    // stalled after its first 4 MiB, the disk is filled, and they go on.
    relay_->limit_diallers(4 * kMiB);
    sent.clear();
    for (int i = 0; i < 3; ++i) {
      const fs::path file = fs::path(source_.path()) / named("third", i);
      testing::write_random_file(file, 16 * kMiB, 20 + i);
      std::string tid = co_await send(*a, file);
      sent.push_back(Sent{std::move(tid), file});
    }
    std::vector<std::string> tids;
    for (const Sent& s : sent) tids.push_back(s.tid);
    const auto active = co_await rows_when(b->messages, tids, [](TransferState st) {
      return st == TransferState::Active || is_stopped(st);
    });
    CO_ASSERT_EQ(active.size(), 3u);
    for (const auto& [tid, r] : active) CO_ASSERT_EQ(r.state, TransferState::Active);
    const std::string filler = fill_up(downloads());
    relay_->release_diallers();

    // Each interruption is taken as it comes, so its time is known.
    std::map<std::string, Clock::time_point> failed_at;
    while (failed_at.size() < tids.size()) {
      std::vector<std::string> waiting;
      for (const std::string& tid : tids) {
        if (failed_at.count(tid) == 0) waiting.push_back(tid);
      }
      auto stopped = co_await row_when_any(a->messages, waiting, is_stopped);
      CO_ASSERT_TRUE(stopped);
      failed_at[stopped->tid] = Clock::now();
      EXPECT_EQ(stopped->state, TransferState::Interrupted);
      EXPECT_TRUE(stopped->error.value_or("").starts_with("cannot write file: ") &&
                  stopped->error->find("No space left on device") != std::string::npos)
          << stopped->error.value_or("");
    }
    // Nothing cut under a final name: only the filler (and the partial
    // folder) is on the disk.
    EXPECT_EQ(received_names(downloads()), std::vector<std::string>{});

    // The service still works: a chat message is delivered.
    Request say = Request::SendMessage{beta_.id, "still here"};
    auto said = co_await call(a->client, std::move(say));
    const auto* entry = reply_as<Reply::Entry>(said);
    CO_ASSERT_TRUE(entry != nullptr);
    auto delivered = co_await testing::next_event(
        a->messages, is_kind<Event::Delivered>(
                         [&](const Event::Delivered& d) { return d.mid == entry->entry.mid; }));
    EXPECT_TRUE(delivered);

    // Room again; each transfer comes back after its own pause.
    fs::remove(filler, ec);
    // Events are taken in one pass: a transfer that came back first may be
    // done before the last one comes back.
    std::map<std::string, Clock::duration> pause;
    std::map<std::string, TransferSnapshot> done;
    while (done.size() < tids.size()) {
      auto seen = co_await row_when_any(a->messages, tids, [](TransferState st) {
        return st == TransferState::Connecting || is_finished(st);
      });
      CO_ASSERT_TRUE(seen);
      if (is_finished(seen->state)) {
        done.emplace(seen->tid, *seen);
      } else if (pause.count(seen->tid) == 0) {
        pause[seen->tid] = Clock::now() - failed_at[seen->tid];
      }
    }
    for (const auto& [tid, r] : done)
      EXPECT_EQ(r.state, TransferState::Done) << r.error.value_or("");
    CO_ASSERT_EQ(pause.size(), 3u);
    Clock::duration shortest = Clock::duration::max(), longest = Clock::duration::zero();
    for (const auto& [tid, p] : pause) {
      EXPECT_GE(p, 19s) << tid;  // 20 s, less what it took to see the failure
      shortest = std::min(shortest, p);
      longest = std::max(longest, p);
    }
    EXPECT_GT(longest - shortest, 100ms) << "the three transfers tried again in step";
  }());

  // Each file exactly once, whole.
  const std::vector<std::string> names = received_names(downloads());
  ASSERT_EQ(names.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    std::string suffix = "__";
    suffix += named("third", i);
    const auto it = std::find_if(names.begin(), names.end(),
                                 [&](const std::string& n) { return n.ends_with(suffix); });
    ASSERT_NE(it, names.end()) << suffix;
    EXPECT_TRUE(testing::same_content(fs::path(downloads()) / *it,
                                      fs::path(source_.path()) / named("third", i)))
        << suffix;
  }
}

// The regular files under `folder`, by their paths relative to it.
std::set<std::string> files_under(const fs::path& folder) {
  std::set<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.insert(it->path().lexically_relative(folder).string());
  }
  return files;
}

// A folder `tree` of `count` random files of `size` bytes in four
// subfolders; their paths relative to it.
std::set<std::string> make_tree(const fs::path& tree, int count, std::uint64_t size, int seed) {
  for (int i = 0; i < count; ++i) {
    const fs::path sub = tree / ("s" + std::to_string(i % 4));
    fs::create_directories(sub);
    testing::write_random_file(sub / named("f", i), size, seed + i);
  }
  return files_under(tree);
}

// `downloads` holds one received copy of `tree`, every file of `sent` in
// it exactly once and whole.
void expect_one_whole_tree(const fs::path& downloads, const fs::path& tree,
                           const std::set<std::string>& sent) {
  const std::vector<std::string> names = received_names(downloads);
  ASSERT_EQ(names.size(), 1u) << "the folder arrived more than once";
  EXPECT_TRUE(names[0].ends_with("__tree")) << names[0];
  const fs::path received = downloads / names[0];
  EXPECT_EQ(files_under(received), sent);
  for (const std::string& rel : sent) {
    EXPECT_TRUE(testing::same_content(received / rel, tree / rel)) << rel;
  }
}

TEST_F(FullDisk, AFolderCutByAFullDiskArrivesOnceWhenThereIsRoomAgain) {
  start_beta("mount -t tmpfs -o size=128m tmpfs '" + beta_.downloads.path() + "'");
  // Files of 96 KiB: each is saved and confirmed as soon as it is whole
  // (smaller ones may wait to be synced together), so beta's row shows
  // which are saved before the disk fills.
  constexpr int kFiles = 200;
  const fs::path tree = fs::path(source_.path()) / "tree";
  const std::set<std::string> sent = make_tree(tree, kFiles, 96 * 1024, 100);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kFiles));
  runtime_->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a, b;
    CO_ASSERT_TRUE(co_await connect_both(a, b));

    // About 80 files pass the relay; once beta has saved a good part of
    // them, the disk is filled and the rest comes.
    relay_->limit_diallers(8 * kMiB);
    const std::string tid = co_await send(*a, tree);
    CO_ASSERT_TRUE(co_await saved_or_stopped(b->messages, tid, 40));
    const std::string filler = fill_up(downloads());
    // The next attempt may start at once (alpha tries again early when it
    // sees beta online); it waits at the relay until there is room again,
    // or beta would decline it for want of space.
    relay_->limit_diallers(0);
    relay_->release_open_diallers();

    // Beta's attempt ends interrupted, keeping what it holds, and so does
    // alpha's, which tries again later.
    auto cut = co_await row_when(b->messages, tid, is_stopped);
    CO_ASSERT_TRUE(cut);
    EXPECT_EQ(cut->state, TransferState::Interrupted);
    EXPECT_NE(cut->error.value_or("").find("No space left on device"), std::string::npos)
        << cut->error.value_or("");
    std::cout << "beta's attempt ended after " << cut->files_done
              << " files: " << cut->error.value_or("") << "\n";
    EXPECT_GE(cut->files_done, 40u);
    EXPECT_LT(cut->files_done, static_cast<std::uint32_t>(kFiles));
    auto interrupted = co_await row_when(a->messages, tid, is_stopped);
    CO_ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->state, TransferState::Interrupted) << interrupted->error.value_or("");

    // Room again: the next attempt finishes.
    std::error_code ec;
    fs::remove(filler, ec);
    relay_->release_diallers();
    auto row = co_await row_when(a->messages, tid, is_finished, 120s);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Done) << row->error.value_or("");
  }());

  // One folder, holding every file exactly once, whole.
  expect_one_whole_tree(downloads(), tree, sent);
}

TEST_F(FullDisk, AFolderArrivesOnceWhenTheRoomComesBackLongAfter) {
  const std::string no_room(kNoRoomReason);
  start_beta("mount -t tmpfs -o size=200m tmpfs '" + beta_.downloads.path() + "'");
  // 200 files of 600 KiB, about 117 MiB: with the margin they fit the empty
  // disk, and once a third of them is kept, their whole size no longer fits
  // beside it, only what is still missing does.
  constexpr int kFiles = 200;
  constexpr std::uint64_t kFileSize = 600 * 1024;
  const fs::path tree = fs::path(source_.path()) / "tree";
  const std::set<std::string> sent = make_tree(tree, kFiles, kFileSize, 300);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kFiles));
  runtime_->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a, b;
    CO_ASSERT_TRUE(co_await connect_both(a, b));
    std::vector<std::string> tids;

    // About a third passes the relay; once beta has saved most of that,
    // something else fills the disk, and the rest comes.
    relay_->limit_diallers(kFiles * kFileSize * 35 / 100);
    const std::string tid = co_await send(*a, tree);
    tids.push_back(tid);
    CO_ASSERT_TRUE(co_await saved_or_stopped(b->messages, tid, 60));
    const std::string filler = fill_up(downloads());
    relay_->release_diallers();

    auto first = co_await row_when_any(a->messages, tids, is_stopped, 120s);
    CO_ASSERT_TRUE(first);
    const Clock::time_point first_interrupted = Clock::now();
    EXPECT_EQ(first->state, TransferState::Interrupted) << first->error.value_or("");
    auto cut = co_await row_when_any(b->messages, tids, is_stopped, 120s);
    CO_ASSERT_TRUE(cut);
    EXPECT_EQ(cut->state, TransferState::Interrupted);
    EXPECT_NE(cut->error.value_or("").find("No space left on device"), std::string::npos)
        << cut->error.value_or("");
    std::cout << "beta's first attempt ended after " << cut->files_done << " files\n";

    // The sender's next attempt, after its own pause, meets the still full
    // disk: beta holds the transfer's resume folder, so the transfer is
    // not refused for good but kept on both sides, each saying why.
    auto retry = co_await row_when_any(
        a->messages, tids, [](TransferState st) { return st == TransferState::Connecting; }, 120s);
    CO_ASSERT_TRUE(retry);
    auto met = co_await row_when_any(a->messages, tids, is_stopped, 120s);
    CO_ASSERT_TRUE(met);
    // Refused for good, the job would end here.
    EXPECT_EQ(met->state, TransferState::Interrupted) << met->error.value_or("");
    EXPECT_EQ(met->error, std::optional<std::string>(no_room));
    CO_ASSERT_EQ(met->state, TransferState::Interrupted);
    auto told = co_await row_when_any(b->messages, tids, is_stopped, 120s);
    CO_ASSERT_TRUE(told);
    EXPECT_EQ(told->state, TransferState::Interrupted);
    EXPECT_EQ(told->error, std::optional<std::string>(no_room));

    // Room again, 40 s after the first interruption; the outbox's own
    // retries bring the rest.
    co_await sleep_until(first_interrupted + 40s);
    std::error_code ec;
    fs::remove(filler, ec);
    auto row = co_await row_when_any(a->messages, tids, is_finished, 600s);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Done) << row->error.value_or("");
  }());

  // One folder, holding every file exactly once, whole; no partial data
  // left.
  expect_one_whole_tree(downloads(), tree, sent);
  EXPECT_FALSE(fs::exists(fs::path(downloads()) / kPartialFolderName));
}

TEST_F(FullDisk, ATricklingDeviceGetsNoSecondShareAndIsCheckedWhenItMovesAgain) {
  const std::string no_room(kNoRoomReason);
  // A claim on the room counts in full for 10 s at a time.
  start_beta("mount -t tmpfs -o size=256m tmpfs '" + beta_.downloads.path() +
             "' && export WF_TRANSFER_IDLE_SECONDS=10");
  runtime_->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime_->handle();
    std::optional<IpcConnection> b = co_await testing::connect_when_ready(rt, beta_.dir.path());
    CO_ASSERT_TRUE(b);
    const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), beta_.port);
    const std::optional<std::uint64_t> free = known_free_space(downloads());
    CO_ASSERT_TRUE(free && *free > kFreeSpaceMargin + 128 * kMiB);
    // Parts of the room an offer may take: 90% for the trickler, a third
    // for another device, which fits beside what the trickler holds only
    // once its claim no longer counts in full.
    const std::uint64_t room = *free - kFreeSpaceMargin;
    const std::uint64_t most = room / 10 * 9, third = room / 3;

    RawPeer trickler(1, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await trickler.greet(rt, to, "trickler"));
    auto answer = co_await trickler.offer(RawPeer::one_file_offer("t-trickle", "most.bin", most));
    CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
    CO_ASSERT_TRUE(co_await trickler.begin("t-trickle", 0));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    TaskHandle<bool> trickling = rt.spawn(trickler.trickle(stop));

    // Another device offers its third until it is accepted, refused for
    // the room before that; its sender goes at once, and its claim with it.
    bool accepted = false;
    const auto deadline = Clock::now() + 120s;
    for (int attempt = 0; !accepted && Clock::now() < deadline; ++attempt) {
      RawPeer other(2, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(co_await other.greet(rt, to, "other"));
      const std::string tid = "t-other-" + std::to_string(attempt);
      answer = co_await other.offer(RawPeer::one_file_offer(tid, "third.bin", third));
      CO_ASSERT_TRUE(answer);
      accepted = std::holds_alternative<frame::Accept>(*answer);
      if (!accepted) {
        EXPECT_EQ(*answer, Frame(frame::Reject{tid, no_room}));
        co_await sleep_for(1s);
        continue;
      }
      other.close();
      CO_ASSERT_TRUE(co_await row_when(b->messages, tid, is_stopped));
    }
    EXPECT_TRUE(accepted) << "the trickling device kept the other one out";
    CO_ASSERT_TRUE(accepted);

    // The trickling device's own second offer of 90% is refused: its first
    // claim still holds the room against its own device.
    RawPeer again(1, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await again.greet(rt, to, "trickler"));
    answer = co_await again.offer(RawPeer::one_file_offer("t-trickle-2", "more.bin", most));
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Frame(frame::Reject{"t-trickle-2", no_room}));
    again.close();

    // Something else takes all but 8 MiB of the disk, and the trickling
    // transfer moves again: the room left does not hold what it still has
    // to write, so it ends interrupted (what arrived kept), and the sender
    // and beta's row say why.
    (void)fill_up(downloads(), 8 * kMiB);
    *stop = true;
    const std::optional<bool> trickled = co_await trickling.join();
    CO_ASSERT_EQ(trickled, std::optional<bool>(true));
    // The floor, of which only the last piece is not taken in: the
    // connection ends with nothing sent to it unread.
    const std::vector<std::uint8_t> moving(kMovingFloor, 'm');
    CO_ASSERT_TRUE(co_await trickler.data(Bytes(moving.data(), moving.size())));
    const std::optional<Frame> told = co_await trickler.next(60s);
    EXPECT_EQ(told, std::optional<Frame>(frame::Error{std::string(kStorageErrorCode), no_room}));
    auto row = co_await row_when(b->messages, "t-trickle", is_stopped);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Interrupted);
    EXPECT_EQ(row->error, std::optional<std::string>(no_room));
  }());
}

}  // namespace
}  // namespace wf
