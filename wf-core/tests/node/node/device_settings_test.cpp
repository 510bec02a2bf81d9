// The device list and the user's choices for saved devices.
#include "node/device_settings.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "node/devices.h"
#include "node/node_fixture.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Exercises the saved-device settings against a running node: the order of the peer list, updates
// of alias, pin, file policy and block, then display names and read marks. A test saves records
// straight into the node's state, stands in for connections with fake sessions, and calls the
// function under test inside the coroutine given to run(). What comes back is compared with the
// saved state and, where it matters, with the published Peers event, the frames queued for the
// device or a TCP connection it receives.
std::vector<std::string> listed_names(const std::vector<PeerInfo>& list) {
  std::vector<std::string> names;
  for (const PeerInfo& p : list) names.push_back(p.name);
  return names;
}

// The sort keys are, in order: pinned, not blocked, online, lower-cased name. In the fifth case
// "d" and "a" lead because they are pinned, "d" first because "a" is blocked. Of the unpinned ones
// "b" is online, "c" is offline, and "e" comes last although it is online, since the block
// outweighs that.
TEST_F(OneNode, DeviceListOrder) {
  struct Device {
    std::string name;
    bool pinned = false;
    bool blocked = false;
    bool online = false;
  };
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"by lower-cased name", {{"desk"}, {"Cellar"}, {"attic"}}, {"attic", "Cellar", "desk"}},
      {"pinned first", {{"desk", true}, {"Cellar"}, {"attic"}}, {"desk", "attic", "Cellar"}},
      {"blocked last", {{"desk"}, {"Cellar"}, {"attic", false, true}}, {"Cellar", "desk", "attic"}},
      {"online before offline", {{"desk", false, false, true}, {"attic"}}, {"desk", "attic"}},
      {"a pinned blocked device before an unpinned one; blocked after every unblocked one",
       {{"a", true, true}, {"b", false, false, true}, {"c"}, {"d", true}, {"e", false, true, true}},
       {"d", "a", "b", "c", "e"}},
      // Bytes after full lower-casing: "e" < "é", a prefix first.
      {"lower-cased UTF-8 bytes",
       {{"\xC3\x89mile"}, {"Zed"}, {"anna"}, {"Ann"}},
       {"Ann", "anna", "Zed", "\xC3\x89mile"}},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    std::vector<QueueReceiver<Frame>> sessions;
    for (const Case& c : cases) {
      // The cases share one node and number their devices from 1 again, so the earlier records and
      // sessions have to go first. Otherwise "e" would still be listed in the last case, and "Zed"
      // would count as online through the session that "b" had under the same id.
      node_->state.with([](Settings& s) { s.state.peers_seen.clear(); });
      node_->devices.take_sessions();
      sessions.clear();
      std::uint8_t n = 1;
      for (const Device& d : c.devices) {
        SeenPeer p = saved_device(d.name);
        p.pinned = d.pinned;
        p.blocked = d.blocked;
        const std::string id = test_device_id(n++);
        save_device(*node_, id, p);
        // Being online is not part of the saved record; the list derives it from a session under
        // the device's id.
        if (d.online) sessions.push_back(fake_session(*node_, id));
      }
      // This device is never listed, even when saved.
      save_device(*node_, node_->identity.device_id, saved_device("myself"));
      EXPECT_EQ(listed_names(build_peer_list(*node_)), c.expected) << c.what;
    }
    co_await stop();
  });
}

TEST_F(OneNode, AliasIsTrimmedBoundedAndClearedByTheSavedName) {
  const std::string id = test_device_id(1);
  std::string umlauts48;
  // Each "ü" takes two bytes, so this is 48 characters in 96 bytes. That it is accepted shows that
  // the limit counts characters, not bytes.
  for (int i = 0; i < 48; ++i) umlauts48 += "\xC3\xBC";
  struct Case {
    std::string alias;
    std::string stored;  // the alias kept, when accepted
    bool refused;
  };
  // Trimming comes before the other checks: 48 characters between two blanks make 50, yet they
  // pass. An alias that ends up empty or equal to the saved name is stored as empty, so the device
  // goes by its own name.
  const Case cases[] = {
      {"  Kitchen  ", "Kitchen", false},
      {"desk", "", false},  // the saved name
      {"   ", "", false},   // blanks only
      {umlauts48, umlauts48, false},
      {" " + umlauts48 + " ", umlauts48, false},  // surrounding blanks do not count
      {umlauts48 + "x", "", true},
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    save_device(*node_, id, saved_device("desk"));
    for (const Case& c : cases) {
      // A known alias before each case tells a cleared alias from one that was left alone.
      node_->state.with([&](Settings& s) { s.state.peers_seen.at(id).alias = "before"; });
      PeerPatch patch;
      patch.alias = c.alias;
      auto updated = update_device_settings(node_, id, patch);
      const std::string alias =
          node_->state.with([&](Settings& s) { return s.state.peers_seen.at(id).alias; });
      // A refused update must leave the old alias in place. The loop goes on here because the
      // checks below read the updated device, which a refusal does not carry.
      if (c.refused) {
        CO_ASSERT_FALSE(updated.ok());
        EXPECT_EQ(updated.error().message(), "The name is too long (max 48 characters).");
        EXPECT_EQ(alias, "before");
        continue;
      }
      CO_ASSERT_TRUE(updated.ok());
      EXPECT_EQ(alias, c.stored) << c.alias;
      // The name shown is the alias or, without one, the saved name; device_name stays the saved
      // name in either case.
      EXPECT_EQ(updated->name, c.stored.empty() ? "desk" : c.stored);
      EXPECT_EQ(updated->device_name, "desk");
      // Each accepted update publishes the list at once and saves.
      auto peers = co_await next_event(*events_, is_kind<Event::Peers>());
      CO_ASSERT_TRUE(peers.has_value());
      auto listed = find_peer(std::get<Event::Peers>(peers->kind).peers, id);
      CO_ASSERT_TRUE(listed.has_value());
      EXPECT_EQ(*listed, *updated);
      EXPECT_TRUE(node_->state_save_pending());
    }
    co_await stop();
  });
}

TEST_F(OneNode, PinFilesAndUnknownDevices) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string id = test_device_id(1);
    save_device(*node_, id, saved_device("desk"));
    // Only the fields set in a patch are applied; blocked is left unset and stays false.
    PeerPatch patch;
    patch.pinned = true;
    patch.files = FilePolicy::AlwaysAsk;
    auto updated = update_device_settings(node_, id, patch);
    CO_ASSERT_TRUE(updated.ok());
    EXPECT_TRUE(updated->pinned);
    EXPECT_EQ(updated->files, FilePolicy::AlwaysAsk);
    EXPECT_FALSE(updated->blocked);
    // state.json gets the choices with the next save.
    EXPECT_TRUE(co_await wait_until([&] {
      // The file is written some time after the update returns, so it is read again and again
      // until both choices appear in it.
      const std::string text = testing::read_bytes(dir_ / "state.json");
      return text.find("\"files\": \"always_ask\"") != std::string::npos &&
             text.find("\"pinned\": true") != std::string::npos;
    }));

    auto unknown = update_device_settings(node_, test_device_id(2), patch);
    CO_ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "unknown device");
    // A saved record under this node's own id is changed but never listed.
    save_device(*node_, node_->identity.device_id, saved_device("myself"));
    auto own = update_device_settings(node_, node_->identity.device_id, patch);
    CO_ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error().message(), "unknown device");
    // The error came after the patch was applied: the record is pinned, but the lookup in the
    // list, which leaves out this node, found nothing to return. So "unknown device" does not
    // prove that no record was changed.
    EXPECT_TRUE(node_->state.with(
        [&](Settings& s) { return s.state.peers_seen.at(node_->identity.device_id).pinned; }));
    co_await stop();
  });
}

TEST_F(OneNode, BlockingEndsTheSessionWithByeOnlyWhenNewlyBlocked) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string id = test_device_id(1);
    save_device(*node_, id, saved_device("desk"));
    auto frames = fake_session(*node_, id);
    // Queued ahead of the block, this frame shows that "bye" joins the end of the queue and does
    // not discard what is waiting.
    node_->devices.session_queue(id).value().send(Frame(frame::Ack{"queued before"}));

    // Changing only the alias leaves the session alone.
    PeerPatch alias;
    alias.alias = "Kitchen";
    auto renamed = update_device_settings(node_, id, alias);
    CO_ASSERT_TRUE(renamed.ok());
    EXPECT_TRUE(renamed->online);
    EXPECT_TRUE(has_session(*node_, id));

    PeerPatch block;
    block.blocked = true;
    auto blocked = update_device_settings(node_, id, block);
    CO_ASSERT_TRUE(blocked.ok());
    EXPECT_TRUE(blocked->blocked);
    EXPECT_FALSE(blocked->online);
    EXPECT_FALSE(has_session(*node_, id));
    // The device hears "bye" after what was queued before; nothing follows.
    auto first = co_await next_frame(frames);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<frame::Ack>(*first));
    auto second = co_await next_frame(frames);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<frame::Bye>(*second));
    // An empty result means that no further frame came after the "bye".
    EXPECT_FALSE(co_await next_frame(frames));

    // Blocking again touches no session, but still publishes.
    auto again_frames = fake_session(*node_, id);
    // A new subscription starts without the Peers events of the rename and the first block, so one
    // of those cannot pass for the event of the repeated block.
    auto later_events = node_->subscribe();
    auto again = update_device_settings(node_, id, block);
    CO_ASSERT_TRUE(again.ok());
    EXPECT_TRUE(has_session(*node_, id));
    EXPECT_TRUE(co_await next_event(later_events, is_kind<Event::Peers>()));
    co_await stop();
  });
}

TEST_F(OneNode, UnblockingStartsAConnectionAttempt) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and this constructor already listens. A dial that
  // arrives before the accept below therefore waits in the backlog instead of being refused.
  asio::ip::tcp::acceptor device(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string id = last_device_id();
    SeenPeer peer = saved_device("desk", "127.0.0.1", device.local_endpoint().port());
    // Saved as blocked, so that the patch really lifts a block; that step is what starts the dial.
    peer.blocked = true;
    save_device(*node_, id, peer);
    PeerPatch unblock;
    unblock.blocked = false;
    auto updated = update_device_settings(node_, id, unblock);
    CO_ASSERT_TRUE(updated.ok());
    EXPECT_FALSE(updated->blocked);
    // The node dials the saved address.
    asio::ip::tcp::socket accepted(rt.executor());
    // The listening socket moves to the runtime's executor without being closed, since an accept
    // on the first io_context, which nobody runs, would not complete.
    asio::ip::tcp::acceptor listener(rt.executor(), asio::ip::tcp::v4(), device.release());
    auto got = co_await race(listener.async_accept(accepted, asio::use_awaitable), 10s);
    EXPECT_TRUE(got.finished());
    accepted.close();  // the handshake fails at once instead of timing out
    co_await stop();
  });
}

// A display name is looked up as alias, then saved name. The fingerprint is used only when there
// is no record: a record with an empty name gives an empty string.
TEST_F(OneNode, DisplayNamesAndReadMarks) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string named = test_device_id(1), aliased = test_device_id(2),
                      nameless = test_device_id(3), unsaved = test_device_id(4);
    save_device(*node_, named, saved_device("desk"));
    SeenPeer with_alias = saved_device("desk");
    with_alias.alias = "Kitchen";
    save_device(*node_, aliased, with_alias);
    save_device(*node_, nameless, saved_device(""));
    EXPECT_EQ(device_display_name(*node_, named), "desk");
    EXPECT_EQ(device_display_name(*node_, aliased), "Kitchen");
    EXPECT_EQ(device_display_name(*node_, nameless), "");
    EXPECT_EQ(device_display_name(*node_, unsaved), format_fingerprint(unsaved));

    // A conversation without any history still gets its time.
    const std::int64_t before = now_millis();
    mark_read(node_, "everyone");
    mark_read(node_, unsaved);
    const LastRead last = node_->state.with([](Settings& s) { return s.state.last_read; });
    // Exactly two entries: the marks concern the two given conversations only, and the second is
    // kept although its device is not saved.
    CO_ASSERT_EQ(last.size(), 2u);
    EXPECT_GE(last.at("everyone"), before);
    EXPECT_GE(last.at(unsaved), before);
    EXPECT_TRUE(node_->state_save_pending());
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
