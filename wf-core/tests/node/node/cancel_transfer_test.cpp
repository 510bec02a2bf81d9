// cancel_transfer names a transfer id, which the sending device chooses: when
// several rows share one, only the row the user means is cancelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ipc/request.h"
#include "node/node_fixture.h"
#include "node/requests.h"
#include "transfer/resume_folder.h"
#include "transfer/resume_folders.h"

namespace wf {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Row {
  std::string sender;  // empty: this device's outgoing transfer
  TransferState state;
  int published;  // the order of the rows' last publications
};

struct Case {
  const char* name;
  std::vector<Row> rows;
  std::string cancelled;  // the sender of the one row cancelled
};

std::vector<Case> cases() {
  const std::string a = test_device_id(1), b = test_device_id(2);
  return {
      {"OutgoingBeforeAnIncomingReuse",
       {{"", TransferState::Active, 0},
        {a, TransferState::Interrupted, 2},
        {b, TransferState::Interrupted, 1}},
       ""},
      {"IncomingPublishedLast",
       {{a, TransferState::Interrupted, 2}, {b, TransferState::Interrupted, 1}},
       a},
      {"IncomingPublishedLastOtherOrder",
       {{a, TransferState::Interrupted, 1}, {b, TransferState::Active, 2}},
       b},
      {"OnlyOne", {{b, TransferState::Interrupted, 0}}, b},
  };
}

TEST_F(OneNode, CancelTransferCancelsOnlyTheRowMeant) {
  run([&](RuntimeHandle rt) -> asio::awaitable<void> {
    co_await start(rt);
    CO_ASSERT_TRUE(node_);
    testing::TempDir download;
    node_->state.with([&](Settings& s) { s.config.download_dir = download.path(); });
    for (const Case& c : cases()) {
      // Each case has rows of its own: the rows of the cases before stay.
      const std::string tid = std::string("t-") + c.name;
      const Clock::time_point base = Clock::now();
      std::map<std::string, CancellationToken> tokens;
      for (const Row& r : c.rows) {
        TransferEntry entry;
        entry.view.tid = tid;
        entry.view.dir = r.sender.empty() ? Direction::Out : Direction::In;
        entry.view.peer_id = r.sender.empty() ? test_device_id(9) : r.sender;
        entry.view.state = r.state;
        entry.last_published = base + std::chrono::seconds(r.published);
        tokens[r.sender] = entry.cancel_token;
        const TransferKey key =
            r.sender.empty() ? TransferKey::outgoing(tid) : TransferKey::incoming(r.sender, tid);
        node_->transfers.put_row(key, std::move(entry));
        if (!r.sender.empty()) {
          CO_ASSERT_TRUE(
              create_resume_folder(download.path(), resume_folder_name(r.sender, tid)).ok());
        }
      }

      Request request;
      request.kind = Request::CancelTransfer{tid};
      auto reply = co_await handle_request(node_, std::move(request));
      EXPECT_NE(reply_as<Reply::Ok>(reply), nullptr);

      for (const Row& r : c.rows) {
        const bool meant = r.sender == c.cancelled;
        EXPECT_EQ(tokens[r.sender].is_cancelled(), meant)
            << c.name << ": row of '" << r.sender << "'";
        if (r.sender.empty()) continue;
        const TransferState state =
            node_->transfers.row(TransferKey::incoming(r.sender, tid)).value().view.state;
        // Only an interrupted incoming row that is meant gives up its
        // resume folder and ends canceled.
        const bool discarded = meant && r.state == TransferState::Interrupted;
        EXPECT_EQ(state, discarded ? TransferState::Canceled : r.state)
            << c.name << ": " << r.sender;
        EXPECT_EQ(fs::exists(resume_folder_path(download.path(), r.sender, tid)), !discarded)
            << c.name << ": " << r.sender;
      }
    }
    co_await stop();
  });
}

}  // namespace
}  // namespace wf
