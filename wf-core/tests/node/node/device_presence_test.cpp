// Two nodes on 127.0.0.1 seen through what their users do: a manual
// address, a new name, a block and a forget; and a discovered device that
// is dialled and says goodbye.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "node/chat.h"
#include "node/device_settings.h"
#include "node/devices.h"
#include "node/node_fixture.h"
#include "node/peer_events.h"
#include "store/chat_reader.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::optional<PeerInfo> listed(Node& node, const std::string& id) {
  return find_peer(build_peer_list(node), id);
}

TEST_F(NodePair, ManualAddressRenameBlockAndForget) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    beta_ = co_await start_test_node(rt, beta_dir_.path());
    CO_ASSERT_TRUE(beta_);
    auto beta_events = beta_->subscribe();
    // Alpha's settings name beta's address: the session comes up at start.
    const std::string config =
        "{\"display_name\":\"alpha\",\"technical_name\":\"alpha\",\"tcp_port\":" +
        std::to_string(free_port()) +
        ",\"manual_peers\":[\"127.0.0.1:" + std::to_string(beta_->tcp_port) + "\"]}";
    testing::write_bytes(alpha_dir_ / "config.json", config);
    alpha_ = co_await start_test_node(rt, alpha_dir_.path());
    CO_ASSERT_TRUE(alpha_);
    const std::string alpha_id = alpha_->identity.device_id, beta_id = beta_->identity.device_id;
    CO_ASSERT_TRUE(co_await wait_until(
        [&] { return has_session(*alpha_, beta_id) && has_session(*beta_, alpha_id); }));

    // A new name reaches beta in an "info" frame and shows in its list.
    ConfigPatch rename;
    rename.display_name = "Alpha Prime";
    CO_ASSERT_TRUE(apply_settings_change(alpha_, rename).ok());
    auto renamed =
        co_await next_event(beta_events, is_kind<Event::Peers>([&](const Event::Peers& e) {
                              for (const PeerInfo& p : e.peers) {
                                if (p.id == alpha_id) return p.name == "Alpha Prime";
                              }
                              return false;
                            }));
    CO_ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(device_display_name(*beta_, alpha_id), "Alpha Prime");

    // Beta keeps a history with alpha, and may not forget it while online.
    CO_ASSERT_TRUE((co_await send_chat_message(alpha_, beta_id, "hello")).ok());
    CO_ASSERT_TRUE(co_await wait_until(
        [&] { return load_conversation(beta_->chats, alpha_id, 5).size() == 1; }));
    Status online = remove_device(beta_, alpha_id);
    CO_ASSERT_FALSE(online.ok());
    EXPECT_EQ(online.error().message(),
              "Alpha Prime is online; only offline devices can be removed.");

    // Alpha blocks beta: the session ends on both sides.
    PeerPatch block;
    block.blocked = true;
    auto blocked = update_device_settings(alpha_, beta_id, block);
    CO_ASSERT_TRUE(blocked.ok());
    EXPECT_FALSE(blocked->online);
    EXPECT_TRUE(blocked->blocked);
    EXPECT_FALSE(has_session(*alpha_, beta_id));
    EXPECT_TRUE(co_await wait_until([&] { return !has_session(*beta_, alpha_id); }));

    // Beta forgets alpha with its history.
    const std::string history = beta_->chats.conversation_file(alpha_id);
    struct stat st {};
    CO_ASSERT_EQ(::stat(history.c_str(), &st), 0);
    CO_ASSERT_TRUE(remove_device(beta_, alpha_id).ok());
    EXPECT_NE(::stat(history.c_str(), &st), 0);
    EXPECT_FALSE(listed(*beta_, alpha_id).has_value());
    // Alpha still lists beta, blocked and offline.
    auto seen_by_alpha = listed(*alpha_, beta_id);
    CO_ASSERT_TRUE(seen_by_alpha.has_value());
    EXPECT_TRUE(seen_by_alpha->blocked);
    EXPECT_FALSE(seen_by_alpha->online);
    co_await stop_both();
  });
}

TEST_F(NodePair, DiscoveredDeviceIsDialledAndGoesOfflineOnGoodbye) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_both(rt));
    // The device whose id sorts first dials at once; its discovery queue
    // is fed by hand.
    const std::shared_ptr<Node> dialler = first(), other = second();
    const std::string other_id = other->identity.device_id;
    const std::string dialler_id = dialler->identity.device_id;
    auto [discovery, receiver] = make_queue<DiscoveryEvent>();
    dialler->spawn(peer_event_loop(dialler, std::move(receiver)));
    auto events = dialler->subscribe();

    discovery.send(DiscoveryEvent{
        DiscoveryEvent::Found{local_info(*other), asio::ip::make_address("127.0.0.1"), false}});
    auto online = co_await next_event(events, is_kind<Event::Peers>([&](const Event::Peers& e) {
                                        return e.peers.size() == 1 && e.peers[0].id == other_id &&
                                               e.peers[0].online;
                                      }));
    CO_ASSERT_TRUE(online.has_value());
    EXPECT_EQ(dialler->devices.session(other_id).value().initiator, dialler_id);
    CO_ASSERT_TRUE(co_await wait_until([&] { return has_session(*other, dialler_id); }));

    discovery.send(DiscoveryEvent{DiscoveryEvent::Bye{other_id}});
    auto offline = co_await next_event(events, is_kind<Event::Peers>([&](const Event::Peers& e) {
                                         return e.peers.size() == 1 && !e.peers[0].online;
                                       }));
    CO_ASSERT_TRUE(offline.has_value());
    // The connection is closed, so the other side sees the device offline
    // too; without a discovered entry nobody dials again.
    EXPECT_TRUE(co_await wait_until([&] { return !has_session(*other, dialler_id); }));
    EXPECT_FALSE(has_session(*dialler, other_id));
    EXPECT_EQ(dialler->devices.discovered_count(), 0u);
    co_await stop_both();
  });
}

}  // namespace
}  // namespace wf
