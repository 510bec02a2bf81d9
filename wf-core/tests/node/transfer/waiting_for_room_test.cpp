// A newcomer's offer that waits for its room among the offers held in
// memory, the transfers that gave way for it having yet to let go of
// theirs: a newcomer that leaves meanwhile, or is told to come again once
// its time for the offer has passed, keeps nothing while it is gone or
// while that answer waits on it.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/loopback_socket.h"
#include "node/raw_peer.h"
#include "node/transfers.h"
#include "peak_memory.h"
#include "platform/unique_fd.h"
#include "transfer/held_offers.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// An offer of `files` files of one byte under 40-byte paths in the folder
// "d": up to 1,000 make a frame of one piece, 2,000 one of pieces.
Offer offer_of(std::string tid, int files) {
  Offer offer;
  offer.tid = std::move(tid);
  offer.tops = {OfferTop{"d", true}};
  for (int i = 0; i < files; ++i) {
    std::string rel = "d/" + std::to_string(i) + "-";
    rel.resize(40, 'p');
    offer.files.push_back(OfferFile{std::move(rel), 1});
  }
  offer.total = static_cast<std::uint64_t>(files);
  return offer;
}

// What another device holds in beta's memory for offers: all that the
// offers of devices may hold together, in a transfer under way that has
// not moved for an hour. It gives way to a newcomer at once, but its offer
// stays in memory (it counts there) until the test lets it go, so the
// newcomer's room is kept and not ready meanwhile.
std::unique_ptr<HeldOffers::Share> hold_all_the_room(Node& beta, std::size_t all) {
  auto taken = beta.transfers.held_offers().take("another-device", all);
  EXPECT_TRUE(taken.ok());
  if (!taken.ok()) return nullptr;
  std::unique_ptr<HeldOffers::Share> share = std::move(*taken);
  EXPECT_TRUE(share->ready());
  share->under_way(
      1s, [] {}, Clock::now() - 1h);
  return share;
}

// Beta with offers bounded to `all` for all devices (none within a
// device's first bytes), `offer_time` for a sender's offer, and a stall
// limit of ten minutes: nothing the test waits for ends by either but what
// it is about.
class WaitingForRoom : public TransferPair {
 protected:
  static constexpr std::size_t kAll = 4 * 1024 * 1024;

  asio::awaitable<bool> start_beta(RuntimeHandle rt, std::chrono::milliseconds offer_time) {
    beta_ = co_await start_one(rt, beta_dir_.path(), [offer_time](NodeOptions& o) {
      o.held_offers = HeldOfferLimits{kAll, kAll, 0};
      o.offer_timeout = offer_time;
      o.transfer_idle_limit = 10min;
    });
    co_return beta_ != nullptr;
  }
};

// A newcomer whose connection closes while it waits for its room gives it
// back at once, whether its frame came in pieces (and waits at the gate,
// undecoded) or in one piece (and its decoded offer waits): its ten minutes
// for the offer do not keep the room for a newcomer that is gone.
TEST_F(WaitingForRoom, ANewcomerThatLeavesWhileItWaitsKeepsNothing) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt, 10min));
    HeldOffers& held = beta_->transfers.held_offers();
    const struct {
      const char* what;
      Offer offer;
    } cases[] = {
        {"a frame in pieces", offer_of("t-pieces", 2000)},
        {"a frame of one piece", offer_of("t-one", 20)},
    };
    for (const auto& c : cases) {
      std::unique_ptr<HeldOffers::Share> other = hold_all_the_room(*beta_, kAll);
      CO_ASSERT_TRUE(other != nullptr);
      RawPeer newcomer(9, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(co_await newcomer.greet(rt, loopback(*beta_)));
      Frame frame = frame::Offer{c.offer};
      CO_ASSERT_TRUE(co_await newcomer.send(std::move(frame)));
      const bool waits = co_await testing::wait_until([&] { return held.held(newcomer.id()) > 0; });
      EXPECT_TRUE(waits) << c.what << ": the newcomer's room was never kept";
      EXPECT_TRUE(other->gave_way()) << c.what;
      newcomer.close();
      const bool gone = co_await testing::wait_until([&] { return held.held(newcomer.id()) == 0; });
      EXPECT_TRUE(gone) << c.what << ": the room kept for the newcomer stayed after it left";
      // What gave way for it still counts, until it has let go.
      EXPECT_EQ(held.held(), kAll) << c.what;
      other.reset();
      CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));
    }
    co_await stop_node(beta_);
  });
}

// Beta's end of `peer`'s connection (a descriptor of beta's socket).
int betas_end_of(const RawPeer& peer, std::uint16_t beta_port) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(peer.native_socket(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return -1;
  }
  for (const AcceptedEnd& end : accepted_ends(beta_port)) {
    if (end.peer_port == ntohs(local.sin_port)) return end.fd;
  }
  return -1;
}

// Makes beta's socket `fd` take nothing more from beta for a peer that
// reads nothing: hundreds of KiB of it wait unsent, far more than the
// peer's window could ever open for, and the socket takes more only once
// less than a byte waits unsent (TCP_NOTSENT_LOWAT). True once a byte more
// is refused.
bool fill_for_good(int fd) {
  const int room = 1024 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  const std::vector<char> bytes(64 * 1024, 'g');
  std::size_t written = 0;
  while (written < 512 * 1024) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &one, sizeof one) != 0) return false;
  const char byte = 'g';
  return ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
         (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The state of beta's end of a connection (TCP_ESTABLISHED until beta ends
// its side).
int state_of(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return info.tcpi_state;
}

// A newcomer whose room is not ready within its time for the offer is told
// to come again, and its offer and its room go before that answer is
// written: the answer may wait on a sender that reads nothing for the stall
// limit (here ten minutes), and meanwhile nothing is kept for it, neither
// its room nor its decoded offer (1,000 paths in a frame of one piece, some
// 100 KB), which beta's heap gives back as its room goes.
TEST_F(WaitingForRoom, ANewcomerToldToComeAgainHoldsNothingWhileItsAnswerWaits) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt, 10s));
    HeldOffers& held = beta_->transfers.held_offers();
    std::unique_ptr<HeldOffers::Share> other = hold_all_the_room(*beta_, kAll);
    CO_ASSERT_TRUE(other != nullptr);
    RawPeer newcomer(9, ConnectionKind::Transfer);
    newcomer.limit_receive_buffer(4096);
    CO_ASSERT_TRUE(co_await newcomer.greet(rt, loopback(*beta_)));
    const Offer later = offer_of("t-later", 1000);
    const std::size_t cost = offer_memory(later);
    Frame frame = frame::Offer{later};
    CO_ASSERT_TRUE(frame_to_json(frame).size() <= kPieceSize);
    CO_ASSERT_TRUE(co_await newcomer.send(std::move(frame)));
    const bool waits = co_await testing::wait_until([&] { return held.held(newcomer.id()) > 0; });
    CO_ASSERT_TRUE(waits);
    // Beta has decoded the offer (a frame of one piece is weighed once it is
    // decoded), and the frame sent is gone from the newcomer's side.
    const std::optional<std::size_t> with_offer = testing::heap_in_use();
    // Meanwhile beta's end of the connection comes to take nothing more:
    // its answer will wait on the newcomer, which reads nothing.
    const platform::UniqueFd beta_end(::dup(betas_end_of(newcomer, beta_->tcp_port)));
    CO_ASSERT_TRUE(beta_end.get() >= 0);
    CO_ASSERT_TRUE(fill_for_good(beta_end.get()));
    const bool still_waiting = held.held(newcomer.id()) > 0;
    EXPECT_TRUE(still_waiting) << "its time for the offer passed before beta's end was full";
    const bool let_go = co_await testing::wait_until([&] { return held.held(newcomer.id()) == 0; });
    EXPECT_TRUE(let_go) << "the newcomer's room stayed while its answer waited to be written";
    const std::optional<std::size_t> without = testing::heap_in_use();
    if (with_offer && without) {
      std::cout << "heap held: " << *with_offer << " bytes with the offer decoded, " << *without
                << " once its room went; the offer costs " << cost << "\n";
      EXPECT_GE(*with_offer, *without + cost / 2)
          << "the newcomer's offer stayed in memory while its answer waited to be written";
    } else {
      std::cout << testing::kMemoryBoundsSkipped << "\n";
    }
    // The answer still waits: beta has not ended its side.
    EXPECT_EQ(state_of(beta_end.get()), TCP_ESTABLISHED);
    newcomer.close();
    other.reset();
    CO_ASSERT_TRUE(co_await testing::wait_until([&] { return held.held() == 0; }));
    co_await stop_node(beta_);
  });
}

}  // namespace
}  // namespace wf
