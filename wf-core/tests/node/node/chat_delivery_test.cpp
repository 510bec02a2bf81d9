// Delivery as a peer sees it, driven by a raw peer of the test's own that
// greets the node and then sends and reads frames as it likes: an "ack"
// means the message is stored, a message sent again after the node
// restarted is stored once, and only acknowledgements of sent messages
// become history lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <asio/use_awaitable.hpp>

#include "node/chat.h"
#include "node/dial.h"
#include "node/node_fixture.h"
#include "node/session.h"
#include "secure/channel.h"
#include "secure/crypto.h"
#include "secure/device_id.h"
#include "store/chat_reader.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A device of the test's own on a fixed key, with a chat session to the
// node once greet() has succeeded.
class RawPeer {
 public:
  RawPeer() { key_[0] = 42; }

  std::string id() const { return device_id_from_key(x25519_public_key(key_)); }

  // Connects, completes the handshake and the greeting, and waits until the
  // node has registered the session.
  asio::awaitable<bool> greet(RuntimeHandle rt, std::shared_ptr<Node> node) {
    asio::ip::tcp::socket socket(rt.executor());
    co_await socket.async_connect(loopback(*node), asio::use_awaitable);
    auto ch = co_await handshake(std::move(socket), true, key_);
    if (!ch) co_return false;
    channel_.emplace(std::move(*ch));
    Hello hello;
    hello.proto = kProtocolVersion;
    hello.name = "raw";
    Frame greeting = frame::Hello{hello};
    const bool sent = co_await send(std::move(greeting));
    if (!sent) co_return false;
    auto welcome = co_await next();
    if (!welcome || !std::holds_alternative<frame::Welcome>(*welcome)) co_return false;
    const std::string me = id();
    co_return co_await eventually([&] { return has_session(*node, me); });
  }

  // Closes the connection, as a device does after the node's "bye".
  void close() { channel_.reset(); }

  asio::awaitable<bool> send(Frame frame) {
    co_return (co_await send_frame(channel_->writer, std::move(frame))).ok();
  }

  // Sends `frames` in order, then reads the next "ack": its mid, or empty
  // when a send failed or another frame came.
  asio::awaitable<std::string> send_then_ack(std::vector<Frame> frames) {
    for (Frame& frame : frames) {
      if (!co_await send(std::move(frame))) co_return "";
    }
    co_return co_await next_ack();
  }

  // The next frame; nothing at the end of the stream or on an error.
  asio::awaitable<std::optional<Frame>> next() {
    auto got = co_await read_frame_timeout(channel_->reader, Clock::now() + 10s);
    if (!got || !std::holds_alternative<Frame>(*got)) co_return std::nullopt;
    co_return std::get<Frame>(std::move(*got));
  }

  // The mid of the next "ack"; empty when another frame or nothing came.
  asio::awaitable<std::string> next_ack() {
    auto frame = co_await next();
    const auto* ack = frame ? std::get_if<frame::Ack>(&*frame) : nullptr;
    co_return ack ? ack->mid : "";
  }

 private:
  Key32 key_{};
  std::optional<SecureChannel> channel_;
};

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
    const std::vector<Frame> both = {frame::Everyone{"e1", "to all", 1}, frame::Msg{"m1", "one", 1}};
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
    const std::vector<std::string> acks = {std::string(65, 'x'), "never-sent", sent->mid, sent->mid};
    for (const std::string& mid : acks) {
      {
        Frame frame = frame::Ack{mid};
        const bool sent = co_await peer_.send(std::move(frame));
        CO_ASSERT_TRUE(sent);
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
      const bool sent = co_await peer_.send(std::move(frame));
      CO_ASSERT_TRUE(sent);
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
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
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
// make the node hold them for good: once kMaxQueuedFrames of them wait to
// be sent (the connection's buffers full), the node drops the session and
// closes the connection, so the peer's next sends fail instead of waiting.
TEST_F(ChatDelivery, APeerThatNeverReadsItsAcksIsDropped) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    {
      const bool greeted = co_await peer_.greet(rt, node_);
      CO_ASSERT_TRUE(greeted);
    }
    // Far more acknowledgements than the socket buffers of a connection
    // that is never read can take, with the queue on top.
    constexpr std::size_t kMostSent = 200'000;
    std::size_t sent = 0;
    bool stuck = false;
    while (sent < kMostSent) {
      Frame msg = frame::Msg{"m" + std::to_string(sent), "x", 1};
      auto result = co_await race(peer_.send(std::move(msg)), 10s);
      stuck = !result.finished();
      if (stuck || !result.value()) break;
      ++sent;
    }
    EXPECT_FALSE(stuck) << "the node stopped reading but kept the connection";
    const std::string me = peer_.id();
    EXPECT_TRUE(co_await eventually([&] { return !has_session(*node_, me); }));
    EXPECT_GT(sent, kMaxQueuedFrames);
    EXPECT_LT(sent, kMostSent);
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

}  // namespace
}  // namespace wf
