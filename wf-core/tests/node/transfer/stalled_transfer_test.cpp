// A device that stops taking part in a transfer halfway: the node gives the
// attempt up after its idle limit, as interrupted, and its place is free
// for the next one. So does a sender that stops reading the node's
// answers: the node's writes to it wait no longer than that limit either,
// and a transfer that gives its room to another device's offer while they
// wait ends at once, its offer held in the bound until it has let go.
#include <gtest/gtest.h>

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "node/raw_peer.h"
#include "node/requests.h"
#include "node/transfers.h"
#include "platform/files.h"
#include "store/state.h"
#include "transfer/held_offers.h"
#include "transfer/offer_checks.h"
#include "transfer/room_for_offers.h"
#include "transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing_support::decoded_memory;
using testing_support::is_kind;
using testing_support::RawPeer;

class StalledReceiver : public testing_support::OneNode {
 protected:
  // A saved device at 127.0.0.1:`port` whose key is `peer`'s.
  void save_device(const RawPeer& peer, std::uint16_t port) {
    State state;
    SeenPeer seen;
    seen.name = seen.tech = "raw";
    seen.host = "127.0.0.1";
    seen.port = port;
    state.peers_seen[peer.id()] = seen;
    ASSERT_TRUE(save_state(dir_.path(), state).ok());
  }
};

TEST_F(StalledReceiver, AReceiverThatStopsReadingEndsTheAttemptAsInterrupted) {
  testing::TempDir source;
  const std::string file = source.path() + "/big.bin";
  // Far more than the connection's buffers hold.
  testing_support::write_test_file(file, 64ull << 20);
  RawPeer receiver(7);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    asio::ip::tcp::acceptor listener(rt.executor(),
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    save_device(receiver, listener.local_endpoint().port());
    NodeOptions options = testing_support::test_options(dir_.path());
    options.transfer_idle_limit = 1s;
    co_await start(rt, options);
    CO_ASSERT_TRUE(node_);

    Request send;
    send.kind = Request::SendFiles{receiver.id(), {file}};
    Result<Reply> reply = co_await handle_request(node_, std::move(send));
    const auto* started = testing_support::reply_as<Reply::Transfer>(reply);
    CO_ASSERT_TRUE(started != nullptr);
    const std::string tid = started->tid;

    // The transfer connection (a chat connection may come first).
    std::optional<Hello> greeting;
    for (int i = 0; i < 5 && !(greeting && greeting->kind == ConnectionKind::Transfer); ++i) {
      greeting = co_await receiver.answer(listener);
    }
    CO_ASSERT_TRUE(greeting && greeting->kind == ConnectionKind::Transfer);
    auto offer = co_await receiver.next();
    CO_ASSERT_TRUE(offer && std::holds_alternative<frame::Offer>(*offer));
    Frame accept = frame::Accept{tid, {}, {}};
    CO_ASSERT_TRUE(co_await receiver.send(std::move(accept)));
    // From here on nothing is read: the sender's data backs up.

    auto interrupted = co_await testing_support::next_event(
        *events_, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          return t.transfer.tid == tid && t.transfer.state == TransferState::Interrupted;
        }),
        60s);
    CO_ASSERT_TRUE(interrupted);
    const TransferSnapshot& row = std::get<Event::Transfer>(interrupted->kind).transfer;
    EXPECT_EQ(row.error, std::optional<std::string>("the other side stopped responding"));
    EXPECT_GT(row.done_bytes, 0u);
    EXPECT_LT(row.done_bytes, 64ull << 20);
    // The attempt's place among the node's sending slots is free again.
    EXPECT_EQ(node_->transfers.send_slots().available(), 3u);
    receiver.close();
    co_await stop();
  });
}

// ---- a sender that never reads the receiver's answers ----

// An offer of `count` empty files in the folder "d" under `tid`.
Offer empty_files(std::string tid, std::size_t count) {
  Offer o;
  o.tid = std::move(tid);
  o.tops = {OfferTop{"d", true}};
  for (std::size_t i = 0; i < count; ++i) o.files.push_back(OfferFile{"d/" + std::to_string(i), 0});
  o.total = 0;
  return o;
}

// The most files an offer may hold, under the longest id a sender may
// give its transfer: the receiver's "ok" for each is as long as one can
// be. Thousands of confirmations the sender never reads are far more than
// a connection whose segments are small (kSmallSegment) holds.
Offer many_empty_files(char id) {
  return empty_files(std::string(kMaxTransferIdBytes, id), kMaxOfferFiles);
}

// The segment size the hand-made senders announce. The system sizes the
// node's send buffer toward them by their segments: with small ones it
// stays at some hundreds of KiB, where the loopback's own segments of 64
// KiB let it grow to megabytes, more than the confirmations of the largest
// offer fill.
constexpr int kSmallSegment = 536;
// Their receive buffer: a window of a few KiB.
constexpr int kSmallWindow = 4096;
// Their send buffer, which a node that stops reading leaves full soon, also
// where the system would let it grow to megabytes.
constexpr int kSenderBuffer = 64 * 1024;

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The node's end of `peer`'s connection, in this process: the socket whose
// addresses are the peer's, crossed; -1 when there is none.
int node_end_of(const RawPeer& peer) {
  const int fd = peer.native_socket();
  sockaddr_in mine{}, theirs{};
  socklen_t length = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  length = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int other = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), other).ec != std::errc()) continue;
    sockaddr_in local{}, remote{};
    length = sizeof local;
    if (::getsockname(other, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    length = sizeof remote;
    if (::getpeername(other, reinterpret_cast<sockaddr*>(&remote), &length) != 0) continue;
    if (same_address(local, theirs) && same_address(remote, mine)) return other;
  }
  return -1;
}

// Whether the socket `fd` holds all it may of bytes to send: a write to it
// now waits.
bool send_buffer_full(int fd) {
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) return false;
  return memory[SK_MEMINFO_WMEM_QUEUED] >= memory[SK_MEMINFO_SNDBUF];
}

// Whether the node in this process is stuck writing to `peer`, which reads
// nothing: the node's end of their connection holds all it may to send,
// and the node takes none of what the peer sends (the peer's own send
// buffer is full). That lasts: the node waits in its write.
bool node_stuck_writing_to(const RawPeer& peer) {
  return send_buffer_full(peer.native_socket()) && send_buffer_full(node_end_of(peer));
}

// Sends files `from` to `to` of `offer` whole (each empty: "begin" and
// "done"), never reading; false once a send failed.
asio::awaitable<bool> send_files(RawPeer& peer, const Offer& offer, std::size_t from,
                                 std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const auto idx = static_cast<std::uint32_t>(i);
    if (!co_await peer.begin(offer.tid, idx)) co_return false;
    if (!co_await peer.done(offer.tid, idx, Bytes())) co_return false;
  }
  co_return true;
}

// Beta receives from hand-made senders that make their window small and
// never read what beta answers; it accepts every offer without asking.
class UnreadAnswers : public testing_support::TransferPair {
 protected:
  // Beta's syncs to disk stand in as done at once. A sync of the whole
  // file system (one per batch of files) waits for every other process's
  // writes to reach the disk: with them, how soon beta confirms the files,
  // and so how soon its answers back up, would depend on what else the
  // machine writes, which these tests do not look at.
  UnreadAnswers() {
    platform::replace_full_sync([](int) -> Status { return {}; });
  }
  ~UnreadAnswers() override { platform::replace_full_sync(nullptr); }

  asio::awaitable<bool> start_beta(RuntimeHandle rt, testing_support::OptionsChange change) {
    beta_ = co_await start_one(rt, beta_dir_.path(), std::move(change));
    if (!beta_) co_return false;
    beta_events_.emplace(beta_->subscribe());
    co_return true;
  }

  // Device `n`, greeted by beta with a small window and small segments,
  // and a send buffer of its own size (kSenderBuffer); nothing when the
  // greeting failed.
  asio::awaitable<std::unique_ptr<RawPeer>> greeted_sender(RuntimeHandle rt, std::uint8_t n) {
    auto peer = std::make_unique<RawPeer>(n, ConnectionKind::Transfer);
    peer->limit_receive_buffer(kSmallWindow);
    peer->limit_segment_size(kSmallSegment);
    if (!co_await peer->greet(rt, testing_support::loopback(*beta_))) co_return nullptr;
    if (::setsockopt(peer->native_socket(), SOL_SOCKET, SO_SNDBUF, &kSenderBuffer,
                     sizeof kSenderBuffer) != 0) {
      co_return nullptr;
    }
    co_return peer;
  }

  // Beta's row of `tid`, if it lists one.
  std::optional<TransferSnapshot> row_of(const std::string& tid) {
    std::optional<TransferSnapshot> found;
    for (TransferSnapshot& row : transfer_views(*beta_)) {
      if (row.tid == tid) found = std::move(row);
    }
    return found;
  }

  // Waits until beta's row of `tid` has stopped (or `deadline` passed):
  // the last row seen.
  asio::awaitable<std::optional<TransferSnapshot>> stopped_row(const std::string& tid,
                                                               Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto rows = co_await rows_until_finished(*beta_events_, tid, std::max(left, 0ms), is_stopped);
    if (rows.empty() || !is_stopped(rows.back().state)) co_return std::nullopt;
    co_return rows.back();
  }
};

// The sender offers thousands of empty files, sends them all and reads
// none of beta's confirmations: once they fill the connection, beta's next
// write waits. With nothing taken for its idle limit the transfer ends
// interrupted, and beta lets the connection go, within the limit and a few
// seconds (nothing but a timer and a close is left to do then; before this
// was mended the transfer never ended).
TEST_F(UnreadAnswers, ATransferWhoseSenderReadsNothingEndsWithinTheIdleLimit) {
  constexpr auto kLimit = 2s;
  constexpr auto kLeeway = 10s;
  const Offer offer = many_empty_files('r');
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(
        co_await start_beta(rt, [&](NodeOptions& o) { o.transfer_idle_limit = kLimit; }));
    std::unique_ptr<RawPeer> peer = co_await greeted_sender(rt, 7);
    CO_ASSERT_TRUE(peer);
    const std::optional<Frame> answer = co_await peer->offer(offer);
    CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
    TaskHandle<bool> sending = rt.spawn(send_files(*peer, offer, 0, offer.files.size()));

    auto check = [&]() -> asio::awaitable<void> {
      const bool full = co_await testing::wait_until([&] { return node_stuck_writing_to(*peer); });
      if (!full) {
        ADD_FAILURE() << "beta's confirmations never filled the connection; its row: "
                      << (row_of(offer.tid) ? row_of(offer.tid)->files_done : 0) << " of "
                      << offer.files.size() << " files done";
        co_return;
      }
      const Clock::time_point since = Clock::now();
      const std::optional<TransferSnapshot> row =
          co_await stopped_row(offer.tid, since + kLimit + kLeeway);
      const auto current = row_of(offer.tid);
      EXPECT_TRUE(row) << "still " << (current ? transfer_state_name(current->state) : "unlisted")
                       << " "
                       << std::chrono::duration_cast<std::chrono::seconds>(kLimit + kLeeway).count()
                       << " s after beta's writes backed up, with "
                       << (current ? current->files_done : 0) << " files done";
      CO_ASSERT_TRUE(row);
      EXPECT_EQ(row->state, TransferState::Interrupted);
      const std::string error = row->error.value_or("");
      EXPECT_TRUE(error == kStoppedResponding || error == "write timed out") << error;
      EXPECT_LT(row->files_done, offer.files.size());
      // Beta's close makes the sender's sends fail, and the connection is
      // gone.
      const Clock::time_point deadline = since + kLimit + kLeeway;
      EXPECT_TRUE(co_await testing::wait_until([&] { return sending.is_finished(); },
                                               deadline - Clock::now()));
      EXPECT_TRUE(co_await peer->let_go_within(deadline - Clock::now()));
    };
    co_await check();
    sending.abort();
    (void)co_await sending.join();
    peer->close();
    co_await stop_node(beta_);
  });
}

// The sender trickles empty files for a window, so that its transfer goes
// on without moving, then sends all the rest at once and reads none of
// beta's confirmations, so that beta's next write waits. Another device's
// offer needs the room that transfer holds, which gives way: it ends at
// once (not when its wait reaches the idle limit), saying why, and beta
// lets its connection go. From the moment it gave way its offer counts
// toward no grant, but it counts in memory until the transfer has let go
// of it: as its row ends, the last moment it is surely still held, it is
// looked at. The newcomer's offer gets in, offered again (as a sender
// does) until the transfer has stopped moving. (Before this was mended the
// transfer's offer stopped counting at once and the transfer never ended.)
TEST_F(UnreadAnswers, ATransferThatGivesWayWhileItsWritesWaitEndsAtOnceAndCountsUntilItHasLetGo) {
  constexpr auto kWindow = 10s;
  const std::string gave_way(kGaveWay);
  const Offer offer = many_empty_files('g');
  const std::size_t stalled = decoded_memory(offer);
  // What decoding its frame may hold, counted before it is decoded: all
  // that offers may hold. Once decoded the offer holds a little less, and
  // the newcomer's offer needs more than what is left.
  const std::size_t all = frame_decoding_bound(frame_to_json(frame::Offer{offer}));
  const Offer newcomer_offer = empty_files("t-newcomer", 1000);
  ASSERT_LT(decoded_memory(newcomer_offer), stalled);
  ASSERT_GT(decoded_memory(newcomer_offer), all - stalled);
  // What the stalled transfer's offer counts as its row ends, seen at that
  // very moment (the share goes only once the transfer has let go).
  struct AtItsEnd {
    std::atomic<HeldOffers*> offers{nullptr};
    std::mutex mu;
    std::optional<HeldOffers::Counted> counted;  // guarded by mu
  };
  const auto at_its_end = std::make_shared<AtItsEnd>();
  const std::string stalled_device = RawPeer(7).id();
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt, [&](NodeOptions& o) {
      o.transfer_idle_limit = kWindow;
      o.held_offers = HeldOfferLimits{all, all, 0};
      o.published = [at_its_end, stalled_device, tid = offer.tid](const Event& e) {
        const auto* t = std::get_if<Event::Transfer>(&e.kind);
        if (t == nullptr || t->transfer.tid != tid || !is_stopped(t->transfer.state)) return;
        HeldOffers* offers = at_its_end->offers.load();
        std::lock_guard lock(at_its_end->mu);
        if (offers != nullptr && !at_its_end->counted) {
          at_its_end->counted = offers->counted(stalled_device);
        }
      };
    }));
    HeldOffers& held = beta_->transfers.held_offers();
    at_its_end->offers = &held;
    std::unique_ptr<RawPeer> peer = co_await greeted_sender(rt, 7);
    CO_ASSERT_TRUE(peer);
    const std::optional<Frame> answer = co_await peer->offer(offer);
    CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
    // From the moment its row turns active, a window passes without a byte
    // of data: after that the transfer does not move.
    auto active = co_await testing_support::next_event(
        *beta_events_, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          return t.transfer.tid == offer.tid && t.transfer.state == TransferState::Active;
        }));
    CO_ASSERT_TRUE(active);
    const Clock::time_point still = Clock::now() + kWindow;
    // A file every eighth of a window meanwhile: beta reads on.
    std::size_t next = 0;
    while (Clock::now() < still) {
      CO_ASSERT_TRUE(co_await send_files(*peer, offer, next, next + 1));
      ++next;
      co_await sleep_for(kWindow / 8);
    }
    TaskHandle<bool> sending = rt.spawn(send_files(*peer, offer, next, offer.files.size()));
    RawPeer newcomer(8, ConnectionKind::Transfer);

    auto check = [&]() -> asio::awaitable<void> {
      const bool full = co_await testing::wait_until([&] { return node_stuck_writing_to(*peer); });
      if (!full) {
        const auto current = row_of(offer.tid);
        ADD_FAILURE() << "beta's confirmations never filled the connection; its row: "
                      << (current ? transfer_state_name(current->state) : "unlisted") << ", "
                      << (current ? current->files_done : 0) << " of " << offer.files.size()
                      << " files done" << (current ? " " + current->error.value_or("") : "")
                      << "; the sender sent them all: " << sending.is_finished();
        co_return;
      }
      // The transfer stops moving a window after it last moved, that
      // window pushed back by the time beta was at work for it (opening
      // and syncing the trickled files), which may end after its writes
      // began to wait. So the newcomer offers as a sender does, again after
      // each refusal for want of room, until it is let in; by the time the
      // write's wait reaches the idle limit the transfer ends anyway.
      const Clock::time_point stuck = Clock::now();
      const Frame later = frame::Error{std::string(kStorageErrorCode), std::string(kAllOffersFull)};
      Clock::time_point offered;
      std::optional<Frame> let_in;
      int refused = 0;
      for (;;) {
        CO_ASSERT_TRUE(co_await newcomer.greet(rt, testing_support::loopback(*beta_)));
        offered = Clock::now();
        let_in = co_await newcomer.offer(newcomer_offer);
        if (let_in != later || Clock::now() >= stuck + kWindow) break;
        ++refused;
        co_await sleep_for(50ms);
      }
      EXPECT_TRUE(let_in && std::holds_alternative<frame::Accept>(*let_in))
          << (let_in ? frame_to_json(*let_in) : "no answer") << " after " << refused << " refusals";
      // Before the wait of its write could have reached the idle limit.
      const std::optional<TransferSnapshot> row =
          co_await stopped_row(offer.tid, offered + kWindow);
      const auto current = row_of(offer.tid);
      if (!row) {
        ADD_FAILURE() << "still " << (current ? transfer_state_name(current->state) : "unlisted")
                      << " a window after it gave way";
        co_return;
      }
      EXPECT_EQ(row->state, TransferState::Interrupted);
      EXPECT_EQ(row->error, std::optional<std::string>(gave_way));
      std::optional<HeldOffers::Counted> counted;
      {
        std::lock_guard lock(at_its_end->mu);
        counted = at_its_end->counted;
      }
      if (!counted) {
        ADD_FAILURE() << "beta published no end of the transfer's row";
        co_return;
      }
      EXPECT_EQ(counted->granted, 0u)
          << "the offer of the transfer that gave way still counted toward grants as its row ended";
      EXPECT_GE(counted->in_memory, stalled)
          << "the offer of the transfer that gave way no longer counted in memory as its row "
             "ended, before its transfer had let go of it";
      // Then the transfer lets go of its offer, and of its connection.
      EXPECT_TRUE(co_await testing::wait_until([&] { return held.held(stalled_device) == 0; }))
          << "beta still holds the offer of the transfer that gave way, "
          << held.held(stalled_device) << " bytes";
      EXPECT_TRUE(co_await testing::wait_until([&] { return sending.is_finished(); }, kWindow));
      EXPECT_TRUE(co_await peer->let_go_within(kWindow));
    };
    co_await check();
    sending.abort();
    (void)co_await sending.join();
    peer->close();
    newcomer.close();
    co_await stop_node(beta_);
  });
}

}  // namespace
}  // namespace wf
