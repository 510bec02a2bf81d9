// Which devices the user chose by their own act: what the device does
// itself never makes it chosen, what the user did keeps it chosen also
// once its trace is gone from the transfer table, and a blocked device is
// none whatever the user did before.
#include "node/chosen_devices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "node/node_fixture.h"
#include "node/raw_peer.h"
#include "node/requests.h"
#include "node/transfer_table.h"
#include "node/transfers.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// What the user does about the device, after it may have written to them.
enum class UserAct {
  Nothing,
  WritesToIt,
  // Sends it files and cancels them; the row goes as a finished row goes.
  SendsFilesAndCancels,
  WritesToItThenBlocksIt,
  NamesAndPinsItThenBlocksIt,
};

struct ChosenCase {
  const char* what;
  bool device_writes;  // the device writes to the user first
  UserAct act;
  bool restart;  // the node restarts before it is asked again
  bool chosen;
};

// An id of "out" puts that word in the history line as a sent entry's
// direction would.
const std::vector<std::string> kDevicesMessageIds = {"out", "second"};

asio::awaitable<Result<Reply>> ask(std::shared_ptr<Node> node, Request::Kind kind) {
  Request r;
  r.kind = std::move(kind);
  co_return co_await handle_request(std::move(node), std::move(r));
}

// Each device is first asked about after it may have written to the user
// and before the user did anything (not chosen: the device's own messages
// are in the history the node reads then), and again after the user's act,
// also after a restart, when the node reads the conversation's last
// mebibyte afresh.
TEST_F(OneNode, OnlyTheUsersOwnActsChooseADevice) {
  const ChosenCase cases[] = {
      {"a device that wrote to the user", true, UserAct::Nothing, false, false},
      {"a device that wrote to the user, before a restart", true, UserAct::Nothing, true, false},
      {"a device that wrote to the user and was written to, before a restart", true,
       UserAct::WritesToIt, true, true},
      {"files the user sent, canceled and their row gone", false, UserAct::SendsFilesAndCancels,
       false, true},
      {"a device the user wrote to and then blocked", true, UserAct::WritesToItThenBlocksIt, false,
       false},
      {"a device the user named and pinned and then blocked", false,
       UserAct::NamesAndPinsItThenBlocksIt, false, false},
  };
  testing::TempDir source;
  const std::string file = source.path() + "/note.txt";
  std::ofstream(file) << "a note";
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    std::uint8_t n = 30;
    for (const ChosenCase& c : cases) {
      RawPeer device(++n, ConnectionKind::Chat);
      const std::string id = device.id();
      CO_ASSERT_TRUE(co_await device.greet(rt, node_));
      if (c.device_writes) {
        for (const std::string& mid : kDevicesMessageIds) {
          std::vector<Frame> message = {frame::Msg{mid, "choose me", now_millis()}};
          const std::string acked = co_await device.send_then_ack(std::move(message));
          CO_ASSERT_EQ(acked, mid);
        }
      }
      EXPECT_FALSE(co_await chosen_by_user(node_, id))
          << c.what << ", before the user did anything";

      auto update = [&](std::function<void(PeerPatch&)> change) -> asio::awaitable<bool> {
        PeerPatch patch;
        change(patch);
        Request::Kind kind = Request::UpdatePeer{id, std::move(patch)};
        Result<Reply> updated = co_await ask(node_, std::move(kind));
        EXPECT_NE(reply_as<Reply::Peer>(updated), nullptr) << c.what << ": " << error_of(updated);
        co_return reply_as<Reply::Peer>(updated) != nullptr;
      };
      auto write_to_it = [&]() -> asio::awaitable<bool> {
        Request::Kind say = Request::SendMessage{id, "hello"};
        Result<Reply> said = co_await ask(node_, std::move(say));
        EXPECT_NE(reply_as<Reply::Entry>(said), nullptr) << c.what << ": " << error_of(said);
        co_return reply_as<Reply::Entry>(said) != nullptr;
      };
      switch (c.act) {
        case UserAct::Nothing: break;
        case UserAct::WritesToIt: CO_ASSERT_TRUE(co_await write_to_it()); break;
        case UserAct::SendsFilesAndCancels: {
          Request::Kind send = Request::SendFiles{id, {file}};
          Result<Reply> sent = co_await ask(node_, std::move(send));
          const auto* transfer = reply_as<Reply::Transfer>(sent);
          CO_ASSERT_TRUE(transfer != nullptr);
          const std::string tid = transfer->tid;
          Request::Kind cancel = Request::CancelTransfer{tid};
          (void)co_await ask(node_, std::move(cancel));
          auto row =
              co_await next_event(*events_, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
                return t.transfer.tid == tid && is_finished(t.transfer.state);
              }));
          CO_ASSERT_TRUE(row);
          // What the node does a while after a transfer has finished.
          node_->transfers.forget_finished(TransferKey::outgoing(tid));
          CO_ASSERT_FALSE(node_->transfers.sends_to(id));
          break;
        }
        case UserAct::WritesToItThenBlocksIt:
          CO_ASSERT_TRUE(co_await write_to_it());
          CO_ASSERT_TRUE(co_await update([](PeerPatch& p) { p.blocked = true; }));
          break;
        case UserAct::NamesAndPinsItThenBlocksIt:
          CO_ASSERT_TRUE(co_await update([](PeerPatch& p) {
            p.alias = "a friend";
            p.pinned = true;
          }));
          CO_ASSERT_TRUE(co_await update([](PeerPatch& p) { p.blocked = true; }));
          break;
      }
      device.close();
      if (c.restart) {
        co_await stop();
        events_.reset();
        co_await start(rt);
        CO_ASSERT_TRUE(node_);
      }
      EXPECT_EQ(co_await chosen_by_user(node_, id), c.chosen) << c.what;
    }
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
