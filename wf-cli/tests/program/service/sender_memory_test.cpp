// A sending service that sends a folder of many small files again and
// again, to a hand-made receiver that takes everything at once: what each
// transfer used is given back when it ends, so the service's memory does
// not grow with the number of files it has sent. And one whose hand-made
// receiver refuses every offer with a reason of megabytes: the service
// keeps, and `wf send` prints, only the reason's start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "clear_line.h"
#include "cli/two_devices.h"
#include "node/raw_peer.h"
#include "node/transfer_table.h"
#include "platform/process_status.h"
#include "service_programs.h"
#include "store/ids_and_text.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::call;
using testing::status_kib;
using testing::TestDevice;
using testing_support::is_kind;
using testing_support::RawPeer;
using testing_support::reply_as;

constexpr int kFiles = 10000;
constexpr int kSends = 6;
// How much the sender's own memory (not counting the program's files) may
// grow from after the first send to after the last: far less than the
// 250 bytes per file it would keep if transfers left their memory behind.
constexpr long kGrowthKib = 3 * 1024;

// The receiver's side of one send: answers connections until the transfer
// one comes (the sender may open a chat connection first), then takes the
// files.
asio::awaitable<bool> receive_one(RawPeer& receiver, asio::ip::tcp::acceptor& listener) {
  for (int i = 0; i < 5; ++i) {
    std::optional<Hello> greeting = co_await receiver.answer(listener);
    if (!greeting || greeting->kind != ConnectionKind::Transfer) continue;
    auto offer = co_await receiver.next();
    const auto* offered = offer ? std::get_if<frame::Offer>(&*offer) : nullptr;
    if (offered == nullptr) co_return false;
    co_return co_await receiver.take_files(offered->offer);
  }
  co_return false;
}

TEST(SenderMemory, SendingManyFilesAgainAndAgainDoesNotGrowTheSender) {
  if (!testing::kMemoryBoundsHold) GTEST_SKIP() << testing::kMemoryBoundsSkipped;
  testing::TempDir source;
  const fs::path folder = fs::path(source.path()) / "tree";
  for (int i = 0; i < kFiles; ++i) {
    // Names built with append: g++ 12 warns (-Wrestrict, wrongly) about the
    // same text built with +.
    std::string sub = "d", name = "f";
    sub.append(std::to_string(i / 500));
    name.append(std::to_string(i)).append(".txt");
    const fs::path file = folder / sub / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "file " << i;
  }
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  RuntimeHandle rt = runtime.value()->handle();
  RawPeer receiver;
  asio::ip::tcp::acceptor listener(rt.executor(),
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The sender knows the receiver as a saved device at the listener.
  State known;
  SeenPeer seen;
  seen.name = seen.tech = "raw";
  seen.host = "127.0.0.1";
  seen.port = listener.local_endpoint().port();
  known.peers_seen[receiver.id()] = seen;
  TestDevice alpha;
  alpha.prepare({"alpha", "alpha", true, known}, {});
  alpha.start_service();
  ASSERT_TRUE(alpha.service->started());
  const int pid = alpha.service->pid();

  long first_kib = 0, last_kib = 0;
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a = co_await testing::connect_when_ready(rt, alpha.dir.path());
    CO_ASSERT_TRUE(a);
    for (int send = 0; send < kSends; ++send) {
      Request request = Request::SendFiles{receiver.id(), {folder.string()}};
      auto reply = co_await call(a->client, std::move(request));
      const auto* started = reply_as<Reply::Transfer>(reply);
      CO_ASSERT_TRUE(started != nullptr);
      const std::string tid = started->tid;
      CO_ASSERT_TRUE(co_await receive_one(receiver, listener));
      auto ended = co_await testing::next_event(
          a->messages, is_kind<Event::Transfer>([&](const Event::Transfer& t) {
            return t.transfer.tid == tid && is_finished(t.transfer.state);
          }),
          120s);
      CO_ASSERT_TRUE(ended);
      EXPECT_EQ(std::get<Event::Transfer>(ended->kind).transfer.state, TransferState::Done);
      last_kib = status_kib(pid, "RssAnon");
      if (send == 0) first_kib = last_kib;
    }
    receiver.close();
  }());
  std::cout << "the sender's own memory after the first send: " << first_kib << " KiB, after send "
            << kSends << ": " << last_kib << " KiB (" << kFiles << " files each)\n";
  EXPECT_GT(first_kib, 0);
  EXPECT_LT(last_kib - first_kib, kGrowthKib);
}

// The receiver of the refusals: every connection the sender makes is
// answered and kept open; each offer is refused with `reason`.
struct Refuser {
  asio::ip::tcp::acceptor listener;
  std::string reason;
  std::vector<std::unique_ptr<RawPeer>> connections;
};

asio::awaitable<void> refuse_every_offer(std::shared_ptr<Refuser> refuser) {
  for (;;) {
    auto peer = std::make_unique<RawPeer>();
    std::optional<Hello> greeting = co_await peer->answer(refuser->listener);
    if (greeting && greeting->kind == ConnectionKind::Transfer) {
      const std::optional<Frame> offer = co_await peer->next();
      const auto* offered = offer ? std::get_if<frame::Offer>(&*offer) : nullptr;
      if (offered != nullptr) {
        Frame reject = frame::Reject{offered->offer.tid, refuser->reason};
        EXPECT_TRUE(co_await peer->send(std::move(reject)));
      }
    }
    refuser->connections.push_back(std::move(peer));
  }
}

// A receiver that refuses offers with a reason of 15 MiB (a frame the wire
// allows): `wf send` ends with the reason's first 256 bytes on one line,
// and ten such refusals keep the sending service below 64 MB.
TEST(SenderMemory, ARefusalsLongReasonIsKeptAndPrintedShort) {
  constexpr int kRefusals = 10;
  constexpr long kPeakBoundKib = 64 * 1024;
  testing::TempDir source;
  const fs::path file = fs::path(source.path()) / "refused.txt";
  std::ofstream(file) << "refused";
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  RuntimeHandle rt = runtime.value()->handle();
  auto refuser = std::make_shared<Refuser>(
      Refuser{asio::ip::tcp::acceptor(rt.executor(),
                                      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
              std::string(15 << 20, 'r'),
              {}});
  // The refusing device, known to the sender at the listener, and online
  // through a chat session of its own.
  RawPeer chat;
  State known;
  SeenPeer seen;
  seen.name = seen.tech = "raw";
  seen.host = "127.0.0.1";
  seen.port = refuser->listener.local_endpoint().port();
  known.peers_seen[chat.id()] = seen;
  TestDevice alpha;
  alpha.prepare({"alpha", "alpha", true, known}, {});
  alpha.start_service();
  ASSERT_TRUE(alpha.service->started());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    std::optional<IpcConnection> a = co_await testing::connect_when_ready(rt, alpha.dir.path());
    CO_ASSERT_TRUE(a);
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), alpha.port);
    CO_ASSERT_TRUE(co_await chat.greet(rt, at));
    CO_ASSERT_TRUE(co_await testing::sees_online(*a, chat.id()));
  }());
  TaskHandle<void> refusing = rt.spawn(refuse_every_offer(refuser));

  const std::string printed = testing::kClearLine +
                              "\u2717 Rejected: " + refuser->reason.substr(0, kMaxAnnouncedBytes) +
                              "\n";
  for (int i = 0; i < kRefusals; ++i) {
    const testing::ProgramRun run =
        testing::run_program(WF_PROGRAM, {"send", chat.id(), file.string()}, alpha.env());
    EXPECT_EQ(run.exit_status, 1);
    // The size first: a reason printed whole would fill the output.
    EXPECT_LT(run.err.size(), 4096u) << "send " << i;
    if (run.err.size() < 4096) {
      EXPECT_TRUE(run.err.ends_with(printed)) << run.err;
    }
  }
  const long peak_kib = status_kib(alpha.service->pid(), "VmHWM");
  std::cout << "the sender's peak memory after " << kRefusals << " refusals: " << peak_kib
            << " KiB\n";
  EXPECT_GT(peak_kib, 0);
  if (testing::kMemoryBoundsHold) {
    EXPECT_LT(peak_kib, kPeakBoundKib);
  } else {
    std::cout << testing::kMemoryBoundsSkipped << "\n";
  }
  refusing.abort();
}

}  // namespace
}  // namespace wf
