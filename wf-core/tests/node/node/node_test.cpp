/*
 * Whole nodes run inside the test process and talk over loopback TCP, to check greeting, chat,
 * replaced sessions, the listener's refusals, and start and stop on a data folder; two table tests
 * of plain functions close the file. Each node test hands a coroutine to run, which blocks until
 * it ends while the nodes work on the runtime's threads. What a node does on its own is therefore
 * awaited as an event or polled with wait_until, and a subscription has to exist before the action
 * whose event it should catch.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <asio/use_awaitable.hpp>

#include "node/chat.h"
#include "node/devices.h"
#include "node/dial.h"
#include "node/listener.h"
#include "node/loopback_socket.h"
#include "node/node_fixture.h"
#include "node/session.h"
#include "platform/platform.h"
#include "scoped_env.h"
#include "secure/channel.h"
#include "store/chat_reader.h"

namespace wf {
namespace {

using testing::TempDir;
using namespace testing_support;
using namespace std::chrono_literals;

// Two nodes, "alpha" and "beta", that dial each other by hand.
class TwoNodes : public NodePair {
 protected:
  // Alpha dials beta; both end with a session.
  asio::awaitable<bool> connect(std::shared_ptr<Node> from, std::shared_ptr<Node> to) {
    // The dialler's own session is checked just once, after the wait for the other side. That side
    // registers when its half of the greeting is done, which may be later than the return of
    // connect_peer, so it is polled.
    Status st = co_await connect_peer(loopback(*to), from, to->identity.device_id);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().full_text());
    const std::string from_id = from->identity.device_id;
    co_return co_await wait_until([&] { return has_session(*to, from_id); }) &&
        has_session(*from, to->identity.device_id);
  }
};

TEST_F(TwoNodes, DialGreetsBothWaysAndRemembersEachOther) {
  // The lambda's captures live in the lambda object, not in the coroutine frame. That works
  // because run keeps the function in its parameter and blocks until the coroutine has ended.
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    // Subscribed before the dial, since the list that shows alpha online may be published before
    // connect returns.
    auto b_events = beta_->subscribe();
    EXPECT_TRUE(co_await connect(alpha_, beta_));

    const std::string a_id = alpha_->identity.device_id;
    // Peers events that show an empty list, or alpha still offline, are passed over until one
    // matches.
    auto peers =
        co_await next_event(b_events, is_kind<Event::Peers>([&](const Event::Peers& p) {
                              return !p.peers.empty() && p.peers[0].id == a_id && p.peers[0].online;
                            }));
    CO_ASSERT_TRUE(peers.has_value());
    const PeerInfo& seen_by_b = std::get<Event::Peers>(peers->kind).peers[0];
    EXPECT_EQ(seen_by_b.name, "alpha");
    EXPECT_EQ(seen_by_b.tech, "alpha");
    EXPECT_EQ(seen_by_b.host, "127.0.0.1");
    // This is the port alpha listens on, as told in its greeting, not the ephemeral source port of
    // the connection; beta needs it to dial back.
    EXPECT_EQ(seen_by_b.port, alpha_->tcp_port);
    EXPECT_EQ(seen_by_b.os, std::string(platform::platform_name()));

    auto list_a = build_peer_list(*alpha_);
    CO_ASSERT_EQ(list_a.size(), 1u);
    EXPECT_EQ(list_a[0].name, "beta");
    EXPECT_TRUE(list_a[0].online);
    co_await stop_both();
  });
}

TEST_F(TwoNodes, MessageIsRecordedOnBothSidesAndMarkedDelivered) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    EXPECT_TRUE(co_await connect(alpha_, beta_));
    auto a_events = alpha_->subscribe();
    auto b_events = beta_->subscribe();
    const std::string a_id = alpha_->identity.device_id, b_id = beta_->identity.device_id;

    auto sent = co_await send_chat_message(alpha_, b_id, "  hello there ");
    CO_ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->text, "  hello there ");
    // The call returns the entry as recorded at sending. The acknowledgement comes later and is
    // seen below as a Delivered event.
    EXPECT_FALSE(sent->delivered);
    EXPECT_EQ(sent->sender_name, "alpha");

    auto received = co_await next_event(b_events, is_kind<Event::Entry>());
    CO_ASSERT_TRUE(received.has_value());
    const ChatEntry& in = std::get<Event::Entry>(received->kind).entry;
    EXPECT_EQ(in.dir, Direction::In);
    // A conversation is keyed by the other device's id, so the same message is under alpha's id at
    // beta and under beta's id at alpha. The mid is what ties the two entries together.
    EXPECT_EQ(in.conv, a_id);
    EXPECT_EQ(in.sender_id, a_id);
    EXPECT_EQ(in.sender_name, "alpha");
    EXPECT_EQ(in.mid, sent->mid);
    EXPECT_EQ(in.text, "  hello there ");

    auto delivered = co_await next_event(a_events, is_kind<Event::Delivered>());
    CO_ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(std::get<Event::Delivered>(delivered->kind).conv, b_id);
    EXPECT_EQ(std::get<Event::Delivered>(delivered->kind).mid, sent->mid);

    auto history_a = load_conversation(alpha_->chats, b_id, 10);
    // Still one entry after the acknowledgement: delivery marks the recorded message and adds no
    // second one to what is loaded.
    CO_ASSERT_EQ(history_a.size(), 1u);
    EXPECT_TRUE(history_a[0].delivered);
    EXPECT_EQ(history_a[0].dir, Direction::Out);
    auto history_b = load_conversation(beta_->chats, a_id, 10);
    CO_ASSERT_EQ(history_b.size(), 1u);
    EXPECT_EQ(history_b[0].mid, sent->mid);
    co_await stop_both();
  });
}

TEST_F(TwoNodes, RepeatedMessageIdIsAcknowledgedButStoredOnce) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    EXPECT_TRUE(co_await connect(alpha_, beta_));
    auto a_events = alpha_->subscribe();
    const std::string a_id = alpha_->identity.device_id, b_id = beta_->identity.device_id;

    // Frames put straight on the session's queue bypass send_chat_message, which lets the test
    // choose the ids, repeat one and exceed the limits.
    auto queue = alpha_->devices.session_queue(b_id).value();
    // Sent as send_chat_message would, their entries recorded, so that
    // their acks are recorded.
    for (const char* mid :
         {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef", "fits"}) {
      // The repeated id is noted twice, once for each frame that will carry it, so that both of
      // its acks can be reported.
      note_sent_message_id(*alpha_, b_id, mid);
      end_sent_message_wait(*alpha_, b_id, mid);
    }
    const Frame msg = frame::Msg{"0123456789abcdef0123456789abcdef", "twice", 1};
    queue.send(msg);
    queue.send(msg);
    // Limits: a 65537-byte text and a 65-byte id are dropped unanswered.
    queue.send(Frame(frame::Msg{"big", std::string(65537, 'x'), 1}));
    queue.send(Frame(frame::Msg{std::string(65, 'm'), "long id", 1}));
    // Exactly at the text limit of 65536 bytes, so this one is accepted. It is queued last, behind
    // the two that are dropped, and its ack shows that they did not end the connection.
    queue.send(Frame(frame::Msg{"fits", std::string(65536, 'x'), 1}));

    int acks = 0;
    for (int i = 0; i < 3; ++i) {
      if (co_await next_event(a_events, is_kind<Event::Delivered>())) ++acks;
    }
    // Two acks for the repeated id and one for "fits". The repeat has to be acknowledged too,
    // because a sender that missed the first ack would otherwise never learn of the delivery.
    EXPECT_EQ(acks, 3);
    // A further 300 ms without an event shows that neither frame over the limits was answered.
    EXPECT_FALSE(co_await next_event(a_events, is_kind<Event::Delivered>(), 300ms));
    auto history_b = load_conversation(beta_->chats, a_id, 10);
    // Five frames leave two entries: the repeat and both oversized ones add nothing.
    CO_ASSERT_EQ(history_b.size(), 2u);
    EXPECT_EQ(history_b[0].text, "twice");
    EXPECT_EQ(history_b[1].mid, "fits");
    co_await stop_both();
  });
}

TEST_F(TwoNodes, DiallingEachOtherAtOnceEndsWithOneSessionOnBothSides) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    const std::string a_id = alpha_->identity.device_id, b_id = beta_->identity.device_id;
    // Both dials are spawned before either is awaited, so that they can overlap and each node may
    // be dialling while it is being dialled.
    auto one = rt.spawn(connect_peer(loopback(*beta_), alpha_, b_id));
    auto two = rt.spawn(connect_peer(loopback(*alpha_), beta_, a_id));
    // The outcomes are not checked: either dial may lose to the other. What counts is the state
    // both nodes settle on.
    co_await one.join();
    co_await two.join();
    EXPECT_TRUE(co_await wait_until(
        [&] { return has_session(*alpha_, b_id) && has_session(*beta_, a_id); }));
    // Both keep the connection dialled by the device whose id sorts first.
    const std::string first = std::min(a_id, b_id);
    // Having a session is not enough, since for a moment each side may hold a different
    // connection. The test polls until both name the same initiator; reading value() relies on the
    // wait above having seen a session on each side.
    EXPECT_TRUE(co_await wait_until([&] {
      return alpha_->devices.session(b_id).value().initiator == first &&
             beta_->devices.session(a_id).value().initiator == first;
    }));
    // The surviving connection carries messages.
    auto sent = co_await send_chat_message(beta_, a_id, "after the race");
    EXPECT_TRUE(sent.ok());
    auto a_events = alpha_->subscribe();
    EXPECT_TRUE(
        co_await wait_until([&] { return load_conversation(alpha_->chats, b_id, 5).size() == 1; }));
    co_await stop_both();
  });
}

TEST_F(TwoNodes, BlockedDeviceGetsNoWelcome) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    const std::string a_id = alpha_->identity.device_id;
    // Set on beta before the dial, under alpha's id, so the block is in force when alpha's
    // greeting arrives.
    beta_->state.with([&](Settings& s) { seen_peer_entry(s.state, a_id).blocked = true; });
    Status st = co_await connect_peer(loopback(*beta_), alpha_, beta_->identity.device_id);
    CO_ASSERT_FALSE(st.ok());
    // The blocked device is not told that it is blocked; it gets the same text as for a device
    // that stays silent.
    EXPECT_EQ(st.error().message(), "no answer from the other device");
    EXPECT_FALSE(has_session(*beta_, a_id));
    co_await stop_both();
  });
}

TEST_F(TwoNodes, ByeOnShutdownEndsThePeersSession) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    EXPECT_TRUE(co_await connect(alpha_, beta_));
    const std::string a_id = alpha_->identity.device_id;
    co_await stop_node(alpha_);
    // Beta learns of the end through the connection, some time after stop_node has returned for
    // alpha, hence the wait.
    EXPECT_TRUE(co_await wait_until([&] { return !has_session(*beta_, a_id); }));
    auto list = build_peer_list(*beta_);
    // Losing the session does not remove the device: alpha stays in beta's list, marked offline.
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].online);
    // Alpha is stopped already, so stop_both, which would stop it again, is not used here.
    co_await stop_node(beta_);
  });
}

TEST_F(TwoNodes, DialErrorsNameWhatWentWrong) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    // The expected device is another one.
    auto wrong =
        co_await dial_peer(loopback(*beta_), alpha_, std::string(26, 'a'), ConnectionKind::Chat);
    // Beta does answer at that address, but its id is not the 26 letters asked for, so the dial
    // fails instead of returning a channel to the wrong device.
    CO_ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "a different device answered at that address");
    // This node's own address.
    auto self = co_await dial_peer(loopback(*alpha_), alpha_, std::nullopt, ConnectionKind::Chat);
    // No id was expected in this dial, so the comparison with an expected device cannot be what
    // refuses it; the node recognises itself.
    CO_ASSERT_FALSE(self.ok());
    EXPECT_EQ(self.error().message(), "that address is this device");
    // Nothing listens there.
    const std::uint16_t closed = free_port();
    auto refused =
        co_await dial_peer(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), closed),
                           alpha_, std::nullopt, ConnectionKind::Chat);
    CO_ASSERT_FALSE(refused.ok());
    // Only the start of the system's part is compared, because the number and wording after it
    // depend on the platform.
    EXPECT_NE(refused.error().message().find("(os error"), std::string::npos);
    // A second dial of a device being dialled.
    const std::string b_id = beta_->identity.device_id;
    // Claiming the key by hand stands for a dial in progress. connect_peer then finds it taken and
    // fails, although beta is listening and could be reached.
    alpha_->devices.claim_dial(b_id);
    Status busy = co_await connect_peer(loopback(*beta_), alpha_, b_id);
    EXPECT_EQ(busy.error().message(), "already connecting");
    co_await stop_both();
  });
}

TEST_F(OneNode, AbortedDialGivesUpItsKey) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    // A listener that never answers: the dial waits in its handshake.
    asio::ip::tcp::acceptor silent(rt.executor(),
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The kernel completes the TCP connection from the listen backlog even though accept is never
    // called, so the dial gets past connecting and then hears nothing.
    const std::string id = test_device_id(9);
    auto key_held = [&] { return node_->devices.dialling(id); };
    auto dialling = rt.spawn(connect_peer(silent.local_endpoint(), node_, id));
    // The abort must hit a dial that already holds the key. Aborting earlier would leave the key
    // free for the trivial reason that it was never claimed.
    CO_ASSERT_TRUE(co_await wait_until(key_held));
    // The caller gives up (a request dropped by its front end): the device
    // can be dialled again.
    dialling.abort();
    // An aborted task has no result, which join reports as an empty value.
    EXPECT_FALSE((co_await dialling.join()).has_value());
    // Checked without polling: by the time join returns, the cancelled dial must have given up its
    // key.
    EXPECT_FALSE(key_held());
    co_await stop();
  });
}

// Connections that say nothing hold a greeting place each until their
// handshake times out, at most kMaxGreetingsPerAddress from one address:
// each one more makes that address's oldest close at once while the others
// stay, and the places come back when the connections go.
TEST_F(OneNode, ConnectionsBeyondAnAddresssShareMakeItsOldestGiveWay) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const auto from = asio::ip::make_address("127.0.0.2");
    std::vector<platform::UniqueFd> held;
    // Two more than one address may hold, so exactly the connections numbered 0 and 1 have to give
    // way.
    for (std::size_t i = 0; i < kMaxGreetingsPerAddress + 2; ++i) {
      held.emplace_back(connect_loopback(node_->tcp_port, "127.0.0.2"));
      // connect_loopback returns -1 on failure, which would otherwise sit in the vector as a
      // closed descriptor and spoil the checks below.
      CO_ASSERT_TRUE(held.back().is_open());
    }
    // Well before the 10 s a handshake may take.
    EXPECT_TRUE(co_await wait_until(
        [&] { return closed_by_peer(held[0]) && closed_by_peer(held[1]); }, 5s));
    // closed_by_peer looks without waiting, so this is a snapshot taken once both older
    // connections are known to be closed.
    for (std::size_t i = 2; i < held.size(); ++i) EXPECT_FALSE(closed_by_peer(held[i])) << i;
    EXPECT_EQ(node_->greetings.held_by(from), kMaxGreetingsPerAddress);

    // Closes the client ends. The node's handshakes then fail on end of stream and return their
    // places, which happens on its own threads and so is polled.
    held.clear();
    CO_ASSERT_TRUE(co_await wait_until([&] { return node_->greetings.size() == 0; }));
    co_await stop();
  });
}

// A raw client that completes the handshake and says hello as it likes.
asio::awaitable<Result<SecureChannel>> raw_connect(RuntimeHandle rt, const Node& target) {
  asio::ip::tcp::socket socket(rt.executor());
  // A failed connect throws out of the coroutine here; only a failed handshake comes back as an
  // error in the Result.
  co_await socket.async_connect(loopback(target), asio::use_awaitable);
  Key32 key{};
  key[0] = 7;  // any fixed key: a device of its own
  // The key is the same on each call, so all raw connections of a test appear to the node as one
  // device.
  co_return co_await handshake(std::move(socket), true, key);
}

TEST_F(TwoNodes, ListenerAnswersWrongVersionAndMatchesTheKind) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    // One version below and one above the supported 2: the version must match exactly, and a newer
    // peer is refused like an older one.
    for (std::uint32_t proto : {1u, 3u}) {
      auto ch = co_await raw_connect(rt, *beta_);
      CO_ASSERT_TRUE(ch.ok());
      Hello hello;
      hello.proto = proto;
      Frame f = frame::Hello{hello};
      EXPECT_TRUE((co_await send_frame(ch->writer, std::move(f))).ok());
      auto answer = co_await read_frame(ch->reader);
      // Two layers to check: the Result says whether reading worked, the optional inside it
      // whether a frame came or the stream ended. That is why the frame below is reached with two
      // dereferences.
      CO_ASSERT_TRUE(answer.ok() && answer->has_value());
      auto* err = std::get_if<frame::Error>(&**answer);
      CO_ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->code, "version");
      EXPECT_EQ(err->message, "protocol version 2 required");
      auto end = co_await read_frame(ch->reader);
      // A clean end of stream, not a read error: the node sends its reason first and then closes.
      EXPECT_TRUE(end.ok() && !end->has_value());  // then the connection closes
    }
    {
      auto ch = co_await raw_connect(rt, *beta_);
      CO_ASSERT_TRUE(ch.ok());
      Hello hello;
      hello.proto = 2;
      hello.kind = ConnectionKind::Transfer;
      Frame f = frame::Hello{hello};
      EXPECT_TRUE((co_await send_frame(ch->writer, std::move(f))).ok());
      auto answer = co_await read_frame(ch->reader);
      CO_ASSERT_TRUE(answer.ok() && answer->has_value());
      auto* welcome = std::get_if<frame::Welcome>(&**answer);
      CO_ASSERT_NE(welcome, nullptr);
      // The welcome repeats the kind asked for, so the client can tell that the node treats this
      // connection as a transfer and not as a chat.
      EXPECT_EQ(welcome->hello.kind, ConnectionKind::Transfer);
      EXPECT_EQ(welcome->hello.name, "beta");
      EXPECT_EQ(welcome->hello.port, beta_->tcp_port);
    }
    {
      // Any first frame but hello closes the connection without a reply.
      auto ch = co_await raw_connect(rt, *beta_);
      CO_ASSERT_TRUE(ch.ok());
      Frame f = frame::Info{"x", "y"};
      EXPECT_TRUE((co_await send_frame(ch->writer, std::move(f))).ok());
      // Reading succeeds and yields no frame, so the close came without an Error frame, unlike the
      // wrong version above.
      auto end = co_await read_frame(ch->reader);
      EXPECT_TRUE(end.ok() && !end->has_value());
    }
    co_await stop_both();
  });
}

TEST_F(TwoNodes, ReplacedConnectionIsClosedAndDeliversNothing) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start_both(rt);
    EXPECT_TRUE(co_await connect(alpha_, beta_));
    const std::string a_id = alpha_->identity.device_id, b_id = beta_->identity.device_id;
    // The device id is the same for the old and the new session; the serial is what tells them
    // apart.
    const auto first_serial = beta_->devices.session(a_id).value().serial;
    // A sender of the old connection's queue, kept so that the test can still write there after
    // alpha has dropped the session. It is optional so that it can be let go at a chosen moment.
    std::optional<QueueSender<Frame>> old_queue = alpha_->devices.session_queue(b_id).value();
    // Beta's ends of the old connection, by alpha's port.
    std::set<std::uint16_t> old_ports;
    // All of beta's accepted ends share its listening port, so alpha's port identifies a
    // connection. The set folds together the descriptors that the reader and the writer hold for
    // the same one.
    for (const AcceptedEnd& end : accepted_ends(beta_->tcp_port)) old_ports.insert(end.peer_port);
    CO_ASSERT_FALSE(old_ports.empty());
    auto old_connection_open = [&] {
      for (const AcceptedEnd& end : accepted_ends(beta_->tcp_port)) {
        if (old_ports.count(end.peer_port) != 0) return true;
      }
      return false;
    };
    // The same side dials again: the new connection replaces the old one.
    alpha_->devices.drop_session(b_id);  // the connection stays open
    EXPECT_TRUE(co_await connect(alpha_, beta_));
    // Beta must have switched to the new session before the stale message is sent. Sent earlier,
    // it would come over the current connection and rightly be recorded.
    EXPECT_TRUE(co_await wait_until(
        [&] { return beta_->devices.session(a_id).value().serial != first_serial; }));
    // What still comes over the old connection is not recorded.
    old_queue->send(Frame(frame::Msg{"stale", "on the old connection", 1}));
    old_queue.reset();  // lets the old connection's writer end
    auto sent = co_await send_chat_message(alpha_, b_id, "on the new one");
    EXPECT_TRUE(sent.ok());
    EXPECT_TRUE(co_await wait_until([&] {
      for (const ChatEntry& e : load_conversation(beta_->chats, a_id, 5)) {
        if (e.text == "on the new one") return true;
      }
      return false;
    }));
    // Once beta has let the old connection go, nothing that came over it
    // can still be recorded.
    EXPECT_TRUE(co_await wait_until([&] { return !old_connection_open(); }));
    auto history = load_conversation(beta_->chats, a_id, 5);
    // One entry: the stale message went over a working connection, yet beta recorded only what
    // came over the session that replaced it.
    CO_ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "on the new one");
    co_await stop_both();
  });
}

TEST_F(NodeTest, LockedFolderBusyPortAndRestart) {
  TempDir dir;
  asio::io_context io;
  // Bound for the whole test on all addresses, port 0 letting the system choose. The node's
  // configured port therefore stays busy, also at the restart below.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  write_config(dir.path(), "gamma", busy);
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    auto node = co_await start_test_node(rt, dir.path());
    CO_ASSERT_TRUE(node);
    // A busy port does not stop the start: the node listens on another one, and its warnings and
    // local_info name the port really used.
    EXPECT_NE(node->tcp_port, busy);
    EXPECT_NE(node->tcp_port, 0);
    CO_ASSERT_EQ(node->startup_warnings().size(), 1u);
    EXPECT_EQ(node->startup_warnings()[0], "TCP port " + std::to_string(busy) + " is busy; using " +
                                               std::to_string(node->tcp_port) + " instead.");
    EXPECT_EQ(local_info(*node).port, node->tcp_port);

    auto second = co_await start_node(rt, test_options(dir.path()));
    // The first node still runs and holds the folder's lock. The error has its own kind, so that a
    // caller can tell this case from other failures to start.
    CO_ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is_already_running());
    EXPECT_EQ(second.error().text(), "Wobblefern is already running");

    const std::string id = node->identity.device_id;
    co_await stop_node(node);
    // The weak pointer sees whether anything else still owns the node once the test's own
    // reference is gone. A task that outlived stop_node would keep it from expiring.
    std::weak_ptr<Node> gone = node;
    node.reset();
    EXPECT_TRUE(gone.expired());  // no task holds it any more

    auto again = co_await start_test_node(rt, dir.path());
    CO_ASSERT_TRUE(again);
    // The identity comes from the folder, so a restart keeps the id under which other devices know
    // this one.
    EXPECT_EQ(again->identity.device_id, id);
    co_await stop_node(again);
  });
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/wf.lock").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others. The file is still there after the nodes have stopped.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Damaged files of the data folder: each is kept aside, the node starts on
// what it uses instead, and start-up tells it once, naming the file and
// where its bytes went (also among the warnings that the service prints).
TEST_F(NodeTest, DamagedFilesAreKeptAsideAndTold) {
  TempDir dir;
  const std::string outbox = dir.path() + "/outbox";
  ASSERT_EQ(::mkdir(outbox.c_str(), 0700), 0);
  const std::string job = outbox + "/0123abcd.json";
  // Four kinds of damage: JSON that breaks off, valid JSON of the wrong shape (an array where an
  // object belongs), text that is no JSON, and an empty file.
  testing::write_bytes(dir.path() + "/config.json", "{\"tcp_port\": ");
  testing::write_bytes(dir.path() + "/state.json", "[{}, 7]");
  testing::write_bytes(dir.path() + "/received.json", "not json");
  testing::write_bytes(job, "");
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    auto node = co_await start_test_node(rt, dir.path(), [](NodeOptions& o) { o.listen = false; });
    CO_ASSERT_TRUE(node);
    const auto told = [&](const std::string& path, const std::string& kept) {
      // Path and kept are captured by value because the returned function outlives the call. The
      // reason in brackets is left unchecked; only what precedes and follows it is fixed.
      return [path, kept](const std::string& line) {
        return line.starts_with(path + " could not be read (") &&
               line.ends_with("Its old bytes are kept in " + kept + ".");
      };
    };
    const std::vector<std::function<bool(const std::string&)>> expected = {
        told(dir.path() + "/config.json", dir.path() + "/config.damaged.json"),
        told(dir.path() + "/state.json", dir.path() + "/state.damaged.json"),
        told(dir.path() + "/received.json", dir.path() + "/received.damaged.json"),
        told(job, outbox + "/0123abcd.damaged.json"),
    };
    // Notices are compared one by one with the list above, so their order matters as well:
    // settings, saved state, received transfers, then the outbox job.
    CO_ASSERT_EQ(node->data_folder_notices().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const std::string& line = node->data_folder_notices()[i];
      EXPECT_TRUE(expected[i](line)) << line;
      EXPECT_NE(std::find(node->startup_warnings().begin(), node->startup_warnings().end(), line),
                node->startup_warnings().end())
          << line;
    }
    // Nothing is salvaged from the cut config.json: the node runs on the defaults as a whole.
    EXPECT_EQ(current_config(*node), default_config());
    EXPECT_TRUE(node->transfers.views().empty());
    // Settings and saved state stay as they are until they are saved.
    EXPECT_EQ(testing::read_bytes(dir.path() + "/config.json"), "{\"tcp_port\": ");
    EXPECT_EQ(testing::read_bytes(dir.path() + "/state.json"), "[{}, 7]");
    EXPECT_EQ(testing::read_bytes(dir.path() + "/received.damaged.json"), "not json");
    EXPECT_FALSE(testing::exists(dir.path() + "/received.json"));
    EXPECT_TRUE(testing::exists(outbox + "/0123abcd.damaged.json"));
    EXPECT_FALSE(testing::exists(job));
    co_await stop_node(node);

    // Told once: what was kept aside is not found again.
    node = co_await start_test_node(rt, dir.path(), [](NodeOptions& o) { o.listen = false; });
    CO_ASSERT_TRUE(node);
    EXPECT_EQ(node->data_folder_notices().size(), 1u);  // config.json is still the damaged one
    EXPECT_TRUE(testing::exists(outbox + "/0123abcd.damaged.json"));
    // The second start finds the same damaged config.json and reports it, but makes no further
    // copy beside the one it already has.
    EXPECT_FALSE(testing::exists(dir.path() + "/config.damaged-2.json"));
    co_await stop_node(node);
  });
}

// A save cut short by a crash leaves its temporary file; the next node on
// the folder, which holds its lock, removes every one of them, and nothing
// else. A node without the lock leaves them: another node may be saving.
TEST_F(NodeTest, StaleTemporaryFilesGoAtStart) {
  const std::vector<std::string> stale = {"config.tmp-4711", "state.tmp-1", "received.tmp-4194304",
                                          "identity.tmp"};
  // Near misses that must survive: a suffix that is no number, a stem that is not one of the
  // node's files, a copy kept aside, and a suffix with no digits at all.
  const std::vector<std::string> others = {"config.tmp-x", "notes.tmp-1", "config.damaged.json",
                                           "state.tmp-"};
  for (const bool lock : {false, true}) {
    TempDir dir;
    write_config(dir.path(), "theta", free_port());
    // Creates the identity beforehand, so that the start loads an existing one and the planted
    // identity.tmp sits beside a finished file.
    ASSERT_TRUE(load_or_create_identity(dir.path()).ok());
    for (const auto& name : stale) testing::write_bytes(dir.path() + "/" + name, "cut");
    for (const auto& name : others) testing::write_bytes(dir.path() + "/" + name, "keep");
    run([&](RuntimeHandle rt) -> asio::awaitable<void> {
      auto node = co_await start_test_node(rt, dir.path(), [&](NodeOptions& o) {
        o.listen = false;
        o.lock = lock;
      });
      CO_ASSERT_TRUE(node);
      co_await stop_node(node);
    });
    for (const auto& name : stale) {
      // With the lock the stale files must be gone, without it they must all remain, so the
      // expected existence is simply the opposite of lock.
      EXPECT_EQ(testing::exists(dir.path() + "/" + name), !lock) << name << " lock " << lock;
    }
    for (const auto& name : others) {
      EXPECT_EQ(testing::read_bytes(dir.path() + "/" + name), "keep") << name;
    }
  }
}

// A transfer received while its record could not be written (a full data
// folder) is written when the node stops, so that a restart still knows it.
TEST_F(NodeTest, AReceivedTransferThatCouldNotBeSavedIsSavedAtStop) {
  TempDir dir;
  write_config(dir.path(), "iota", free_port());
  const std::string path = dir.path() + "/received.json";
  Offer offer;
  offer.tid = "t1";
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    auto node = co_await start_test_node(rt, dir.path(), [](NodeOptions& o) { o.listen = false; });
    CO_ASSERT_TRUE(node);
    const std::string blocker = temp_path_for(path);
    // A directory under the name of the temporary file makes the save fail, because it cannot be
    // opened for writing. This stands in for a full disk.
    CO_ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    // The failed write is reported, but the transfer stays remembered in memory; that is what the
    // stop below can still save.
    EXPECT_FALSE(node->transfers.finished().remember("sender", offer, now_millis()).ok());
    EXPECT_FALSE(testing::exists(path));
    ::rmdir(blocker.c_str());
    // The obstacle is gone by now, so the save made while stopping succeeds.
    co_await stop_node(node);

    node = co_await start_test_node(rt, dir.path(), [](NodeOptions& o) { o.listen = false; });
    CO_ASSERT_TRUE(node);
    // A fresh node object has nothing in memory from before, so it can know the transfer only from
    // the file.
    EXPECT_TRUE(node->transfers.finished().contains("sender", offer));
    co_await stop_node(node);
  });
}

TEST_F(NodeTest, WithoutListenerThePortIsZero) {
  TempDir dir;
  write_config(dir.path(), "delta", free_port());
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    NodeOptions o = test_options(dir.path());
    o.listen = false;
    auto node = co_await start_node(rt, o);
    CO_ASSERT_TRUE(node.ok());
    // The configured port is a usable one, yet both places report 0, so that no one is told a port
    // where nothing listens.
    EXPECT_EQ((*node)->tcp_port, 0);
    EXPECT_EQ(local_info(**node).port, 0);
    co_await stop_node(*node);
  });
}

TEST(NodeOptionsFromEnvironment, DiscoveryIsOffOnlyForAValueOtherThanEmptyOrZero) {
  struct Case {
    const char* value;  // nullptr: unset
    bool discovery;
  };
  // Only unset, empty and exactly "0" leave discovery on. The value is not read as a truth word:
  // "false" and a single space turn it off just as "1" does.
  const Case cases[] = {{nullptr, true}, {"", true},       {"0", true},
                        {"1", false},    {"false", false}, {" ", false}};
  testing::ScopedEnv env;
  for (const Case& c : cases) {
    env.set("WF_NO_DISCOVERY", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(discovery_from_environment(), c.discovery) << (c.value ? c.value : "(unset)");
  }
}

TEST(SessionTexts, AnnouncedTextsAreBounded) {
  struct Case {
    std::string in;
    std::string name;
  };
  const std::string sixty(60, 'n');
  const std::string umlauts = [] {
    std::string s;
    // Each character takes two bytes, so the text has 50 characters in 100 bytes. The limit counts
    // characters: 48 of them are kept, in 96 bytes, where a limit of 48 bytes would leave 24.
    for (int i = 0; i < 50; ++i) s += "\xC3\xBC";
    return s;
  }();
  const Case cases[] = {
      {"short", "short"},
      {sixty, std::string(48, 'n')},
      {std::string(48, 'n'), std::string(48, 'n')},
      {umlauts, umlauts.substr(0, 96)},  // 48 characters, 96 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(cut_name(c.in), c.name);
  // Here the limit counts bytes, 256 of them, unlike the 48 characters of a name.
  EXPECT_EQ(bound_announced(std::string(300, 'v')).size(), 256u);
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE2\x82\xAC";  // 3-byte euro signs
  // 85 whole characters fill 255 bytes; the 86th would end at 258, beyond 256, so it is left out
  // entirely and the result stays valid UTF-8.
  EXPECT_EQ(bound_announced(wide).size(), 255u);         // cut before the cut character
}

}  // namespace
}  // namespace wf
