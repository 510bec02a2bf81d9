// The sending service killed after the receiver finished but before it read
// the last "ok", then started again. The receiver runs in a network
// namespace of its own, and the sender reaches it through a relay that
// passes the receiver's answer to the offer but holds back its
// confirmations: the receiver finishes while the sender still waits, and
// the sender is killed at that moment. Started again, its outbox offers the
// transfer once more; the receiver, whose resume folder is long gone,
// answers that nothing is missing. Every file arrives exactly once, the
// sender reports done, and nothing is left in the outbox or the partial
// folder. Skipped where namespaces cannot be made (not root).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "relayed_pair.h"
#include "transfer/resume_folder.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::call;
using testing::connect_when_ready;
using testing_support::is_kind;
using testing_support::reply_as;

// The row of `tid` in the service's snapshot, if listed.
asio::awaitable<std::optional<TransferSnapshot>> row_of(IpcConnection& link, std::string tid) {
  Request hello = Request::Hello{};
  auto reply = co_await call(link.client, std::move(hello));
  const auto* snapshot = reply_as<Reply::Snapshot>(reply);
  if (snapshot == nullptr) co_return std::nullopt;
  for (const TransferSnapshot& t : snapshot->snapshot.transfers) {
    if (t.tid == tid) co_return t;
  }
  co_return std::nullopt;
}

// "p0.bin" and the like, built without the + that g++ 12 warns about.
std::string picture(int i) {
  std::string name(1, 'p');
  name += std::to_string(i);
  name += ".bin";
  return name;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path());
  }
  return found;
}

class FinishedTransfer : public testing::RelayedPair {};

TEST_F(FinishedTransfer, SenderKilledBeforeTheLastOkEndsDoneWithOneCopyOfEachFile) {
  // Each connection passes beta's handshake reply, its welcome and its
  // answer to the offer; beta's confirmations never reach alpha.
  relay_->hold_after(3);
  const fs::path folder = fs::path(source_.path()) / "pics";
  fs::create_directories(folder);
  for (int i = 0; i < 3; ++i) {
    testing::write_random_file(folder / picture(i), 1 << 20, 100 + i);
  }
  const fs::path partial = fs::path(beta_.downloads.path()) / kPartialFolderName;
  const fs::path outbox = fs::path(alpha_.dir.path()) / "outbox";

  start_beta();
  std::string tid;
  runtime_->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a, b;
    CO_ASSERT_TRUE(co_await connect_both(a, b));
    tid = co_await send_to_beta(*a, beta_.id, folder.string());
    CO_ASSERT_FALSE(tid.empty());
    // Beta has every file and has confirmed the last; alpha waits for
    // confirmations it will not get.
    auto done = co_await testing::next_event(
        b->messages, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
          return t.transfer.tid == tid && is_finished(t.transfer.state);
        }),
        120s);
    CO_ASSERT_TRUE(done);
    CO_ASSERT_EQ(std::get<Event::Transfer>(done->kind).transfer.state, TransferState::Done);
    auto waiting = co_await row_of(*a, tid);
    CO_ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, TransferState::Active);
    EXPECT_EQ(waiting->files_done, 0u);
  }());
  ASSERT_FALSE(tid.empty());
  ASSERT_TRUE(alpha_.service && alpha_.service->started());
  alpha_.service->send_signal(SIGKILL);
  EXPECT_EQ(alpha_.service->wait().signal, SIGKILL);
  EXPECT_TRUE(fs::exists(outbox / (tid + ".json")));
  // Beta cleared its resume folder once it had the last file.
  EXPECT_TRUE(testing::block_until([&] { return !fs::exists(partial); }));

  relay_->hold_after(std::nullopt);
  alpha_.start_service();
  ASSERT_TRUE(alpha_.service->started());
  runtime_->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a =
        co_await connect_when_ready(runtime_->handle(), alpha_.dir.path());
    CO_ASSERT_TRUE(a);
    std::optional<TransferSnapshot> row;
    co_await testing::wait_until([&]() -> asio::awaitable<bool> {
      row = co_await row_of(*a, tid);
      co_return row&& is_finished(row->state);
    });
    CO_ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferState::Done) << row->error.value_or("");
  }());

  EXPECT_EQ(entries_of(outbox), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(partial));
  const std::vector<fs::path> received = entries_of(beta_.downloads.path());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].filename().string().ends_with("__pics")) << received[0];
  EXPECT_EQ(entries_of(received[0]).size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string name = picture(i);
    EXPECT_TRUE(testing::same_content(received[0] / name, folder / name)) << name;
  }
}

}  // namespace
}  // namespace wf
