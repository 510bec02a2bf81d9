// Delivery as a peer sees it, driven by a raw peer of the test's own that
// greets the node and then sends and reads frames as it likes: an "ack"
// means the message is stored, a message sent again after the node
// restarted is stored once, only acknowledgements of sent messages become
// history lines, and a "bye" either way ends the connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <asio/use_awaitable.hpp>

#include "async/race.h"
#include "node/chat.h"
#include "node/device_settings.h"
#include "node/dial.h"
#include "node/loopback_socket.h"
#include "node/node_fixture.h"
#include "node/raw_peer.h"
#include "node/session.h"
#include "secure/channel.h"
#include "secure/crypto.h"
#include "secure/device_id.h"
#include "store/chat_reader.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Accepts one connection, completes the handshake, reads the greeting and
// refuses it with an error frame carrying `text`.
asio::awaitable<void> refuse_once(asio::ip::tcp::acceptor& acceptor, std::string text) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  Key32 key{};
  key[0] = 43;
  auto ch = co_await handshake(std::move(socket), false, key);
  if (!ch) co_return;
  (void)co_await read_frame(ch->reader);
  Frame refusal = frame::Error{"busy", std::move(text)};
  (void)co_await send_frame(ch->writer, std::move(refusal));
}

class ChatDelivery : public OneNode {
 protected:
  // The peer's socket belongs to the runtime's reactor: it goes first.
  void TearDown() override {
    peer_.close();
    OneNode::TearDown();
  }

  RawPeer peer_;

  // The message entries of a conversation, by mid.
  std::vector<std::string> stored_mids(const std::string& conv) {
    std::vector<std::string> mids;
    for (const ChatEntry& e : load_conversation(node_->chats, conv, 1000)) mids.push_back(e.mid);
    return mids;
  }
  std::string history_text(const std::string& conv) {
    return testing::read_bytes(node_->chats.conversation_file(conv));
  }
};

TEST_F(ChatDelivery, AckLeavesOnlyOnceTheMessageIsStored) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    const std::string id = peer_.id();
    // The history file cannot be written: a folder stands in its place.
    const std::string file = node_->chats.conversation_file(id);
    CO_ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    {
      Frame frame = frame::Msg{"m1", "lost?", 1};
      const bool sent = co_await peer_.send(std::move(frame));
      CO_ASSERT_TRUE(sent);
    }
    auto logged = co_await next_event(*events_, is_kind<Event::Log>());
    CO_ASSERT_TRUE(logged.has_value());
    CO_ASSERT_EQ(::rmdir(file.c_str()), 0);

    // Frames are handled in order: the first "ack" to come is m2's, as m1
    // was never acknowledged.
    std::vector<Frame> second = {frame::Msg{"m2", "stored", 2}};
    const std::string ack1 = co_await peer_.send_then_ack(std::move(second));
    EXPECT_EQ(ack1, "m2");
    // The sender tries m1 again: now stored and acknowledged, once.
    std::vector<Frame> again = {frame::Msg{"m1", "lost?", 1}};
    const std::string ack2 = co_await peer_.send_then_ack(std::move(again));
    EXPECT_EQ(ack2, "m1");
    EXPECT_EQ(stored_mids(id), (std::vector<std::string>{"m2", "m1"}));
    peer_.close();
    co_await stop();
  });
}

TEST_F(ChatDelivery, MessagesSentAgainAfterARestartAreStoredOnce) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    const std::string id = peer_.id();
    const std::vector<Frame> both = {frame::Everyone{"e1", "to all", 1},
                                     frame::Msg{"m1", "one", 1}};
    {
      const std::string ack = co_await peer_.send_then_ack(both);
      CO_ASSERT_EQ(ack, "m1");
    }
    peer_.close();
    co_await stop();

    // The peer saw the "ack" too late, say: after the restart it sends
    // both again, on a new connection, and then a new message.
    co_await start(rt);
    RawPeer again;
    {
      const bool greeted = co_await again.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    const std::string ack3 = co_await again.send_then_ack(both);
    EXPECT_EQ(ack3, "m1");
    std::vector<Frame> next = {frame::Msg{"m2", "two", 2}};
    const std::string ack4 = co_await again.send_then_ack(std::move(next));
    EXPECT_EQ(ack4, "m2");
    EXPECT_EQ(stored_mids(id), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(stored_mids("everyone"), std::vector<std::string>{"e1"});
    again.close();
    co_await stop();
  });
}

// Strangers who connect and say nothing keep no device out. While one
// address holds every greeting it is allowed, a device at another greets
// and chats; while the node holds every greeting it allows, a new device
// still gets in, and the oldest greeting of the busiest address gives way.
TEST_F(ChatDelivery, SilentConnectionsKeepNoDeviceOut) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    NodeOptions options = test_options(dir_.path());
    options.max_greetings = 4;
    options.max_greetings_per_address = 2;
    co_await start(rt, std::move(options));
    CO_ASSERT_TRUE(node_ != nullptr);
    const std::uint16_t port = node_->tcp_port;
    std::vector<platform::UniqueFd> silent;  // from 127.0.0.2, then 127.0.0.3
    for (int i = 0; i < 3; ++i) silent.emplace_back(connect_loopback(port, "127.0.0.2"));
    for (const platform::UniqueFd& fd : silent) CO_ASSERT_TRUE(fd.is_open());
    {
      const bool oldest_gone = co_await wait_until([&] {
        return closed_by_peer(silent[0]) &&
               node_->greetings.held_by(asio::ip::make_address("127.0.0.2")) == 2;
      });
      CO_ASSERT_TRUE(oldest_gone);
    }
    // Generous waits: "at once" holds on an idle machine; the benchmark
    // bench/peer_memory gives the times.
    peer_.connect_from(asio::ip::make_address("127.0.0.5"));
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    std::vector<Frame> first = {frame::Msg{"m1", "through", 1}};
    EXPECT_EQ(co_await peer_.send_then_ack(std::move(first)), "m1");

    for (int i = 0; i < 2; ++i) silent.emplace_back(connect_loopback(port, "127.0.0.3"));
    for (const platform::UniqueFd& fd : silent) CO_ASSERT_TRUE(fd.is_open());
    {
      const bool full = co_await wait_until([&] { return node_->greetings.size() == 4; });
      CO_ASSERT_TRUE(full);
    }
    RawPeer newcomer(1);
    newcomer.connect_from(asio::ip::make_address("127.0.0.6"));
    {
      const bool greeted = co_await newcomer.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    std::vector<Frame> second = {frame::Msg{"m2", "also through", 2}};
    EXPECT_EQ(co_await newcomer.send_then_ack(std::move(second)), "m2");
    // 127.0.0.2 and 127.0.0.3 held two each; the older of the oldest went.
    EXPECT_TRUE(co_await wait_until([&] { return closed_by_peer(silent[1]); }));
    for (std::size_t i = 2; i < silent.size(); ++i) EXPECT_FALSE(closed_by_peer(silent[i])) << i;

    newcomer.close();
    peer_.close();
    silent.clear();
    co_await stop();
  });
}

TEST_F(ChatDelivery, OnlyAnAckOfAMessageSentHereIsRecorded) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    const std::string id = peer_.id();
    auto sent = co_await send_chat_message(node_, id, "hi");
    CO_ASSERT_TRUE(sent.ok());
    auto msg = co_await peer_.next();
    CO_ASSERT_TRUE(msg && std::holds_alternative<frame::Msg>(*msg));

    // An id longer than any message id, one never sent, the right one, and
    // the right one again.
    const std::vector<std::string> acks = {std::string(65, 'x'), "never-sent", sent->mid,
                                           sent->mid};
    for (const std::string& mid : acks) {
      {
        Frame frame = frame::Ack{mid};
        const bool written = co_await peer_.send(std::move(frame));
        CO_ASSERT_TRUE(written);
      }
    }
    auto delivered = co_await next_event(*events_, is_kind<Event::Delivered>());
    CO_ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(std::get<Event::Delivered>(delivered->kind).mid, sent->mid);

    // A second message and its ack: everything before it has been handled.
    auto second = co_await send_chat_message(node_, id, "two");
    CO_ASSERT_TRUE(second.ok());
    {
      const bool got = (co_await peer_.next()).has_value();
      CO_ASSERT_TRUE(got);
    }
    {
      Frame frame = frame::Ack{second->mid};
      const bool written = co_await peer_.send(std::move(frame));
      CO_ASSERT_TRUE(written);
    }
    delivered = co_await next_event(*events_, is_kind<Event::Delivered>());
    CO_ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(std::get<Event::Delivered>(delivered->kind).mid, second->mid);

    const std::string text = history_text(id);
    std::size_t ack_lines = 0;
    for (std::size_t at = text.find("{\"ack\""); at != std::string::npos;
         at = text.find("{\"ack\"", at + 1)) {
      ++ack_lines;
    }
    EXPECT_EQ(ack_lines, 2u) << text;
    EXPECT_EQ(text.find("never-sent"), std::string::npos);
    EXPECT_EQ(text.find(std::string(65, 'x')), std::string::npos);
    peer_.close();
    co_await stop();
  });
}

// A peer that acknowledges at once may answer before the sending call is
// over; the message's own entry still comes first, on the event stream and
// in the history file, so a front end always holds the entry its delivery
// mark belongs to.
TEST_F(ChatDelivery, TheSentEntryComesBeforeItsDeliveryMark) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    const std::string id = peer_.id();
    constexpr int kMessages = 100;
    auto acking = rt.spawn(peer_.ack_messages(kMessages));
    for (int i = 0; i < kMessages; ++i) {
      auto sent = co_await send_chat_message(node_, id, "quick " + std::to_string(i));
      CO_ASSERT_TRUE(sent.ok());
    }
    std::set<std::string> entered;
    for (int delivered = 0; delivered < kMessages;) {
      auto event = co_await next_event(*events_, [](const Event& e) {
        return std::holds_alternative<Event::Entry>(e.kind) ||
               std::holds_alternative<Event::Delivered>(e.kind);
      });
      CO_ASSERT_TRUE(event.has_value());
      if (const auto* entry = std::get_if<Event::Entry>(&event->kind)) {
        entered.insert(entry->entry.mid);
      } else {
        const std::string& mid = std::get<Event::Delivered>(event->kind).mid;
        EXPECT_TRUE(entered.contains(mid)) << "delivery mark of " << mid << " before its entry";
        ++delivered;
      }
    }
    const std::vector<ChatEntry> history = load_conversation(node_->chats, id, 1000);
    EXPECT_EQ(history.size(), static_cast<std::size_t>(kMessages));
    for (const ChatEntry& e : history) EXPECT_TRUE(e.delivered) << e.mid;
    const std::optional<bool> acked = co_await acking.join();
    EXPECT_EQ(acked, true);
    peer_.close();
    co_await stop();
  });
}

// What a peer announces, in its greeting and later in "info", is saved
// bounded: names to 48 characters, the other texts to 256 bytes.
TEST_F(ChatDelivery, AnnouncedTextsAreSavedBounded) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    const std::string long_text(300, 't');
    Hello hello;
    hello.name = std::string(60, 'n');
    hello.tech = hello.os = hello.ver = long_text;
    remember_peer(*node_, "loud", hello, asio::ip::address_v4::loopback());
    auto saved = [&](const std::string& id) {
      return node_->state.with([&](const Settings& s) { return s.state.peers_seen.at(id); });
    };
    const SeenPeer greeted = saved("loud");
    EXPECT_EQ(greeted.name, std::string(48, 'n'));
    EXPECT_EQ(greeted.tech, std::string(kMaxAnnouncedBytes, 't'));
    EXPECT_EQ(greeted.os, std::string(kMaxAnnouncedBytes, 't'));
    EXPECT_EQ(greeted.ver, std::string(kMaxAnnouncedBytes, 't'));

    {
      const bool answered = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(answered);
    }
    {
      Frame frame = frame::Info{std::string(60, 'i'), long_text};
      const bool sent = co_await peer_.send(std::move(frame));
      CO_ASSERT_TRUE(sent);
    }
    {
      Frame frame = frame::Msg{"sync", "after the info", 1};
      const bool sent = co_await peer_.send(std::move(frame));
      CO_ASSERT_TRUE(sent);
    }
    {
      const std::string ack = co_await peer_.next_ack();
      CO_ASSERT_EQ(ack, "sync");
    }
    const SeenPeer informed = saved(peer_.id());
    EXPECT_EQ(informed.name, std::string(48, 'i'));
    EXPECT_EQ(informed.tech, std::string(kMaxAnnouncedBytes, 't'));
    peer_.close();
    co_await stop();
  });
}

// A peer that sends messages but never reads their acknowledgements cannot
// make the node hold them for good: once the bound of them (8 here) wait to
// be sent (the connection's buffers full), the node drops the session and
// closes the connection, so the peer's next sends fail instead of waiting.
// The peer's small receive buffer fills the node's side after a few
// thousand acks.
// The node's own ends of the connections it accepted.
int accepted_connections(const Node& node) {
  return static_cast<int>(accepted_ends(node.tcp_port).size());
}

// Whether the node's end of a connection it accepted can take no more
// bytes at the moment: what it writes there waits for the peer to read.
bool cannot_write(const Node& node) {
  for (const AcceptedEnd& end : accepted_ends(node.tcp_port)) {
    pollfd room{end.fd, POLLOUT, 0};
    if (::poll(&room, 1, 0) == 0) return true;
  }
  return false;
}

// A peer that sends messages and never reads their acknowledgements: once
// the node's writer waits for the peer to read, the acks pile up in the
// queue to its bound, and the node drops the peer and lets the connection
// go. A writer left waiting on a connection that nobody reads would keep
// it, with its queue and its task, for as long as the peer keeps it open.
TEST_F(ChatDelivery, APeerThatNeverReadsItsAcksIsDropped) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    constexpr std::size_t kBound = 8;
    NodeOptions options = test_options(dir_.path());
    options.max_queued_frames = kBound;
    co_await start(rt, std::move(options));
    CO_ASSERT_TRUE(node_ != nullptr);
    // The acks fill the peer's receive buffer and the node's send buffer,
    // both small, then wait.
    peer_.limit_receive_buffer(4096);
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    for (const AcceptedEnd& end : accepted_ends(node_->tcp_port)) {
      const int bytes = 4096;
      CO_ASSERT_EQ(::setsockopt(end.fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
    }
    const std::string me = peer_.id();
    const std::string history = node_->chats.conversation_file(me);
    auto stored_bytes = [&] {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(history, ec);
      return ec ? 0 : size;
    };
    auto queued = [&]() -> std::size_t {
      const std::optional<QueueSender<Frame>> queue = node_->devices.session_queue(me);
      return queue ? queue->waiting() : 0;
    };
    // Each message goes once the node has stored the one before and its
    // writer has taken the ack, or can write no more: the acks then pile up
    // only behind a writer that waits for the peer, whatever the machine's
    // pace.
    std::size_t sent = 0;
    bool refused = false;  // a send failed: the node let the connection go
    bool overfull = false;
    while (has_session(*node_, me)) {
      const std::uintmax_t before = stored_bytes();
      Frame msg = frame::Msg{"m" + std::to_string(sent), "x", 1};
      if (!co_await peer_.send(std::move(msg))) {
        refused = true;
        break;
      }
      ++sent;
      const bool handled = co_await wait_until(
          [&] {
            return !has_session(*node_, me) ||
                   (stored_bytes() > before && (queued() == 0 || cannot_write(*node_)));
          },
          testing::kPatience, 1ms);
      if (!handled) {
        ADD_FAILURE() << "message " << sent << " was neither stored nor refused";
        break;
      }
      if (queued() > kBound) {
        overfull = true;
        break;
      }
    }
    EXPECT_FALSE(overfull) << "the acks of a peer that never reads piled up past the bound";
    const bool dropped = !has_session(*node_, me);
    EXPECT_TRUE(dropped) << "the node kept a peer that never reads";
    EXPECT_GT(sent, kBound);
    if (dropped && !refused) {
      EXPECT_TRUE(co_await peer_.let_go_within(testing::kPatience))
          << "the node dropped the peer but kept the connection";
    }
    peer_.close();
    co_await stop();
  });
}

// A device that refuses a dial with an error frame of any length: the text
// that reaches the user is bounded like every other announced text.
TEST_F(ChatDelivery, RefusalTextIsBounded) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    asio::ip::tcp::acceptor refuser(rt.executor(),
                                    asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A refusal that fits a greeting is cut to 256 bytes...
    auto refusing = rt.spawn(refuse_once(refuser, std::string(10000, 'e')));
    Status dialled = co_await connect_peer(refuser.local_endpoint(), node_, std::nullopt);
    co_await refusing.join();
    CO_ASSERT_FALSE(dialled.ok());
    EXPECT_EQ(dialled.error().full_text(), std::string(kMaxAnnouncedBytes, 'e'));
    // ...and a frame larger than any greeting is not even taken.
    auto refusing_more = rt.spawn(refuse_once(refuser, std::string(kMaxGreetingFrame, 'e')));
    dialled = co_await connect_peer(refuser.local_endpoint(), node_, std::nullopt);
    co_await refusing_more.join();
    CO_ASSERT_FALSE(dialled.ok());
    EXPECT_EQ(dialled.error().full_text(), "frame too large");
    co_await stop();
  });
}

// A greeting larger than any real one is refused before it is read whole: the
// connection ends without a welcome, and a greeting of the usual size is
// welcomed after it.
TEST_F(ChatDelivery, AGreetingLargerThanAnyHelloIsRefused) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    {
      const bool greeted =
          co_await peer_.greet(rt, loopback(*node_), std::string(kMaxGreetingFrame, 'n'));
      EXPECT_FALSE(greeted);
    }
    const bool greeted = co_await peer_.greet(rt, node_);
    EXPECT_TRUE(greeted);
    co_await stop();
  });
}

// A device that says "bye" has its session ended, and the node closes the
// connection although the device keeps its own end open.
TEST_F(ChatDelivery, ADevicesByeEndsTheSessionAndTheConnection) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    EXPECT_GT(accepted_connections(*node_), 0);
    {
      const bool sent = co_await peer_.send(Frame(frame::Bye{}));
      CO_ASSERT_TRUE(sent);
    }
    const std::string id = peer_.id();
    EXPECT_TRUE(co_await wait_until([&] { return !has_session(*node_, id); }, 5s));
    EXPECT_FALSE((co_await peer_.next()).has_value());  // the end of the stream
    EXPECT_TRUE(co_await wait_until([&] { return accepted_connections(*node_) == 0; }, 5s));
    peer_.close();
    co_await stop();
  });
}

// After its own "bye" (here: the device was blocked) the node closes the
// connection itself, without waiting for the device to close its end.
TEST_F(ChatDelivery, TheNodesByeIsFollowedByTheEndOfTheConnection) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    EXPECT_GT(accepted_connections(*node_), 0);
    PeerPatch block;
    block.blocked = true;
    CO_ASSERT_TRUE(update_device_settings(node_, peer_.id(), block).ok());
    auto bye = co_await peer_.next();
    CO_ASSERT_TRUE(bye.has_value());
    EXPECT_TRUE(std::holds_alternative<frame::Bye>(*bye));
    EXPECT_FALSE((co_await peer_.next()).has_value());  // the end of the stream
    EXPECT_TRUE(co_await wait_until([&] { return accepted_connections(*node_) == 0; }, 5s));
    peer_.close();
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
