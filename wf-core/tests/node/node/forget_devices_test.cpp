// Forgetting saved devices, one at a time and the unused ones together.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "node/device_settings.h"
#include "node/devices.h"
#include "node/node_fixture.h"
#include "store/chat_reader.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Checks what forgetting a device removes, when it is refused, which devices count as unused, and
// how the number of devices nobody chose stays bounded. The tests prepare the three places where a
// node keeps something of a device: the saved settings, the chat history files and the in-memory
// device table. They then call the removal functions and look at all three, and at the published
// events where success or failure shows there. The small helpers ask the file system and the saved
// state directly, so that a result does not rest on the removal's own answer.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// In a conversation with one device the conversation and the sender are the same id. In "everyone"
// only the sender ties the line to a device, which is why the two are passed separately.
std::string message_line(const std::string& conv, const std::string& sender,
                         const std::string& mid) {
  ChatEntry e;
  e.conv = conv;
  e.sender_id = sender;
  e.sender_name = "someone";
  e.text = "hi";
  e.ts = 1;
  e.mid = mid;
  return chat_entry_line(e);
}

bool is_saved(Node& node, const std::string& id) {
  return node.state.with([&](Settings& s) { return s.state.peers_seen.count(id) != 0; });
}

TEST_F(OneNode, ForgettingAnOfflineDeviceRemovesEverythingKeptAboutIt) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string id = test_device_id(1), other = test_device_id(2);
    save_device(*node_, id, saved_device("desk"));
    save_device(*node_, other, saved_device("attic"));
    CO_ASSERT_TRUE(node_->chats.append_chat_line(id, message_line(id, id, "m1")).ok());
    const std::string history = node_->chats.conversation_file(id);
    // Makes sure that the file exists now, or its absence after the removal would prove nothing.
    CO_ASSERT_TRUE(file_exists(history));
    node_->state.with([&](Settings& s) { s.state.last_read[id] = 5; });
    // From here on the device table gets a presence entry, a reconnect count, a received id and a
    // sent message awaiting its ack. The single knows() check after the removal covers them all.
    // None of them is a session, so the device still counts as offline.
    node_->devices.note_found(id, Sighting{{}, 0, true}, Clock::now());
    node_->devices.count_reconnect(id);
    node_->devices.note_received(id, "m1", [] { return std::deque<std::string>(); });
    node_->devices.note_sent(id, "m2");

    Status removed = remove_device(node_, id);
    CO_ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(is_saved(*node_, id));
    EXPECT_TRUE(is_saved(*node_, other));
    EXPECT_FALSE(file_exists(history));
    EXPECT_EQ(node_->state.with([&](Settings& s) { return s.state.last_read.count(id); }), 0u);
    EXPECT_FALSE(node_->devices.knows(id));
    EXPECT_TRUE(node_->state_save_pending());
    auto peers = co_await next_event(*events_, is_kind<Event::Peers>());
    CO_ASSERT_TRUE(peers.has_value());
    const auto& list = std::get<Event::Peers>(peers->kind).peers;
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, other);
    // No history file was no failure: no log.
    EXPECT_TRUE(remove_device(node_, other).ok());
    // Waits for either kind, so that a log published ahead of the list is caught here instead of
    // being passed over.
    auto next = co_await next_event(*events_, [](const Event& e) {
      return std::holds_alternative<Event::Log>(e.kind) ||
             std::holds_alternative<Event::Peers>(e.kind);
    });
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(std::holds_alternative<Event::Peers>(next->kind));
    co_await stop();
  });
}

TEST_F(OneNode, OnlineUnknownAndBlockedDevicesAreRefused) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string aliased = test_device_id(1), named = test_device_id(2),
                      unsaved = test_device_id(3), blocked = test_device_id(4),
                      blocked_aliased = test_device_id(5);
    SeenPeer kitchen = saved_device("desk");
    kitchen.alias = "Kitchen";
    save_device(*node_, aliased, kitchen);
    save_device(*node_, named, saved_device("attic"));
    SeenPeer b = saved_device("cellar");
    b.blocked = true;
    save_device(*node_, blocked, b);
    b.alias = "Shed";
    save_device(*node_, blocked_aliased, b);
    auto s1 = fake_session(*node_, aliased);
    auto s2 = fake_session(*node_, named);
    // This device has a session but no saved record. It is refused as online and not as unknown,
    // so the session is looked at before the record.
    auto s3 = fake_session(*node_, unsaved);
    CO_ASSERT_TRUE(
        node_->chats.append_chat_line(aliased, message_line(aliased, aliased, "m")).ok());

    struct Case {
      std::string id;
      std::string error;
    };
    // The messages name a device as elsewhere: by alias, then by saved name, and by fingerprint
    // when no record exists. Id 9 has neither a session nor a record, which is what makes it
    // unknown.
    const Case cases[] = {
        {aliased, "Kitchen is online; only offline devices can be removed."},
        {named, "attic is online; only offline devices can be removed."},
        {unsaved, format_fingerprint(unsaved) + " is online; only offline devices can be removed."},
        {test_device_id(9), "unknown device"},
        {blocked, "cellar is blocked; unblock it first."},
        {blocked_aliased, "Shed is blocked; unblock it first."},
    };
    for (const Case& c : cases) {
      Status refused = remove_device(node_, c.id);
      CO_ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message(), c.error);
    }
    // A refusal must come before anything is deleted: the records are still there, and so is the
    // history written above.
    EXPECT_TRUE(is_saved(*node_, aliased) && is_saved(*node_, blocked) && is_saved(*node_, named));
    EXPECT_TRUE(file_exists(node_->chats.conversation_file(aliased)));
    // Once unblocked it can go.
    PeerPatch unblock;
    unblock.blocked = false;
    // "cellar" has no session, so once the block is lifted neither reason for a refusal is left.
    CO_ASSERT_TRUE(update_device_settings(node_, blocked, unblock).ok());
    EXPECT_TRUE(remove_device(node_, blocked).ok());
    co_await stop();
  });
}

TEST_F(OneNode, AHistoryThatCannotBeDeletedIsALog) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    const std::string id = test_device_id(1);
    save_device(*node_, id, saved_device("desk"));
    const std::string history = node_->chats.conversation_file(id);
    ::mkdir(history.c_str(), 0700);
    // A directory in place of the history file cannot be unlinked, and with a file in it it cannot
    // be removed as an empty directory either, so the deletion is bound to fail.
    testing::write_bytes(history + "/keep", "x");
    // The removal still succeeds and the record goes; the history left behind is only reported in
    // a log.
    CO_ASSERT_TRUE(remove_device(node_, id).ok());
    EXPECT_FALSE(is_saved(*node_, id));
    auto log = co_await next_event(*events_, is_kind<Event::Log>());
    CO_ASSERT_TRUE(log.has_value());
    const std::string& message = std::get<Event::Log>(log->kind).message;
    EXPECT_TRUE(message.starts_with("Could not delete the chat history: ")) << message;
    // Only the beginning of the system error is compared, since its number depends on which call
    // failed.
    EXPECT_NE(message.find("(os error"), std::string::npos) << message;
    co_await stop();
  });
}

TEST_F(OneNode, UnusedDevicesAreThoseNobodyUsed) {
  struct Device {
    const char* what;
    bool unused;
  };
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    std::map<std::string, Device> devices;
    std::uint8_t n = 1;
    // Saves a device under the next id and notes what is expected of it. The default record
    // carries no choice of the user, so each caller changes only the one thing its case is about.
    auto add = [&](const char* what, bool unused, SeenPeer peer = saved_device("d")) {
      const std::string id = test_device_id(n++);
      save_device(*node_, id, peer);
      devices.emplace(id, Device{what, unused});
      return id;
    };
    add("untouched, no history file", true);
    SeenPeer p = saved_device("d");
    p.alias = "Kitchen";
    add("with an alias", false, p);
    p = saved_device("d");
    p.pinned = true;
    add("pinned", false, p);
    p = saved_device("d");
    p.blocked = true;
    add("blocked", false, p);
    p = saved_device("d");
    p.files = FilePolicy::AlwaysAccept;
    add("with a file policy", false, p);
    // Nothing in this record was chosen by the user; the session alone keeps the device from being
    // unused.
    const std::string online = add("with a session", false);
    auto session = fake_session(*node_, online);
    const std::string talked = add("with an entry in its conversation", false);
    CO_ASSERT_TRUE(node_->chats.append_chat_line(talked, message_line(talked, talked, "m1")).ok());
    const std::string acked = add("with only acknowledgements", true);
    // An acknowledgement line is no entry of the conversation, so a history file that holds
    // nothing else does not count as use.
    CO_ASSERT_TRUE(node_->chats.append_chat_line(acked, ack_line("m1")).ok());
    const std::string announced = add("a sender to everyone", false);
    const std::string late = add("named in everyone only after a line that is not UTF-8", true);
    const std::string everyone = node_->chats.conversation_file("everyone");
    // The reader passes over the acknowledgement and the line that is not JSON, copes with both
    // line endings and finds the first sender. The bytes FF FE are not UTF-8 and end the reading,
    // so the second message is not seen and its sender stays unused.
    testing::write_bytes(everyone, ack_line("x") + "\r\n" + "not json\n" +
                                       message_line("everyone", announced, "e1") + "\r\n" +
                                       "\xFF\xFE\n" + message_line("everyone", late, "e2") + "\n");

    std::vector<std::string> expected;
    for (const auto& [id, d] : devices) {
      if (d.unused) expected.push_back(id);
    }
    std::vector<std::string> found = unused_devices(node_);
    // The expected ids come out of a map and are in order already; the result is sorted to match,
    // as its own order is not part of the check.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    // Counting changes nothing.
    EXPECT_EQ(node_->state.with([](Settings& s) { return s.state.peers_seen.size(); }),
              devices.size());

    // Three of the ten devices go: the untouched one, the one with only acknowledgements and the
    // one named after the unreadable line.
    EXPECT_EQ(forget_unused_devices(node_), expected.size());
    for (const auto& [id, d] : devices) EXPECT_EQ(is_saved(*node_, id), !d.unused) << d.what;
    EXPECT_TRUE(unused_devices(node_).empty());
    co_await stop();
  });
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

using namespace testing_support;

// Every new key that greets is saved, but the devices nobody chose are kept
// to a bounded number: the ones met longest ago make room, while a chosen
// device or one with a conversation stays however old.
TEST_F(OneNode, NewKeysForgetTheOldestDevicesNobodyChose) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    // The largest number of unchosen devices that is still left alone. The next one brings it down
    // to kMaxUnchosenDevices and not merely back to this number, so trimming is not needed again
    // for every new key.
    const std::size_t flood = kMaxUnchosenDevices + kUnchosenDevicesSlack;
    auto id_of = [](std::size_t i) { return "flood" + std::to_string(1000 + i); };
    for (std::size_t i = 0; i < flood; ++i) {
      SeenPeer p = saved_device("d");
      // The times rise with the index, so device 0 is the oldest and the first to go, and the last
      // one is the newest.
      p.last_seen = 1000 + static_cast<std::int64_t>(i);
      save_device(*node_, id_of(i), p);
    }
    SeenPeer pinned = saved_device("pinned");
    pinned.pinned = true;
    save_device(*node_, "pinned", pinned);
    // No pin, alias or other choice protects this device, only the entry in its conversation.
    save_device(*node_, "talked", saved_device("talked"));
    CO_ASSERT_TRUE(
        node_->chats.append_chat_line("talked", message_line("talked", "talked", "m")).ok());

    // The oldest was met on the network, dials of it failed, and it was in
    // touch for a while: a message came from it, one sent to it awaits its
    // ack, and the ack of another came before its own entry was recorded.
    node_->devices.note_found(id_of(0), Sighting{}, Clock::now());
    node_->devices.count_reconnect(id_of(0));
    node_->devices.note_received(id_of(0), "in", [] { return std::deque<std::string>(); });
    node_->devices.note_sent(id_of(0), "out");
    node_->devices.note_sent(id_of(0), "acked");
    node_->devices.take_ack(id_of(0), "acked");

    // One more than the slack allows arrives.
    remember_peer(*node_, "newcomer", Hello{}, asio::ip::address_v4::loopback());
    for (const char* kept : {"pinned", "talked", "newcomer"})
      EXPECT_TRUE(is_saved(*node_, kept)) << kept;
    std::size_t flood_kept = 0;
    // Adds 1 for each device still saved. The newcomer takes one of the places, so one less than
    // the bound is left for these.
    for (std::size_t i = 0; i < flood; ++i) flood_kept += is_saved(*node_, id_of(i));
    // With the newcomer, the devices nobody chose are back at the bound.
    EXPECT_EQ(flood_kept + 1, kMaxUnchosenDevices);
    EXPECT_FALSE(is_saved(*node_, id_of(0)));
    // Forgotten with everything the node kept of it.
    EXPECT_FALSE(node_->devices.knows(id_of(0)));
    // The newest of the flood survives, so devices are dropped from the old end.
    EXPECT_TRUE(is_saved(*node_, id_of(flood - 1)));
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
