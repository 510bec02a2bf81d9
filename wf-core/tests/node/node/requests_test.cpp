/*
 * Drives a running node through its request handler and checks the reply, the error text and the
 * events it publishes. Tests on OneNode start a single node with no session to any device; those
 * on NodePair start two and join them with a pairing link over 127.0.0.1. A test body is a
 * coroutine given to run: it starts its nodes, sends requests through ask, reads the answer with
 * reply_as or error_of, and awaits stop or stop_both as its last step. Events are read from a
 * subscription that must exist before the request that causes them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "node/devices.h"
#include "node/node_fixture.h"
#include "node/pairing_link.h"
#include "node/requests.h"
#include "store/chat_entry.h"
#include "store/ids_and_text.h"
#include "util/version.h"

namespace wf {
namespace {

using testing::TempDir;
using namespace testing_support;

// A device id of no running node.
const std::string kStranger = test_device_id(1);

// The request is taken by value, so a test can keep a named request and send it again, as hello is
// sent twice to one node.
asio::awaitable<Result<Reply>> ask(std::shared_ptr<Node> node, Request request) {
  return handle_request(std::move(node), std::move(request));
}

// Appends `count` messages to a conversation's history, numbered from 0 in
// their text, with times ts, ts + 1, ...
void write_history(Node& node, const std::string& conv, int count, Direction dir, std::int64_t ts) {
  // Writes straight to the chat store, so no event is published and no session is needed. The
  // ASSERT below returns from this helper only: a failed append ends the writing, and the calling
  // test goes on with a shorter history.
  for (int i = 0; i < count; ++i) {
    ChatEntry e;
    e.dir = dir;
    e.conv = conv;
    // An incoming entry takes the conversation's id as its sender, since a conversation with a
    // device is keyed by that device's id. An outgoing one carries this node's own id.
    e.sender_id = dir == Direction::In ? conv : node.identity.device_id;
    e.sender_name = conv;
    const std::string number = std::to_string(i);
    e.text = number;
    e.ts = ts + i;
    e.mid = number;  // unique within the conversation
    ASSERT_TRUE(node.chats.append_chat_line(conv, chat_entry_line(e)).ok());
  }
}

// Four histories are laid down, of which two may show up as unread. The 250 incoming messages are
// capped at 200 and the single one to everyone counts as 1. The three outgoing ones do not count,
// nor do the two that are older than their conversation's read mark.
TEST_F(OneNode, HelloAnswersTheSnapshot) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    // gtest's own ASSERT macros use a plain return, which a coroutine may not contain, so test
    // bodies use the CO_ forms. This one stops the test before node_ is dereferenced.
    CO_ASSERT_TRUE(node_);
    // This copy holds the node by itself for the rest of the body, independently of the fixture's
    // member.
    const std::shared_ptr<Node> node = node_;
    const std::string seen_earlier = test_device_id(2);
    write_history(*node, kStranger, 250, Direction::In, 1000);  // counts 200
    write_history(*node, "everyone", 1, Direction::In, 5);
    write_history(*node, test_device_id(3), 3, Direction::Out, 1000);
    write_history(*node, seen_earlier, 2, Direction::In, 10);
    // The two messages in this conversation have times 10 and 11, both before the mark of 100, so
    // they count as read.
    node->state.with([&](Settings& s) { s.state.last_read[seen_earlier] = 100; });

    Request hello = Request::Hello{};
    auto answer = co_await ask(node, hello);
    const auto* reply = reply_as<Reply::Snapshot>(answer);
    // reply_as gives a null pointer when the answer is an error or another kind of reply, so it is
    // checked before use.
    CO_ASSERT_TRUE(reply != nullptr);
    const Snapshot& s = reply->snapshot;
    EXPECT_EQ(s.device_id, node->identity.device_id);
    EXPECT_EQ(s.fingerprint, format_fingerprint(node->identity.device_id));
    EXPECT_EQ(s.version, VERSION);
    EXPECT_EQ(s.tcp_port, node->tcp_port);
    EXPECT_EQ(s.config, current_config(*node));
    EXPECT_EQ(s.config.display_name, "here");
    EXPECT_TRUE(s.peers.empty());
    EXPECT_TRUE(s.transfers.empty());
    EXPECT_TRUE(s.offers.empty());
    // Conversations with nothing unread are left out rather than listed with 0; an entry with a
    // zero count would make this comparison fail.
    const UnreadCounts expected = {{kStranger, 200}, {"everyone", 1}};
    EXPECT_EQ(s.unread, expected);
    EXPECT_EQ(s.update, UpdateStatus{});

    // Without a chats folder nothing is unread; the rest is still there.
    std::filesystem::remove_all(node->chats.dir());
    auto again = co_await ask(node, hello);
    const auto* later = reply_as<Reply::Snapshot>(again);
    CO_ASSERT_TRUE(later != nullptr);
    EXPECT_TRUE(later->snapshot.unread.empty());
    EXPECT_EQ(later->snapshot.device_id, node->identity.device_id);
    co_await stop();
  });
}

// The texts run from "0" to "5002". The newest 5000 of these 5003 entries therefore begin at 5003
// - 5000 = "3", and a limit of 2 begins at "5001". Entries come back oldest first, so the last one
// is "5002" whatever the limit.
TEST_F(OneNode, HistoryGivesAtMost5000OfTheNewestEntries) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::shared_ptr<Node> node = node_;
    write_history(*node, kStranger, 5003, Direction::In, 1);
    struct Case {
      std::string conv;
      std::uint64_t limit;
      std::size_t count;
      std::string first;
    };
    // Limits above the cap act like 5000, up to UINT64_MAX, which would expose a sum that
    // overflows or a narrowing conversion. A limit of 0 and a conversation without history both
    // give an empty list, not an error.
    const Case cases[] = {
        {kStranger, 1000000, 5000, "3"}, {kStranger, UINT64_MAX, 5000, "3"},
        {kStranger, 5000, 5000, "3"},    {kStranger, 2, 2, "5001"},
        {kStranger, 0, 0, ""},           {"everyone", 10, 0, ""},  // no history file
    };
    for (const Case& c : cases) {
      Request history = Request::History{c.conv, c.limit};
      auto answer = co_await ask(node, history);
      const auto* reply = reply_as<Reply::History>(answer);
      CO_ASSERT_TRUE(reply != nullptr);
      EXPECT_EQ(reply->entries.size(), c.count) << c.limit;
      // front and back are undefined on an empty vector. The guard looks at the actual size
      // because a failed size check above does not end the test.
      if (!reply->entries.empty()) {
        EXPECT_EQ(reply->entries.front().text, c.first);
        EXPECT_EQ(reply->entries.back().text, "5002");
      }
    }
    co_await stop();
  });
}

// The first part walks through the refusals and the second sends a message that is accepted. The
// node has no session, so a message to a single device cannot go out, while one to everyone still
// can.
TEST_F(OneNode, SendMessageRefusalsAndMessagesToEveryone) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::shared_ptr<Node> node = node_;
    const std::string blocked = test_device_id(4);
    // The saved entry gives the blocked device an alias, which the refusal below must quote in
    // place of a fingerprint.
    node->state.with([&](Settings& s) {
      SeenPeer& p = seen_peer_entry(s.state, blocked);
      p.alias = "Blocky";
      p.blocked = true;
    });
    struct Case {
      std::string conv;
      std::string text;
      std::string error;
    };
    // The rows also fix the order of the checks. Emptiness comes first and ignores white space:
    // 65537 spaces are "empty", not "too long". Length is then taken on the untrimmed text, so "x"
    // and 65536 spaces, 65537 characters, are refused. The text is judged before the device, as
    // the empty message to an unreachable one shows, and a block is reported ahead of the missing
    // session.
    const Case cases[] = {
        {"everyone", " \t\n ", "message is empty"},
        {kStranger, "", "message is empty"},
        {"everyone", std::string(65537, 'x'), "message is too long"},
        {"everyone", "x" + std::string(65536, ' '), "message is too long"},
        {"everyone", std::string(65537, ' '), "message is empty"},
        // A device that is not saved is named by its fingerprint.
        {kStranger, "hi", format_fingerprint(kStranger) + " is not reachable right now"},
        {blocked, "hi", "You blocked Blocky. Unblock it to send messages."},
    };
    for (const Case& c : cases) {
      Request send = Request::SendMessage{c.conv, c.text};
      auto answer = co_await ask(node, send);
      EXPECT_EQ(error_of(answer), c.error) << c.conv;
    }

    // To everyone with no session at all: sent, stored and announced.
    auto events = node->subscribe();
    // Exactly at the limit: one character more is refused in the table above.
    const std::string longest(65536, 'x');
    Request send = Request::SendMessage{"everyone", longest};
    auto answer = co_await ask(node, send);
    const auto* reply = reply_as<Reply::Entry>(answer);
    CO_ASSERT_TRUE(reply != nullptr);
    EXPECT_EQ(reply->entry.conv, "everyone");
    EXPECT_EQ(reply->entry.text, longest);
    // Nobody was connected to acknowledge it, so the entry stays undelivered although the request
    // succeeded.
    EXPECT_FALSE(reply->entry.delivered);
    // The subscription was taken before the send, so the event is caught even if it was published
    // before the reply came back.
    auto announced = co_await next_event(events, is_kind<Event::Entry>());
    CO_ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(std::get<Event::Entry>(announced->kind).entry, reply->entry);
    Request history = Request::History{"everyone", 10};
    auto stored = co_await ask(node, history);
    const auto* entries = reply_as<Reply::History>(stored);
    CO_ASSERT_TRUE(entries != nullptr);
    // The three refused messages to everyone went to this same conversation. A size of 1 therefore
    // also shows that a refusal stores nothing.
    CO_ASSERT_EQ(entries->entries.size(), 1u);
    EXPECT_EQ(entries->entries[0].mid, reply->entry.mid);
    co_await stop();
  });
}

// These requests need no other device, and their answers do not depend on what the earlier rows
// did. That is why one node can serve the whole table in sequence, with Quit among the rows.
TEST_F(OneNode, RequestsWithFixedAnswers) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::shared_ptr<Node> node = node_;
    struct Case {
      Request request;
      std::string error;  // empty: answers ok
    };
    // Checking for an update and installing one are refused with the same text on this node.
    const std::string updates(kUpdatesNeedService);
    const std::vector<Case> cases = {
        // Nothing is scanned for a device that is not saved; an unknown
        // transfer or offer changes nothing and is answered ok.
        {Request::SendFiles{kStranger, {"/tmp"}}, "unknown device"},
        {Request::CancelTransfer{"t"}, ""},
        {Request::RespondOffer{"t", true}, ""},
        {Request::WebReceiveStop{true}, ""},  // nothing runs: ok all the same
        {Request::CheckForUpdate{}, updates},
        {Request::InstallUpdate{}, updates},
        {Request::SetFocus{true, kStranger}, ""},
        {Request::OpenWindow{}, ""},
        {Request::Quit{}, ""},
    };
    for (const Case& c : cases) {
      auto answer = co_await ask(node, c.request);
      if (c.error.empty()) {
        // On a mismatch the error text is printed, which tells a refusal from a reply of another
        // kind.
        EXPECT_TRUE(reply_as<Reply::Ok>(answer) != nullptr) << error_of(answer);
      } else {
        EXPECT_EQ(error_of(answer), c.error) << request_tag(c.request);
      }
    }
    // Quit leaves an in-process node running.
    EXPECT_FALSE(node->shutdown.is_cancelled());
    Request link = Request::ConnectLink{};
    auto answer = co_await ask(node, link);
    const auto* reply = reply_as<Reply::Link>(answer);
    CO_ASSERT_TRUE(reply != nullptr);
    EXPECT_EQ(reply->link, pairing_link(*node));
    // The comparison stops at "&h=" because the address list that follows depends on the machine
    // running the test. The name after it is checked separately as the link's ending.
    const std::string head = "wobblefern://add?id=" + node->identity.device_id +
                             "&p=" + std::to_string(node->tcp_port) + "&h=";
    EXPECT_TRUE(reply->link.starts_with(head)) << reply->link;
    EXPECT_TRUE(reply->link.ends_with("&n=here"));
    co_await stop();
  });
}

// The first five links fail while being read, before a connection matters; the last is well formed
// and fails on dialling. In neither case may the address be kept in the settings.
TEST_F(OneNode, LinksThatReachNobody) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::shared_ptr<Node> node = node_;
    const std::string closed = std::to_string(free_port());
    struct Case {
      std::string link;
      // A prefix is enough because the text for a refused connection goes on with the system's
      // error number, which differs between platforms.
      std::string error;  // a prefix of the answer's text
    };
    // The scheme is matched with its case, and port 0 counts as no port. Host names and addresses
    // with a zone are dropped: "%25lo" decodes to "%lo", so neither entry of that list is left and
    // the link has no addresses. In the last row "%2C" decodes to a comma, which makes two
    // addresses to try.
    const Case cases[] = {
        {"WOBBLEFERN://add?id=" + kStranger + "&p=1&h=127.0.0.1", "not a Wobblefern link"},
        {"wobblefern://add?p=1&h=127.0.0.1", "the link has no device id"},
        {"wobblefern://add?id=" + kStranger + "&p=0&h=127.0.0.1", "the link has no port"},
        {"wobblefern://add?id=" + kStranger + "&p=1&h=localhost,127.0.0.1%25lo",
         "the link has no addresses"},
        {"wobblefern://add?id=" + kStranger + "&p=1", "the link has no addresses"},
        // Nothing listens there: the last address's failure is the answer.
        {"wobblefern://add?id=" + kStranger + "&p=" + closed + "&h=127.0.0.1%2C127.0.0.1",
         "Connection refused (os error"},
    };
    for (const Case& c : cases) {
      Request add = Request::AddFromLink{c.link};
      auto answer = co_await ask(node, add);
      EXPECT_TRUE(error_of(answer).starts_with(c.error)) << c.link << ": " << error_of(answer);
    }
    EXPECT_TRUE(current_config(*node).manual_peers.empty());
    co_await stop();
  });
}

// Covers a change that applies at once, one that needs a restart, one that is refused, and then
// the list of manual addresses. The steps build on each other, since the node keeps its settings
// between them.
TEST_F(OneNode, SettingsAndManualAddressesThroughTheHandler) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    Request rename = Request::UpdateConfig{};
    // Only the fields set in the patch are changed; the rest of the settings stay as they are.
    std::get<Request::UpdateConfig>(rename.kind).patch.display_name = "Here & now";
    auto renamed = co_await ask(node_, rename);
    const auto* applied = reply_as<Reply::Config>(renamed);
    CO_ASSERT_TRUE(applied != nullptr);
    EXPECT_FALSE(applied->restart_required);
    auto announced = co_await next_event(*events_, is_kind<Event::Config>());
    CO_ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(std::get<Event::Config>(announced->kind).config.display_name, "Here & now");
    // The next pairing link carries the new name.
    EXPECT_TRUE(pairing_link(*node_).ends_with("&n=Here%20%26%20now"));

    Request port = Request::UpdateConfig{};
    // Unlike the name, a new TCP port is accepted but reported as needing a restart.
    std::get<Request::UpdateConfig>(port.kind).patch.tcp_port = free_port();
    auto moved = co_await ask(node_, port);
    CO_ASSERT_TRUE(reply_as<Reply::Config>(moved) != nullptr);
    EXPECT_TRUE(reply_as<Reply::Config>(moved)->restart_required);

    // Two invalid fields in one patch: both complaints come back in a single error, joined by a
    // space, rather than just the first.
    Request bad = Request::UpdateConfig{};
    std::get<Request::UpdateConfig>(bad.kind).patch.display_name = "";
    std::get<Request::UpdateConfig>(bad.kind).patch.udp_port = 0;
    auto refused = co_await ask(node_, bad);
    EXPECT_EQ(error_of(refused),
              "Display name cannot be empty. UDP port must be between 1 and 65535.");

    const std::string address = "127.0.0.1:" + std::to_string(free_port());
    const std::vector<std::string> one = {address};
    // The second round repeats the same address. The blanks around it are trimmed before it is
    // compared and stored, so both rounds answer ok and the list still holds one entry.
    for (int i = 0; i < 2; ++i) {
      Request add = Request::AddPeer{"  " + address + " "};
      auto added = co_await ask(node_, add);
      EXPECT_TRUE(reply_as<Reply::Ok>(added) != nullptr) << error_of(added);
      EXPECT_EQ(current_config(*node_).manual_peers, one);
    }
    // With two colons the text is neither a host nor host:port. The refusal leaves the list as it
    // was.
    Request wrong = Request::AddPeer{"a:b:c"};
    auto not_added = co_await ask(node_, wrong);
    EXPECT_EQ(error_of(not_added), "Invalid address: \"a:b:c\" (use host or host:port).");
    EXPECT_EQ(current_config(*node_).manual_peers, one);
    co_await stop();
  });
}

// Alpha adds beta from beta's pairing link, with the one address a test may
// use in place of beta's own.
asio::awaitable<Result<Reply>> pair(std::shared_ptr<Node> from, std::shared_ptr<Node> to) {
  auto link = parse_pairing_link(pairing_link(*to));
  EXPECT_TRUE(link.ok());
  // Only the id and the port are taken from beta's real link. The name "x" differs from beta's
  // own, so a test that then sees "beta" knows the name did not come from the link.
  const std::string text =
      "wobblefern://add?id=" + link->id + "&p=" + std::to_string(link->port) + "&h=127.0.0.1&n=x";
  Request add = Request::AddFromLink{text};
  co_return co_await handle_request(from, std::move(add));
}

// Checks both ends of a pairing: alpha's reply, saved address and event, and the session on beta's
// side.
TEST_F(NodePair, PairingThroughALinkAddsTheDeviceAndItsAddress) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    auto alpha_events = alpha_->subscribe();
    const std::string alpha_id = alpha_->identity.device_id;
    const std::string beta_id = beta_->identity.device_id;

    auto answer = co_await pair(alpha_, beta_);
    const auto* added = reply_as<Reply::Peer>(answer);
    CO_ASSERT_TRUE(added != nullptr);
    EXPECT_EQ(added->peer.id, beta_id);
    EXPECT_EQ(added->peer.name, "beta");
    EXPECT_TRUE(added->peer.online);
    // The saved address is the one from the link that was dialled, with beta's port.
    const std::vector<std::string> manual = {"127.0.0.1:" + std::to_string(beta_->tcp_port)};
    EXPECT_EQ(current_config(*alpha_).manual_peers, manual);
    auto config = co_await next_event(alpha_events, is_kind<Event::Config>());
    CO_ASSERT_TRUE(config.has_value());
    EXPECT_EQ(std::get<Event::Config>(config->kind).config.manual_peers, manual);
    // Alpha can answer before beta has registered its end of the session, so beta is polled
    // instead of checked once.
    EXPECT_TRUE(co_await wait_until([&] { return has_session(*beta_, alpha_id); }));

    // Adding it again keeps one manual address.
    auto again = co_await pair(alpha_, beta_);
    EXPECT_TRUE(reply_as<Reply::Peer>(again) != nullptr) << error_of(again);
    EXPECT_EQ(current_config(*alpha_).manual_peers, manual);
    co_await stop_both();
  });
}

// Follows one message from alpha's request to beta's read mark. The same mid identifies it in the
// reply, in the events on both sides and in the history.
TEST_F(NodePair, MessageThroughTheHandlerIsDeliveredAndRead) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const std::string alpha_id = alpha_->identity.device_id;
    const std::string beta_id = beta_->identity.device_id;
    auto paired = co_await pair(alpha_, beta_);
    CO_ASSERT_TRUE(reply_as<Reply::Peer>(paired) != nullptr);
    // Beta must have the session too before the exchange starts; alpha's reply alone does not show
    // that.
    CO_ASSERT_TRUE(co_await wait_until([&] { return has_session(*beta_, alpha_id); }));
    auto alpha_events = alpha_->subscribe();
    auto beta_events = beta_->subscribe();

    // The surrounding spaces are kept. Trimming only serves to decide whether a message is empty.
    Request send = Request::SendMessage{beta_id, " hello "};
    auto answer = co_await ask(alpha_, send);
    const auto* sent = reply_as<Reply::Entry>(answer);
    CO_ASSERT_TRUE(sent != nullptr);
    EXPECT_EQ(sent->entry.text, " hello ");
    EXPECT_EQ(sent->entry.dir, Direction::Out);
    EXPECT_FALSE(sent->entry.delivered);
    // The frame is queued before the sender records its own entry, so the
    // acknowledgement may come back first: both are awaited in either order.
    std::optional<Event::Entry> own;
    std::optional<Event::Delivered> delivered;
    // The filter lets just these two kinds through, and the loop ends when one of each has come.
    // If no event arrives, the check inside ends the test instead of looping on.
    while (!own || !delivered) {
      auto next = co_await next_event(alpha_events, [](const Event& e) {
        return std::holds_alternative<Event::Entry>(e.kind) ||
               std::holds_alternative<Event::Delivered>(e.kind);
      });
      CO_ASSERT_TRUE(next.has_value());
      if (auto* entry = std::get_if<Event::Entry>(&next->kind)) {
        own = std::move(*entry);
      } else {
        delivered = std::get<Event::Delivered>(next->kind);
      }
    }
    // The announced entry equals the reply, with delivered still false; the acknowledgement is
    // told by a separate event that carries the mid.
    EXPECT_EQ(own->entry, sent->entry);
    EXPECT_EQ(delivered->mid, sent->entry.mid);

    auto received = co_await next_event(beta_events, is_kind<Event::Entry>());
    CO_ASSERT_TRUE(received.has_value());
    EXPECT_EQ(std::get<Event::Entry>(received->kind).entry.mid, sent->entry.mid);

    // Each side keys the conversation by the other device's id: beta_id here, and alpha_id in
    // beta's unread counts below.
    Request history = Request::History{beta_id, 50};
    auto stored = co_await ask(alpha_, history);
    const auto* entries = reply_as<Reply::History>(stored);
    CO_ASSERT_TRUE(entries != nullptr);
    CO_ASSERT_EQ(entries->entries.size(), 1u);
    // The reply said false, so the acknowledgement has also changed the stored entry, not just
    // raised an event.
    EXPECT_TRUE(entries->entries[0].delivered);

    // Unread on the receiving side until marked read.
    Request hello = Request::Hello{};
    auto before = co_await ask(beta_, hello);
    CO_ASSERT_TRUE(reply_as<Reply::Snapshot>(before) != nullptr);
    const UnreadCounts one = {{alpha_id, 1}};
    EXPECT_EQ(reply_as<Reply::Snapshot>(before)->snapshot.unread, one);
    Request mark = Request::MarkRead{alpha_id};
    auto marked = co_await ask(beta_, mark);
    EXPECT_TRUE(reply_as<Reply::Ok>(marked) != nullptr) << error_of(marked);
    auto after = co_await ask(beta_, hello);
    CO_ASSERT_TRUE(reply_as<Reply::Snapshot>(after) != nullptr);
    EXPECT_TRUE(reply_as<Reply::Snapshot>(after)->snapshot.unread.empty());
    co_await stop_both();
  });
}

// Renames, refuses and removes devices on alpha. The order matters: the alias set first appears in
// a later refusal, and beta can be removed only after its session has ended.
TEST_F(NodePair, DeviceRequestsThroughTheHandler) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    const std::string beta_id = beta_->identity.device_id;
    auto paired = co_await pair(alpha_, beta_);
    CO_ASSERT_TRUE(reply_as<Reply::Peer>(paired) != nullptr);

    Request rename = Request::UpdatePeer{beta_id, PeerPatch{}};
    std::get<Request::UpdatePeer>(rename.kind).patch.alias = " Bee ";
    auto renamed = co_await ask(alpha_, rename);
    const auto* peer = reply_as<Reply::Peer>(renamed);
    CO_ASSERT_TRUE(peer != nullptr);
    // The alias is trimmed and becomes the shown name, while device_name keeps what beta calls
    // itself.
    EXPECT_EQ(peer->peer.name, "Bee");
    EXPECT_EQ(peer->peer.device_name, "beta");

    struct Case {
      Request request;
      std::string error;
    };
    PeerPatch long_alias;
    // One character over the limit of 48.
    long_alias.alias = std::string(49, 'n');
    const std::vector<Case> cases = {
        {Request::UpdatePeer{kStranger, PeerPatch{}}, "unknown device"},
        {Request::UpdatePeer{beta_id, long_alias}, "The name is too long (max 48 characters)."},
        {Request::ForgetPeer{kStranger}, "unknown device"},
        {Request::ForgetPeer{beta_id}, "Bee is online; only offline devices can be removed."},
    };
    for (const Case& c : cases) {
      auto answer = co_await ask(alpha_, c.request);
      EXPECT_EQ(error_of(answer), c.error) << request_tag(c.request);
    }

    // Two devices met once and never used; beta has an alias.
    save_device(*alpha_, test_device_id(5), saved_device("old one"));
    save_device(*alpha_, test_device_id(6), saved_device("old two"));
    struct CountCase {
      bool dry_run;
      std::uint64_t count;
    };
    // Two dry runs in a row both count 2, which shows that a dry run removes nothing. The real run
    // reports the 2 it removed, and the last dry run finds 0. Beta is never among them.
    for (const CountCase& c :
         {CountCase{true, 2}, CountCase{true, 2}, CountCase{false, 2}, CountCase{true, 0}}) {
      Request forget = Request::ForgetUnusedPeers{c.dry_run};
      auto answer = co_await ask(alpha_, forget);
      CO_ASSERT_TRUE(reply_as<Reply::Count>(answer) != nullptr);
      EXPECT_EQ(reply_as<Reply::Count>(answer)->count, c.count) << c.dry_run;
    }

    // Once beta is gone, it can be forgotten.
    co_await stop_node(beta_);
    beta_.reset();
    // Alpha notices the lost connection a little later, and until then it would refuse the request
    // because beta is online.
    CO_ASSERT_TRUE(co_await wait_until([&] { return !has_session(*alpha_, beta_id); }));
    Request forget = Request::ForgetPeer{beta_id};
    auto forgotten = co_await ask(alpha_, forget);
    EXPECT_TRUE(reply_as<Reply::Ok>(forgotten) != nullptr) << error_of(forgotten);
    // The two old devices went with the unused ones and beta has just been forgotten, so nothing
    // is left to list.
    EXPECT_TRUE(build_peer_list(*alpha_).empty());
    co_await stop_both();
  });
}

}  // namespace
}  // namespace wf
