// The sending side against a receiver played by hand: answers and endings
// that a real receiver gives rarely or only when something goes wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "platform/process_status.h"
#include "secure/sha256.h"
#include "store/ids_and_text.h"
#include "transfer/hand_receiver.h"
#include "transfer/held_reads_back.h"
#include "transfer/send.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

class SendToHand : public TransferPair {
 protected:
  // Starts alpha alone, with the hand receiver saved as a device.
  asio::awaitable<bool> start_alpha(RuntimeHandle rt, HandReceiver& hand,
                                    OptionsChange change = {}) {
    alpha_ = co_await start_one(rt, alpha_dir_.path(), std::move(change));
    if (!alpha_) co_return false;
    alpha_events_.emplace(alpha_->subscribe());
    hand.save_in(*alpha_);
    co_return true;
  }

  // Asks alpha to send `paths` to the hand receiver; the transfer id, or
  // empty.
  asio::awaitable<std::string> send_to(const HandReceiver& hand, std::string path) {
    std::vector<std::string> paths(1, std::move(path));
    Request::Kind kind = Request::SendFiles{hand.id(), std::move(paths)};
    Result<Reply> reply = co_await request(alpha_, std::move(kind));
    const auto* t = reply_as<Reply::Transfer>(reply);
    EXPECT_NE(t, nullptr) << error_of(reply);
    co_return t ? t->tid : std::string();
  }

  std::string source_file(const std::string& name, std::uint64_t size) {
    const fs::path path = fs::path(source_.path()) / name;
    write_test_file(path, size);
    return path.string();
  }

  // Alpha's row of `tid` once it has stopped moving: finished, or
  // interrupted to be tried again; nothing when it did not stop in time.
  asio::awaitable<std::optional<TransferSnapshot>> stopped_row(const std::string& tid) {
    auto e =
        co_await next_event(*alpha_events_, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          return t.transfer.tid == tid && is_stopped(t.transfer.state);
        }),
                            60s);
    if (!e) co_return std::nullopt;
    co_return std::get<Event::Transfer>(e->kind).transfer;
  }

  bool job_file_exists(const std::string& tid) const {
    return fs::exists(fs::path(alpha_dir_.path()) / "outbox" / (tid + ".json"));
  }
};

// A file the receiver holds whole but has not confirmed (its resume point is
// the file's size) is still opened before "begin": a file that can no longer
// be read ends the transfer with no "begin" for it, which would make the
// receiver check its complete file against the digest of nothing and
// delete it. The receiver is told why with "cancel".
TEST_F(SendToHand, AFileThatCannotBeReadIsNeverBegun) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    HandReceiver hand(rt);
    CO_ASSERT_TRUE(co_await start_alpha(rt, hand));
    const std::string file = source_file("whole.bin", 100'000);
    const std::string tid = co_await send_to(hand, file);
    auto in = co_await hand.next_transfer();
    CO_ASSERT_TRUE(in);
    fs::remove(file);
    Frame accept = frame::Accept{tid, {ResumePoint{0, 100'000}}, {}};
    CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));

    // "cancel" with the reason, and then the end: no "begin" (nor "done").
    const std::optional<Frame> told = co_await HandReceiver::next_frame(in->channel);
    CO_ASSERT_TRUE(told);
    const auto* cancel = std::get_if<frame::Cancel>(&*told);
    if (cancel == nullptr) {
      ADD_FAILURE() << "not a cancel: " << frame_to_json(*told);
      co_return;
    }
    EXPECT_EQ(cancel->tid, tid);
    EXPECT_TRUE(cancel->reason.value_or("").starts_with("cannot read whole.bin: "))
        << cancel->reason.value_or("");
    const std::optional<Frame> after = co_await HandReceiver::next_frame(in->channel);
    CO_ASSERT_EQ(after, std::nullopt);
    auto rows = co_await rows_until_finished(*alpha_events_, tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Failed);
    EXPECT_TRUE(rows.back().error.value_or("").starts_with("cannot read whole.bin: "))
        << rows.back().error.value_or("");
    co_await stop_node(alpha_);
  });
}

// What a message is, for a test's failure.
std::string what_message(const Result<ChannelMessage>& message) {
  if (!message) return "a failed read: " + message.error().full_text();
  if (std::holds_alternative<Closed>(*message)) return "the end of the connection";
  if (const auto* data = std::get_if<FileData>(&*message)) {
    return "file data of " + std::to_string(data->bytes.size()) + " bytes";
  }
  return frame_to_json(std::get<Frame>(*message)).substr(0, 200);
}

bool is_empty_data(const Result<ChannelMessage>& message) {
  const auto* data = message ? std::get_if<FileData>(&*message) : nullptr;
  return data != nullptr && data->bytes.empty();
}

// A resumed file's "begin" goes out once the file is open, before the part
// the receiver holds is read back into the digest, so that the receiver
// reads back its own copy meanwhile. While the part is read, an empty
// message of file data after each chunk of it tells the receiver that the
// sender is at work; then come the bytes after the part, and the digest of
// the whole file. Here each read of the part waits until the test lets it
// go.
TEST_F(SendToHand, AResumedFileIsBegunBeforeItsPartIsReadBackAndItsSenderSaysItIsAtWork) {
  constexpr std::uint64_t kPart = 2 * kSendChunk + 500;
  constexpr int kPartReads = 3;
  constexpr std::uint64_t kSize = kPart + 100'000;
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    ReadsBackHeld held;
    HandReceiver hand(rt);
    CO_ASSERT_TRUE(co_await start_alpha(rt, hand));
    const std::string file = source_file("resumed.bin", kSize);
    const std::string whole = file_text(file);
    const std::string tid = co_await send_to(hand, file);
    auto in = co_await hand.next_transfer();
    CO_ASSERT_TRUE(in);
    Frame accept = frame::Accept{tid, {ResumePoint{0, kPart}}, {}};
    CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));

    const std::optional<Frame> begin = co_await HandReceiver::next_frame(in->channel);
    EXPECT_EQ(begin, std::optional<Frame>(frame::Begin{tid, 0, kPart}));
    for (int k = 1; k <= kPartReads; ++k) {
      // The read waits, and nothing more comes meanwhile: the message
      // after "begin" (or after the last word of work) follows the read.
      if (!co_await testing::wait_until([&] { return held.entered() == k; })) {
        ADD_FAILURE() << "read " << k << " of the part did not come after \"begin\"";
        co_return;
      }
      held.release_one();
      const Result<ChannelMessage> told = co_await HandReceiver::next_message(in->channel);
      if (!is_empty_data(told)) {
        ADD_FAILURE() << "after read " << k << " of the part came " << what_message(told);
        co_return;
      }
    }

    // The data after the part, then "done" with the digest of the whole
    // file.
    std::string data;
    std::optional<Frame> done;
    while (!done) {
      Result<ChannelMessage> message = co_await HandReceiver::next_message(in->channel);
      const auto* piece = message ? std::get_if<FileData>(&*message) : nullptr;
      if (piece != nullptr && !piece->bytes.empty()) {
        data.append(piece->bytes.begin(), piece->bytes.end());
      } else if (message && std::holds_alternative<Frame>(*message)) {
        done = std::get<Frame>(std::move(*message));
      } else {
        ADD_FAILURE() << "after " << data.size() << " bytes of data came " << what_message(message);
        co_return;
      }
    }
    EXPECT_EQ(held.entered(), kPartReads);
    EXPECT_TRUE(data == whole.substr(kPart)) << data.size() << " bytes of data";
    const Bytes all(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
    EXPECT_EQ(done, std::optional<Frame>(frame::Done{tid, 0, hex_encode(sha256(all))}));
    Frame ok = frame::Ok{tid, 0};
    CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(ok)));
    auto rows = co_await rows_until_finished(*alpha_events_, tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done) << rows.back().error.value_or("");
    co_await stop_node(alpha_);
  });
}

// A receiver reads back the part of a resumed file it holds before it
// takes anything more, which on a slow device takes far longer than its
// sender's own reading back: the sender's writes wait for it as long as the
// part would take at the slowest pace a receiver is taken to read back,
// counted from "begin", and then for the writer's limit. One that reads on
// within that time gets the whole file, however long past the limit; one
// that never reads again is let go after it, not before, and not later
// either, even when the sender's own reading back took most of that time.
TEST_F(SendToHand, AReceiverThatReadsBackItsPartSlowlyIsWaitedForAsItsPartTakesAtTheSlowestPace) {
  constexpr auto kLimit = 1s;
  // Far less than the time the sender's own reading back is held below: a
  // sender that counts from the end of its own reading back is told from
  // one that counts from "begin", however busy the machine.
  constexpr auto kSlack = 5s;
  struct Case {
    const char* name;
    std::uint64_t part;
    bool reads_on;  // after three limits of data waiting for it
  };
  const Case cases[] = {
      // 16 s to read back: far more than the test waits, whatever its pace.
      {"reads on", 64 * kSendChunk, true},
      {"never reads again", 64 * kSendChunk, false},
  };
  constexpr std::uint64_t kData = 32 * kSendChunk;  // far more than a connection holds
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    HandReceiver hand(rt, 64 * 1024);
    CO_ASSERT_TRUE(
        co_await start_alpha(rt, hand, [&](NodeOptions& o) { o.transfer_idle_limit = kLimit; }));
    for (const Case& c : cases) {
      const std::string file =
          source_file(std::string("resumed-") + (c.reads_on ? "a" : "b"), c.part + kData);
      const std::string tid = co_await send_to(hand, file);
      auto in = co_await hand.next_transfer();
      CO_ASSERT_TRUE(in);
      // The sender's reads of the part, counted; none held for a receiver
      // that reads on, all of them for one that never does, until two
      // seconds before the end of its part's time.
      ReadsBackHeld counted;
      const int kPartReads = static_cast<int>(c.part / kSendChunk);
      if (c.reads_on) {
        for (int k = 0; k < kPartReads; ++k) counted.release_one();
      }
      const Clock::time_point accepted = Clock::now();
      Frame accept = frame::Accept{tid, {ResumePoint{0, c.part}}, {}};
      CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));
      const std::optional<Frame> begin = co_await HandReceiver::next_frame(in->channel);
      CO_ASSERT_EQ(begin, std::optional<Frame>(frame::Begin{tid, 0, c.part}));

      if (!c.reads_on) {
        const Clock::time_point begun = Clock::now();
        co_await sleep_for(read_back_allowance(c.part) - 2s);
        for (int k = 0; k < kPartReads; ++k) counted.release_one();
        const std::optional<TransferSnapshot> row = co_await stopped_row(tid);
        const Clock::time_point let_go = Clock::now();
        if (!row) {
          ADD_FAILURE() << c.name << ": the sender still waits";
          co_return;
        }
        EXPECT_EQ(row->state, TransferState::Interrupted) << c.name;
        EXPECT_EQ(row->error, std::optional<std::string>(kStoppedResponding)) << c.name;
        EXPECT_GE(let_go - accepted, read_back_allowance(c.part) + kLimit)
            << c.name << ": let go before its part could have been read back";
        EXPECT_LE(let_go - begun, read_back_allowance(c.part) + kLimit + kSlack)
            << c.name << ": let go "
            << std::chrono::duration_cast<std::chrono::milliseconds>(let_go - begun).count()
            << " ms after \"begin\"";
        continue;
      }
      // The sender reads back the last chunk of its part: its data
      // follows, and waits in the connection for three limits.
      if (!co_await testing::wait_until([&] { return counted.entered() == kPartReads; })) {
        ADD_FAILURE() << c.name << ": the sender read back " << counted.entered() << " chunks of "
                      << kPartReads;
        co_return;
      }
      auto early = co_await next_event(
          *alpha_events_, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
            return t.transfer.tid == tid && is_stopped(t.transfer.state);
          }),
          3 * kLimit);
      if (early) {
        ADD_FAILURE() << c.name << ": the sender gave up while the receiver read back: "
                      << std::get<Event::Transfer>(early->kind).transfer.error.value_or("");
        co_return;
      }
      // Words of work, the data after the part, and "done".
      std::uint64_t data = 0;
      std::optional<Frame> done;
      while (!done) {
        Result<ChannelMessage> message = co_await HandReceiver::next_message(in->channel);
        const auto* piece = message ? std::get_if<FileData>(&*message) : nullptr;
        if (piece != nullptr) {
          data += piece->bytes.size();
        } else if (message && std::holds_alternative<Frame>(*message)) {
          done = std::get<Frame>(std::move(*message));
        } else {
          ADD_FAILURE() << c.name << ": after " << data << " bytes of data came "
                        << what_message(message);
          co_return;
        }
      }
      EXPECT_EQ(data, kData) << c.name;
      EXPECT_TRUE(std::holds_alternative<frame::Done>(*done)) << c.name;
      Frame ok = frame::Ok{tid, 0};
      CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(ok)));
      const std::optional<TransferSnapshot> row = co_await stopped_row(tid);
      CO_ASSERT_TRUE(row);
      EXPECT_EQ(row->state, TransferState::Done) << c.name << ": " << row->error.value_or("");
    }
    co_await stop_node(alpha_);
  });
}

// Every wait of the sender on the receiver of a resumed file, for room to
// write as for an "ok", lasts its limit counted from the time the receiver
// would need to read its part back at the slowest pace (each resumed file
// its own part's time), while the receiver may still be reading back: it
// takes nothing meanwhile, not even the rest of the file that waits in the
// connection. Once the receiver has taken more than the connection's
// buffers hold, it has read back, and each wait lasts its limit alone, in
// that file and every later one. Here the hand receiver pauses once, at a
// point of the case's choosing, for three limits (as a receiver that reads
// back would) or for good (as one that left).
TEST_F(SendToHand, EveryWaitOnAResumedFilesReceiverCountsItsReadBackOnlyWhileItMayReadBack) {
  constexpr auto kLimit = 1s;  // of writes and of each "ok" alike
  // Far less than a case's allowance (at least 8 s): a sender that waits
  // the allowance is told from one that does not, however busy the machine.
  constexpr auto kSlack = 5s;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct File {
    std::uint64_t part;  // what the receiver holds: resumed when above 0
    std::uint64_t rest;
  };
  enum class At { Begin, Data, Done };  // after "begin", after data, after "done"
  struct Case {
    const char* name;
    std::vector<File> files;
    std::size_t pause_file;
    At pause_at;
    std::uint64_t pause_after_data;  // At::Data: bytes of the file's data read
    bool reads_on;                   // after three limits; or never again
    // A receiver that never reads again is let go no sooner than `least`
    // after the accept, and no later than `most` after the pause (with
    // `most_from_begin`, after the paused file's "begin").
    Clock::duration least;
    Clock::duration most;
    bool most_from_begin;
  };
  const Clock::duration allowance = read_back_allowance(32 * kMiB) + kLimit;
  const std::vector<Case> cases = {
      {"stops once it has read on past the buffers",
       {{48 * kMiB, kUnreadAtFirst + 24 * kMiB}},
       0,
       At::Data,
       kUnreadAtFirst + 8 * kMiB,
       false,
       {},
       kLimit + kSlack,
       false},
      {"stops in the file after the resumed one",
       {{48 * kMiB, 8 * kMiB}, {0, kUnreadAtFirst + 24 * kMiB}},
       1,
       At::Data,
       kUnreadAtFirst,
       false,
       {},
       kLimit + kSlack,
       false},
      {"confirms late, the rest having waited in the buffers",
       {{32 * kMiB, 64 * 1024}},
       0,
       At::Done,
       0,
       true,
       {},
       {},
       false},
      {"never confirms",
       {{32 * kMiB, 64 * 1024}},
       0,
       At::Done,
       0,
       false,
       allowance,
       allowance + kSlack,
       true},
      {"reads back the second resumed file",
       {{1 * kMiB, 1 * kMiB}, {32 * kMiB, 32 * kMiB}},
       1,
       At::Begin,
       0,
       true,
       {},
       {},
       false},
      {"still reads back as the sender goes on to the next file",
       {{32 * kMiB, 64 * 1024}, {0, 32 * kMiB}},
       0,
       At::Begin,
       0,
       true,
       {},
       {},
       false},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    HandReceiver hand(rt, 64 * 1024);
    CO_ASSERT_TRUE(co_await start_alpha(rt, hand, [&](NodeOptions& o) {
      o.transfer_idle_limit = kLimit;
      o.confirm_timeout = kLimit;
    }));
    int n = 0;
    for (const Case& c : cases) {
      const fs::path tree = fs::path(source_.path()) / ("case-" + std::to_string(++n));
      for (std::size_t i = 0; i < c.files.size(); ++i) {
        write_test_file(tree / ("file-" + std::to_string(i)), c.files[i].part + c.files[i].rest,
                        static_cast<std::uint8_t>(i + 1));
      }
      const std::string tid = co_await send_to(hand, tree.string());
      auto in = co_await hand.next_transfer();
      CO_ASSERT_TRUE(in);
      CO_ASSERT_EQ(in->offer.files.size(), c.files.size());
      // The offer's index of each of the case's files.
      std::vector<std::uint32_t> index(c.files.size());
      std::vector<ResumePoint> points;
      for (std::uint32_t k = 0; k < in->offer.files.size(); ++k) {
        const std::string& rel = in->offer.files[k].rel;
        const std::size_t i = std::stoul(rel.substr(rel.rfind('-') + 1));
        index[i] = k;
        if (c.files[i].part > 0) points.push_back(ResumePoint{k, c.files[i].part});
      }
      const std::uint32_t paused = index[c.pause_file];
      const Clock::time_point accepted = Clock::now();
      Frame accept = frame::Accept{tid, points, {}};
      CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));

      std::map<std::uint32_t, std::uint64_t> data;
      std::optional<std::uint32_t> open;
      std::size_t confirmed = 0;
      Clock::time_point begun{};
      bool has_paused = false;
      while (confirmed < c.files.size()) {
        Result<ChannelMessage> message = co_await HandReceiver::next_message(in->channel);
        const Frame* frame = message ? std::get_if<Frame>(&*message) : nullptr;
        const auto* piece = message ? std::get_if<FileData>(&*message) : nullptr;
        const auto* begin = frame ? std::get_if<frame::Begin>(frame) : nullptr;
        const auto* done = frame ? std::get_if<frame::Done>(frame) : nullptr;
        if (begin != nullptr) {
          open = begin->idx;
          if (begin->idx == paused) begun = Clock::now();
        } else if (piece != nullptr && open) {
          data[*open] += piece->bytes.size();
        } else if (done == nullptr) {
          ADD_FAILURE() << c.name << ": came " << what_message(message);
          co_return;
        }
        const bool here =
            open == paused &&
            ((c.pause_at == At::Begin && begin != nullptr) ||
             (c.pause_at == At::Data && piece != nullptr && data[paused] >= c.pause_after_data) ||
             (c.pause_at == At::Done && done != nullptr));
        if (here && !has_paused) {
          has_paused = true;
          if (!c.reads_on) break;
          co_await sleep_for(3 * kLimit);
        }
        if (done != nullptr) {
          // A resumed file is begun only once the file before it is
          // confirmed: nothing comes while its "ok" is held back (for less
          // than the limit).
          const std::uint32_t next = done->idx + 1;
          if (std::any_of(points.begin(), points.end(),
                          [&](const ResumePoint& p) { return p.idx == next; })) {
            Result<WatchedMessage> early =
                co_await read_message_within(in->channel.reader, CancellationToken(), kLimit / 2);
            if (!early || !std::holds_alternative<TimedOut>(*early)) {
              ADD_FAILURE() << c.name << ": file " << next
                            << " came before the file before it was confirmed";
              co_return;
            }
          }
          Frame ok = frame::Ok{tid, done->idx};
          CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(ok)));
          ++confirmed;
          open.reset();
        }
      }
      if (!has_paused) {
        ADD_FAILURE() << c.name << ": every file was confirmed before the pause";
        co_return;
      }
      const Clock::time_point pause = Clock::now();
      const std::optional<TransferSnapshot> row = co_await stopped_row(tid);
      const Clock::time_point let_go = Clock::now();
      if (!row) {
        ADD_FAILURE() << c.name << ": the sender still waits";
        co_return;
      }
      if (c.reads_on) {
        EXPECT_EQ(row->state, TransferState::Done) << c.name << ": " << row->error.value_or("");
      } else {
        EXPECT_EQ(row->state, TransferState::Interrupted) << c.name;
        EXPECT_EQ(row->error, std::optional<std::string>(kStoppedResponding)) << c.name;
        const auto ms = [](Clock::duration d) {
          return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        EXPECT_GE(let_go - accepted, c.least)
            << c.name << ": let go " << ms(let_go - accepted) << " ms after the accept";
        EXPECT_LE(let_go - (c.most_from_begin ? begun : pause), c.most)
            << c.name << ": let go " << ms(let_go - pause) << " ms after the pause, "
            << ms(let_go - begun) << " ms after its file's begin";
      }
      // A job let go is tried again later: it goes for good, so that the
      // next case meets only its own.
      Request::Kind cancel = Request::CancelTransfer{tid};
      (void)co_await request(alpha_, std::move(cancel));
      in.reset();
      fs::remove_all(tree);
    }
    co_await stop_node(alpha_);
  });
}

// While the part is read back, the sender still heeds its user and its
// receiver: a cancel of either ends the transfer before any of its data
// goes out. The user's cancel ends the wait for a read of the part at
// once (the read is left behind); the receiver's is taken between two
// reads.
TEST_F(SendToHand, ACancelWhileThePartIsReadBackEndsTheTransferBeforeItsData) {
  struct Case {
    const char* name;
    bool by_receiver;
    const char* reason;  // on the sender's row
  };
  const Case cases[] = {{"the user cancels", false, "canceled"},
                        {"the receiver cancels", true, "no room after all"}};
  // Far more reads than the receiver's "cancel" takes to reach the sender.
  constexpr std::uint64_t kPart = 16 * kSendChunk;
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    HandReceiver hand(rt);
    CO_ASSERT_TRUE(co_await start_alpha(rt, hand));
    const std::string file = source_file("resumed.bin", kPart + 1000);
    for (const Case& c : cases) {
      ReadsBackHeld held;
      const std::string tid = co_await send_to(hand, file);
      auto in = co_await hand.next_transfer();
      CO_ASSERT_TRUE(in);
      Frame accept = frame::Accept{tid, {ResumePoint{0, kPart}}, {}};
      CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));
      const std::optional<Frame> begin = co_await HandReceiver::next_frame(in->channel);
      EXPECT_EQ(begin, std::optional<Frame>(frame::Begin{tid, 0, kPart})) << c.name;
      if (!co_await testing::wait_until([&] { return held.entered() == 1; })) {
        ADD_FAILURE() << c.name << ": the part was not read back after \"begin\"";
        co_return;
      }
      if (c.by_receiver) {
        Frame cancel = frame::Cancel{tid, std::string(c.reason)};
        CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(cancel)));
      } else {
        Request::Kind cancel = Request::CancelTransfer{tid};
        (void)co_await request(alpha_, std::move(cancel));
      }
      // The reads of the part go on one by one until the sender has taken
      // the cancel: words of work, then its end, and never any data.
      std::optional<Frame> told;
      int words = 0;
      for (;;) {
        if (c.by_receiver) held.release_one();
        const Result<ChannelMessage> message = co_await HandReceiver::next_message(in->channel);
        if (is_empty_data(message)) {
          ++words;
          continue;
        }
        if (message && std::holds_alternative<Frame>(*message)) {
          told = std::get<Frame>(*message);
          continue;
        }
        EXPECT_TRUE(message && std::holds_alternative<Closed>(*message))
            << c.name << ": after " << words << " words of work came " << what_message(message);
        break;
      }
      EXPECT_LT(words, 16) << c.name;
      const std::optional<Frame> sender_cancel =
          c.by_receiver
              ? std::nullopt
              : std::optional<Frame>(frame::Cancel{tid, std::string("canceled by sender")});
      EXPECT_EQ(told, sender_cancel) << c.name;
      in.reset();
      const std::optional<TransferSnapshot> row = co_await stopped_row(tid);
      CO_ASSERT_TRUE(row);
      EXPECT_EQ(row->state, TransferState::Canceled) << c.name;
      EXPECT_EQ(row->error, std::optional<std::string>(c.reason)) << c.name;
    }
    co_await stop_node(alpha_);
  });
}

// Indices an "accept" names beyond the job's files are not the sender's to
// keep: they count toward nothing, and the files they do not name are sent.
TEST_F(SendToHand, AcceptIndicesBeyondTheFilesCountForNothing) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    HandReceiver hand(rt);
    CO_ASSERT_TRUE(co_await start_alpha(rt, hand));
    const fs::path tree = fs::path(source_.path()) / "two";
    write_test_file(tree / "a.txt", 10, 1);
    write_test_file(tree / "b.txt", 20, 2);
    const std::string tid = co_await send_to(hand, tree.string());
    auto in = co_await hand.next_transfer();
    CO_ASSERT_TRUE(in);
    CO_ASSERT_EQ(in->offer.files.size(), 2u);
    const std::uint32_t far = std::numeric_limits<std::uint32_t>::max();
    Frame accept = frame::Accept{tid, {ResumePoint{7, 3}, ResumePoint{far, 1}}, {0, 2, 5, 5, far}};
    CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));

    // Only file 1 comes, whole; its "ok" ends the transfer.
    auto begin = co_await HandReceiver::next_frame(in->channel);
    CO_ASSERT_TRUE(begin);
    EXPECT_EQ(*begin, Frame(frame::Begin{tid, 1, 0}));
    for (;;) {
      auto got = co_await read_message(in->channel.reader);
      CO_ASSERT_TRUE(got.ok() && !std::holds_alternative<Closed>(*got));
      if (std::holds_alternative<Frame>(*got)) {
        EXPECT_TRUE(std::holds_alternative<frame::Done>(std::get<Frame>(*got)));
        break;
      }
    }
    Frame ok = frame::Ok{tid, 1};
    CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(ok)));
    auto rows = co_await rows_until_finished(*alpha_events_, tid);
    CO_ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().state, TransferState::Done);
    EXPECT_EQ(rows.back().files_done, 2u);
    for (const TransferSnapshot& row : rows) EXPECT_LE(row.files_done, 2u);
    co_await stop_node(alpha_);
  });
}

TEST(AcceptViews, ResumePointsBeyondTheFilesAreDropped) {
  const std::uint32_t far = std::numeric_limits<std::uint32_t>::max();
  const frame::Accept accept{
      "t", {ResumePoint{1, 5}, ResumePoint{2, 9}, ResumePoint{far, 1}, ResumePoint{1, 7}}, {}};
  const std::map<std::uint32_t, std::uint64_t> expected{{1, 7}};
  EXPECT_EQ(resume_map(accept, 2), expected);
}

// The receiver's "cancel" that went out just before it closed the
// connection is the transfer's end, even when the sender learns of the
// close first, through a write that fails.
TEST_F(SendToHand, ACancelBeforeTheCloseIsNotLostToTheFailedWrite) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    HandReceiver hand(rt);
    CO_ASSERT_TRUE(co_await start_alpha(rt, hand));
    const std::string tid = co_await send_to(hand, source_file("big.bin", 4 << 20));
    {
      auto in = co_await hand.next_transfer();
      CO_ASSERT_TRUE(in);
      Frame accept = frame::Accept{tid, {}, {}};
      CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));
      Frame cancel = frame::Cancel{tid, std::string("no room for it")};
      CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(cancel)));
      // Closed here, before the sender's first write: that write is
      // answered with a reset, and the sender's next one fails.
    }
    const std::optional<TransferSnapshot> row = co_await stopped_row(tid);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Canceled);
    EXPECT_EQ(row->error, std::optional<std::string>("no room for it"));
    EXPECT_FALSE(job_file_exists(tid));
    co_await stop_node(alpha_);
  });
}

// The same on one worker thread, as the service program runs: a test knows
// then that the tasks a node made ready before a step of its own have run
// once that step has let the runtime go round.
class SendToHandOnOneWorker : public SendToHand {
 protected:
  void SetUp() override {
    workers_ = kNodeWorkers;
    SendToHand::SetUp();
  }
};

// A sender that ends the transfer reads what the receiver still sends until
// the receiver closes its side. Here the receiver is behind, with part of a
// file still waiting in the sender's socket before the sender's "cancel",
// and its "ok" reaches the sender after the sender closed its sending side.
// A sender that let go of its connection then would have it reset, and the
// reset drops what its socket still held for the receiver, the "cancel"
// among it: the receiver would see a broken connection and keep the
// transfer for a resume.
TEST_F(SendToHandOnOneWorker, AReceiverThatIsBehindStillGetsTheSendersCancel) {
  if (!fs::exists("/proc/net/tcp")) GTEST_SKIP() << "reads the connection's state in /proc";
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    // A receive buffer of about 1 KiB: the file backs up in alpha's socket
    // until the receiver reads it.
    HandReceiver hand(rt, 1);
    CO_ASSERT_TRUE(co_await start_alpha(rt, hand));
    const std::uint64_t size = 4096;
    const std::string tid = co_await send_to(hand, source_file("behind.bin", size));
    auto in = co_await hand.next_transfer();
    CO_ASSERT_TRUE(in);
    Frame accept = frame::Accept{tid, {}, {}};
    CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));
    // Once alpha has handed the whole file to its socket, the user cancels.
    CO_ASSERT_TRUE(co_await testing::wait_until([&] {
      const std::vector<TransferSnapshot> rows = transfer_views(*alpha_);
      return rows.size() == 1 && rows[0].done_bytes == size;
    }));
    Request::Kind cancel = Request::CancelTransfer{tid};
    (void)co_await request(alpha_, std::move(cancel));

    // Alpha has put its "cancel" behind the file and closed its sending
    // side once its end of the connection is no longer established; the
    // "cancel" is still in its socket then, with part of the file.
    const std::uint16_t alpha_port = in->channel.peer_address.port();
    std::optional<testing::LoopbackConnection> alpha_end;
    CO_ASSERT_TRUE(co_await testing::wait_until([&] {
      alpha_end = testing::loopback_tcp_connection(alpha_port, hand.port());
      return alpha_end && alpha_end->state != testing::kTcpEstablished;
    }));
    if (alpha_end->unsent <= 1024) {
      ADD_FAILURE() << "alpha's socket holds only " << alpha_end->unsent << " bytes";
      co_return;
    }
    // One turn of the runtime: what alpha queued in the step that closed
    // its sending side runs before the "ok" is written. A sender that gives
    // its connection up has stopped reading it then, and the "ok" waits
    // unread in its socket.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    Frame ok = frame::Ok{tid, 0};
    CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(ok)));

    // Everything alpha sent arrives, then the cancel and the end.
    std::uint64_t data = 0;
    std::optional<Frame> told;
    for (;;) {
      Result<ChannelMessage> message = co_await HandReceiver::next_message(in->channel);
      if (!message) {
        ADD_FAILURE() << "after " << data << " bytes of file data: " << message.error().full_text();
        break;
      }
      if (std::holds_alternative<Closed>(*message)) break;
      if (const auto* piece = std::get_if<FileData>(&*message)) {
        data += piece->bytes.size();
      } else if (std::holds_alternative<frame::Cancel>(std::get<Frame>(*message))) {
        told = std::get<Frame>(std::move(*message));
      }
    }
    EXPECT_EQ(data, size);
    const Frame cancel_told = frame::Cancel{tid, std::string("canceled by sender")};
    EXPECT_EQ(told, std::optional<Frame>(cancel_told));
    in.reset();  // the receiver closes its side: alpha's wait ends
    const std::optional<TransferSnapshot> row = co_await stopped_row(tid);
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Canceled);
    co_await stop_node(alpha_);
  });
}

// The receiver's "error" is the transfer's end with its message; one that
// says the receiver could not store the data leaves the job to be tried
// again, as a full disk may have room later.
TEST_F(SendToHand, TheReceiversErrorIsShownAndAStorageErrorIsTriedAgain) {
  struct Case {
    std::string code;
    bool before_accept;
    TransferState state;
  };
  const std::string text = "cannot write file: No space left on device (os error 28)";
  const std::vector<Case> cases = {
      {std::string(kStorageErrorCode), false, TransferState::Interrupted},
      {std::string(kStorageErrorCode), true, TransferState::Interrupted},
      {"protocol", false, TransferState::Failed},
      {"protocol", true, TransferState::Failed},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    HandReceiver hand(rt);
    CO_ASSERT_TRUE(co_await start_alpha(rt, hand));
    for (const Case& c : cases) {
      const std::string tid = co_await send_to(hand, source_file("big.bin", 4 << 20));
      {
        auto in = co_await hand.next_transfer();
        CO_ASSERT_TRUE(in);
        if (!c.before_accept) {
          Frame accept = frame::Accept{tid, {}, {}};
          CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(accept)));
        }
        Frame error = frame::Error{c.code, text};
        CO_ASSERT_TRUE(co_await HandReceiver::send(in->channel, std::move(error)));
      }
      const std::optional<TransferSnapshot> row = co_await stopped_row(tid);
      CO_ASSERT_TRUE(row);
      EXPECT_EQ(row->state, c.state)
          << c.code << (c.before_accept ? " before" : " after") << " accept";
      EXPECT_EQ(row->error, std::optional<std::string>(text));
      EXPECT_EQ(job_file_exists(tid), c.state == TransferState::Interrupted);
      Request::Kind cancel = Request::CancelTransfer{tid};
      (void)co_await request(alpha_, std::move(cancel));
    }
    co_await stop_node(alpha_);
  });
}

}  // namespace
}  // namespace wf
