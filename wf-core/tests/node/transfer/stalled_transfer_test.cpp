// A device that stops taking part in a transfer halfway: the node gives the
// attempt up after its idle limit, as interrupted, and its place is free
// for the next one.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "node/raw_peer.h"
#include "node/requests.h"
#include "store/state.h"
#include "transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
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

}  // namespace
}  // namespace wf
