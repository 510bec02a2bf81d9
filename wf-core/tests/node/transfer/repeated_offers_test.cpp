// Offers of one transfer id that meet at the receiver: the same device
// offering again while its first offer waits, another device choosing the
// same id.
#include <gtest/gtest.h>

#include "node/incoming_offers.h"
#include "node/raw_peer.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

Offer one_file_offer(std::string tid, std::uint64_t size) {
  Offer o;
  o.tid = std::move(tid);
  o.tops = {OfferTop{"f.bin", false}};
  o.files = {OfferFile{"f.bin", size}};
  o.total = size;
  return o;
}

// Beta asks its user about every offer; devices of the test's own send them.
class OffersToBeta : public TransferPair {
 protected:
  void SetUp() override {
    auto_accept_ = false;
    TransferPair::SetUp();
  }

  asio::awaitable<bool> start_beta(RuntimeHandle rt) {
    beta_ = co_await start_one(rt, beta_dir_.path());
    if (!beta_) co_return false;
    beta_events_.emplace(beta_->subscribe());
    co_return true;
  }

  // Greets beta for a transfer connection and offers `offer`.
  asio::awaitable<bool> offer(RawPeer& peer, RuntimeHandle rt, Offer offer) {
    if (!co_await peer.greet(rt, loopback(*beta_))) co_return false;
    Frame frame = frame::Offer{std::move(offer)};
    co_return co_await peer.send(std::move(frame));
  }

  asio::awaitable<bool> offer_event(const std::string& tid) {
    auto e = co_await next_event(*beta_events_, is_kind<Event::Offer>([&](const Event::Offer& o) {
                                   return o.offer.tid == tid;
                                 }));
    co_return e.has_value();
  }

  asio::awaitable<void> answer(const std::string& tid, bool accept) {
    Request::Kind kind = Request::RespondOffer{tid, accept};
    (void)co_await request(beta_, std::move(kind));
  }
};

Frame declined(const std::string& tid) { return frame::Reject{tid, std::string("declined")}; }

// The repeated offer replaces the waiting one, which is declined; once the
// first connection has ended, the repeated offer still waits for the user.
TEST_F(OffersToBeta, TheSameDeviceOfferingAgainStillWaitsForTheUser) {
  run([this](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_beta(rt));
    RawPeer first(7, ConnectionKind::Transfer), again(7, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await offer(first, rt, one_file_offer("t-again", 10)));
    CO_ASSERT_TRUE(co_await offer_event("t-again"));
    CO_ASSERT_TRUE(co_await offer(again, rt, one_file_offer("t-again", 10)));
    EXPECT_EQ(co_await first.next(), std::optional<Frame>(declined("t-again")));
    // The first connection's end is recorded after it has cleared its own
    // question.
    auto ended = co_await next_event(*beta_events_, is_kind<Event::Transfer>([](const Event::Transfer& t) {
                                       return t.transfer.tid == "t-again" &&
                                              t.transfer.state == TransferState::Rejected;
                                     }));
    CO_ASSERT_TRUE(ended);

    const std::vector<PendingOffer> waiting = pending_offer_list(*beta_);
    CO_ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].peer_id, again.id());
    co_await answer("t-again", true);
    auto accepted = co_await again.next();
    CO_ASSERT_TRUE(accepted);
    EXPECT_TRUE(std::holds_alternative<frame::Accept>(*accepted));
    first.close();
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
    CO_ASSERT_TRUE(co_await offer(first, rt, one_file_offer("t-shared", 10)));
    CO_ASSERT_TRUE(co_await offer_event("t-shared"));
    CO_ASSERT_TRUE(co_await offer(other, rt, one_file_offer("t-shared", 10)));
    // Well within the minute the user has to answer.
    EXPECT_EQ(co_await other.next(), std::optional<Frame>(declined("t-shared")));

    const std::vector<PendingOffer> waiting = pending_offer_list(*beta_);
    CO_ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].peer_id, first.id());
    co_await answer("t-shared", true);
    auto accepted = co_await first.next();
    CO_ASSERT_TRUE(accepted);
    EXPECT_TRUE(std::holds_alternative<frame::Accept>(*accepted));
    first.close();
    other.close();
    co_await stop_node(beta_);
  });
}

}  // namespace
}  // namespace wf
