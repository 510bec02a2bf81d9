// Senders that stop in the middle, against the real service program: a
// hand-made sender that goes silent inside a file is given up after the
// idle limit, with its bytes kept for a resume, and two hundred of them at
// once neither lift the receiver's memory past a bound nor keep a real
// device's transfer and chat from going on. One that has most of the free
// space accepted and then trickles a byte at a time keeps no other
// device's offer out for longer than its claim's window. Offers as large as
// the limits allow, held open by one device or several, keep the memory
// bounded too, let others through and give their memory back once they
// close, small ones as well; and strangers that hold all that offers may
// hold and trickle keep no real device's transfer out. Senders that read
// none of the receiver's answers, one new key after another, are let go
// within the stall limit and keep the receiver's memory bounded.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "async/semaphore.h"
#include "cli/two_devices.h"
#include "netns.h"
#include "node/node.h"
#include "node/raw_peer.h"
#include "node/transfer_table.h"
#include "platform/process_status.h"
#include "service_programs.h"
#include "transfer/held_offers.h"
#include "transfer/offer_checks.h"
#include "transfer/space_claims.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::call;
using testing::connect_when_ready;
using testing::sees_online;
using testing::status_kib;
using testing::TestDevice;
using testing_support::is_kind;
using testing_support::RawPeer;
using testing_support::reply_as;

constexpr std::size_t kMiB = 1024 * 1024;
// How far above its memory at the start the receiver's own memory (not
// counting the program's files) may stay once every stalled sender has
// gone.
constexpr long kFallBackKib = 20 * 1024;

testing::DeviceSetup device(std::string name) { return {name, name, true, {}}; }

// The device's service program, with transfers given up after `idle` of
// silence.
void start_with_idle_limit(TestDevice& device, std::chrono::seconds idle) {
  std::vector<testing::EnvChange> env = device.env();
  env.push_back({"WF_TRANSFER_IDLE_SECONDS", std::to_string(idle.count())});
  device.service.emplace(testing::start_program(WF_SERVICE_PROGRAM, {}, env));
}

asio::ip::tcp::endpoint endpoint_of(const TestDevice& device) {
  return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), device.port);
}

// Bytes without a period, so that data in the wrong place never matches.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The transfer rows the device's node lists.
asio::awaitable<std::vector<TransferSnapshot>> transfers_of(IpcConnection& link) {
  Request hello = Request::Hello{};
  auto reply = co_await call(link.client, std::move(hello));
  const auto* snapshot = reply_as<Reply::Snapshot>(reply);
  co_return snapshot == nullptr ? std::vector<TransferSnapshot>{} : snapshot->snapshot.transfers;
}

// A transfer that stopped moving (interrupted or ended), or only that of
// `tid`.
std::function<bool(const Event&)> stopped(std::string tid = std::string()) {
  return is_kind<Event::Transfer>([tid](const Event::Transfer& t) {
    return (tid.empty() || t.transfer.tid == tid) && is_stopped(t.transfer.state);
  });
}

// Where the sender goes silent: between two messages, or inside one.
struct Stall {
  const char* tid;
  bool inside_message;
};

// A sender that goes silent after its first MiB is given up after the idle
// limit, interrupted for its silence, and offered again it goes on after
// the MiB. Whether the MiB arrived whole before the silence is what beta's
// row says when it ends: a loaded test that fell an idle limit behind while
// it sent the MiB goes silent earlier than it meant to, and that attempt
// is made again under another id (what arrived is kept all the same).
TEST(StalledTransfers, ASilentSenderEndsInterruptedAndItsBytesAreResumed) {
  TestDevice beta;
  beta.prepare(device("beta"), {});
  start_with_idle_limit(beta, 2s);
  ASSERT_TRUE(beta.service->started());
  const std::vector<Stall> stalls = {{"t-between", false}, {"t-inside", true}};
  const std::vector<std::uint8_t> whole = random_bytes(4 * kMiB, 3);
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);
    for (const Stall& stall : stalls) {
      // The id of the attempt whose MiB arrived whole before the silence.
      std::optional<std::string> kept;
      for (int attempt = 1; !kept && attempt <= 5; ++attempt) {
        const std::string tid = std::string(stall.tid) + "-" + std::to_string(attempt);
        RawPeer peer(0, ConnectionKind::Transfer);
        CO_ASSERT_TRUE(co_await peer.greet(rt, endpoint_of(beta), "raw"));
        auto answer = co_await peer.offer(RawPeer::one_file_offer(tid, "f.bin", 4 * kMiB));
        CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
        // Beta may have given up on a sender that fell behind meanwhile.
        bool sent = co_await peer.begin(tid, 0);
        if (sent) sent = co_await peer.data(Bytes(whole.data(), kMiB));
        if (sent && stall.inside_message) (void)peer.cut_message_short();
        auto event = co_await testing::next_event(b->messages, stopped(tid), 60s);
        CO_ASSERT_TRUE(event);
        const TransferSnapshot& row = std::get<Event::Transfer>(event->kind).transfer;
        EXPECT_EQ(row.state, TransferState::Interrupted) << tid;
        EXPECT_EQ(row.error, std::optional<std::string>("the other side stopped responding"))
            << tid;
        EXPECT_TRUE(co_await peer.closed_within(30s)) << tid;
        if (row.done_bytes == kMiB) {
          kept = tid;
        } else {
          std::cout << tid << ": the test fell behind; beta had " << row.done_bytes
                    << " bytes when it gave up\n";
        }
      }
      CO_ASSERT_TRUE(kept);

      // Offered again, it continues after the MiB that arrived whole, and
      // the rest completes the file: what was kept is the sender's first
      // MiB.
      RawPeer again(0, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(co_await again.greet(rt, endpoint_of(beta), "raw"));
      auto answer = co_await again.offer(RawPeer::one_file_offer(*kept, "f.bin", 4 * kMiB));
      const auto* accept = answer ? std::get_if<frame::Accept>(&*answer) : nullptr;
      CO_ASSERT_TRUE(accept != nullptr);
      EXPECT_EQ(accept->resume, (std::vector<ResumePoint>{{0, kMiB}})) << *kept;
      CO_ASSERT_TRUE(co_await again.begin(*kept, 0, kMiB));
      CO_ASSERT_TRUE(co_await again.data(Bytes(whole.data() + kMiB, whole.size() - kMiB)));
      CO_ASSERT_TRUE(co_await again.done(*kept, 0, Bytes(whole.data(), whole.size())));
      auto confirmed = co_await again.next(30s);
      EXPECT_EQ(confirmed, std::optional<Frame>(frame::Ok{*kept, 0})) << *kept;
    }
  }());
}

TEST(StalledTransfers, ATricklingSenderKeepsNoRoomFromOthers) {
  // The trickle comes far more often than the idle limit, so that the
  // trickling transfer is never given up for silence.
  constexpr auto kIdle = 10s;
  const std::string no_room = "not enough free disk space on the receiving device";
  TestDevice beta;
  beta.prepare(device("beta"), {});
  start_with_idle_limit(beta, kIdle);
  ASSERT_TRUE(beta.service->started());
  // Sizes as parts of the free space, which other work on the machine moves
  // by far less than the tenth between them: the trickler takes 90%, the
  // other device a third, which fits alone but not beside the 90%.
  const std::optional<std::uint64_t> free = known_free_space(beta.downloads.path());
  ASSERT_TRUE(free);
  if (*free < 4 * 1024 * kMiB) GTEST_SKIP() << "too little free space here: " << *free;
  const std::uint64_t most = *free / 10 * 9;
  const std::uint64_t third = *free / 3;
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);
    RawPeer trickler(1, ConnectionKind::Transfer);
    CO_ASSERT_TRUE(co_await trickler.greet(rt, endpoint_of(beta), "trickler"));
    auto answer = co_await trickler.offer(RawPeer::one_file_offer("t-trickle", "most.bin", most));
    CO_ASSERT_TRUE(answer && std::holds_alternative<frame::Accept>(*answer));
    CO_ASSERT_TRUE(co_await trickler.begin("t-trickle", 0));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    TaskHandle<bool> trickling = rt.spawn(trickler.trickle(stop));

    // Another device offers its third until it is accepted; each refusal
    // before that is for the room.
    std::optional<frame::Accept> accepted;
    int refused = 0;
    const auto deadline = Clock::now() + 60s;
    for (int attempt = 0; !accepted && Clock::now() < deadline; ++attempt) {
      RawPeer other(2, ConnectionKind::Transfer);
      CO_ASSERT_TRUE(co_await other.greet(rt, endpoint_of(beta), "other"));
      const std::string tid = "t-other-" + std::to_string(attempt);
      answer = co_await other.offer(RawPeer::one_file_offer(tid, "third.bin", third));
      CO_ASSERT_TRUE(answer);
      if (const auto* accept = std::get_if<frame::Accept>(&*answer)) {
        accepted = *accept;
        break;
      }
      EXPECT_EQ(*answer, Frame(frame::Reject{tid, no_room}));
      ++refused;
      co_await sleep_for(1s);
    }
    std::cout << "the other device's offer was refused " << refused << " times first\n";
    EXPECT_TRUE(accepted) << "the trickling sender kept the other device out";

    // The trickling transfer goes on meanwhile: it was not ended for this.
    bool trickle_active = false;
    for (const TransferSnapshot& row : co_await transfers_of(*b)) {
      if (row.tid == "t-trickle") trickle_active = row.state == TransferState::Active;
    }
    EXPECT_TRUE(trickle_active);
    *stop = true;
    std::optional<bool> trickled = co_await trickling.join();
    EXPECT_EQ(trickled, std::optional<bool>(true));
  }());
}

// The hand-made senders greet the device this many at a time: the device
// greets a bounded number of connections from one address at once and
// makes the oldest give way to a newcomer, so that two hundred greeting at
// once from 127.0.0.1 would push each other out for as long as the machine
// is slow. One place is left for a real device of that address. What is
// held at once is their stalled transfers, not their greetings.
constexpr std::size_t kGreetingAtOnce = kMaxGreetingsPerAddress - 1;

// One hand-made sender that offers a file of 2 MiB, sends its first MiB and
// stops, holding the connection open. `sent` counts those whose MiB went
// out, `failed` those that could not get that far.
asio::awaitable<void> stall_one(RawPeer& peer, RuntimeHandle rt, asio::ip::tcp::endpoint to,
                                std::string tid, Semaphore& greeting,
                                std::shared_ptr<std::atomic<int>> sent,
                                std::shared_ptr<std::atomic<int>> failed) {
  static const std::vector<std::uint8_t> first = random_bytes(kMiB, 7);
  bool ok = false;
  {
    // A greeting that fails all the same (a device too busy to answer in
    // time) is tried again.
    SemaphorePermit turn = co_await greeting.acquire();
    ok = co_await testing::wait_until([&] { return peer.greet(rt, to, "raw"); });
  }
  std::optional<Frame> answer;
  if (ok) {
    answer = co_await peer.offer(RawPeer::one_file_offer(tid, tid + ".bin", 2 * kMiB),
                                 testing::kPatience);
  }
  ok = answer && std::holds_alternative<frame::Accept>(*answer);
  if (ok) ok = co_await peer.begin(tid, 0);
  if (ok) ok = co_await peer.data(Bytes(first.data(), first.size()));
  ++*(ok ? sent : failed);
}

// How many of the device's transfers whose id starts with `prefix` pass
// `test`.
asio::awaitable<int> count_rows(IpcConnection& link, std::string prefix,
                                std::function<bool(const TransferSnapshot&)> test) {
  int count = 0;
  for (const TransferSnapshot& r : co_await transfers_of(link)) {
    if (r.tid.starts_with(prefix) && test(r)) ++count;
  }
  co_return count;
}

// Waits until `count()` gives `target`, for as long as the count keeps
// changing: false once it has stood still for a whole patience. Many
// transfers that each take their time are waited for by their progress,
// not by a deadline for all of them together. `last` is the count last
// seen.
asio::awaitable<bool> count_reaches(const std::function<asio::awaitable<int>()>& count, int target,
                                    int& last) {
  for (;;) {
    const int before = last;
    const bool moved = co_await testing::wait_until(
        [&]() -> asio::awaitable<bool> {
          last = co_await count();
          co_return last == target || last != before;
        },
        testing::kPatience, 100ms);
    if (!moved) co_return false;
    if (last == target) co_return true;
  }
}

// `count` hand-made senders stall at once, each with its first MiB sent
// and taken in by the device; true once all of them are there.
asio::awaitable<bool> stall_many(RuntimeHandle rt, const TestDevice& device, IpcConnection& link,
                                 std::vector<std::unique_ptr<RawPeer>>& peers, std::string prefix) {
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  Semaphore greeting(kGreetingAtOnce);
  const int count = static_cast<int>(peers.size());
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < count; ++i) {
    tasks.push_back(rt.spawn(stall_one(*peers[i], rt, endpoint_of(device),
                                       prefix + std::to_string(i), greeting, sent, failed)));
  }
  for (auto& task : tasks) co_await task.join();
  EXPECT_EQ(*failed, 0);
  if (*sent != count) co_return false;
  auto holds_a_mib = [](const TransferSnapshot& r) { return r.done_bytes >= kMiB; };
  int holding = -1;
  const bool took_in =
      co_await count_reaches([&] { return count_rows(link, prefix, holds_a_mib); }, count, holding);
  if (!took_in) {
    ADD_FAILURE() << "the device stopped taking in the stalled senders' first MiB at " << holding
                  << " of " << count;
  }
  co_return took_in;
}

// A real device sends `file` and a message while the stalled senders hold
// their places; both get through.
asio::awaitable<void> real_device_gets_through(IpcConnection& a, const std::string& beta_id,
                                               const fs::path& file) {
  Request send = Request::SendFiles{beta_id, {file.string()}};
  auto reply = co_await call(a.client, std::move(send));
  const auto* started = reply_as<Reply::Transfer>(reply);
  if (started == nullptr) {
    ADD_FAILURE() << "send_files failed: " << testing_support::error_of(reply);
    co_return;
  }
  auto ended = co_await testing::next_event(a.messages, stopped(started->tid), 120s);
  CO_ASSERT_TRUE(ended);
  const TransferSnapshot& row = std::get<Event::Transfer>(ended->kind).transfer;
  EXPECT_EQ(row.state, TransferState::Done) << row.error.value_or("");

  Request say = Request::SendMessage{beta_id, "still here"};
  auto said = co_await call(a.client, std::move(say));
  const auto* entry = reply_as<Reply::Entry>(said);
  CO_ASSERT_TRUE(entry != nullptr);
  const std::string mid = entry->entry.mid;
  auto delivered = co_await testing::next_event(
      a.messages,
      is_kind<Event::Delivered>([&](const Event::Delivered& d) { return d.mid == mid; }));
  EXPECT_TRUE(delivered);
}

// The receiver's own memory once it has fallen back to within kFallBackKib
// of `base_anon_kib`, or after 30 s; 0 where the bounds do not hold.
asio::awaitable<long> memory_gone_back(int pid, long base_anon_kib) {
  long after_anon_kib = 0;
  if (testing::kMemoryBoundsHold) {
    co_await testing::wait_until(
        [&] {
          after_anon_kib = status_kib(pid, "RssAnon");
          return after_anon_kib < base_anon_kib + kFallBackKib;
        },
        30s, 100ms);
  }
  co_return after_anon_kib;
}

// Prints the receiver's memory and checks that its peak stayed below 64 MB
// and that, once the senders closed, its own memory went back, but for the
// rows of the interrupted transfers, which the device keeps.
void check_memory(int pid, long base_kib, long base_anon_kib, long after_anon_kib) {
  const long peak_kib = status_kib(pid, "VmHWM");
  std::cout << "receiver memory: " << base_kib << " KiB at start (" << base_anon_kib
            << " KiB anonymous), peak " << peak_kib << " KiB, " << status_kib(pid, "VmRSS")
            << " KiB (" << after_anon_kib << " KiB anonymous) after the senders closed\n";
  // Not a skip: the rest was checked, and a sanitizer report from the
  // service must still fail the test.
  if (!testing::kMemoryBoundsHold) {
    std::cout << testing::kMemoryBoundsSkipped << "\n";
    return;
  }
  EXPECT_LT(peak_kib, 64 * 1024);
  EXPECT_LT(after_anon_kib, base_anon_kib + kFallBackKib);
}

TEST(StalledTransfers, TwoHundredAtOnceKeepMemoryBoundedAndLetOthersThrough) {
  TestDevice alpha, beta;
  beta.prepare(device("beta"), {});
  alpha.prepare(device("alpha"), {beta.address()});
  testing::TempDir source;
  const fs::path file = fs::path(source.path()) / "real.bin";
  testing::write_random_file(file, 8 * kMiB, 99);

  // The stalled senders must still be stalled, not given up, while the
  // real device sends.
  start_with_idle_limit(beta, 600s);
  ASSERT_TRUE(beta.service->started());
  const int pid = beta.service->pid();
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  constexpr int kStalled = 200;
  long base_kib = 0, base_anon_kib = 0;
  long after_anon_kib = 0;
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);
    base_kib = status_kib(pid, "VmRSS");
    base_anon_kib = status_kib(pid, "RssAnon");

    // Two rounds: what the first freed must serve the second, not add to it.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::unique_ptr<RawPeer>> peers;
      for (int i = 0; i < kStalled; ++i)
        peers.push_back(std::make_unique<RawPeer>(0, ConnectionKind::Transfer));
      const std::string prefix = "stall-" + std::to_string(round) + "-";
      CO_ASSERT_TRUE(co_await stall_many(rt, beta, *b, peers, prefix));
      if (round == 0) {
        alpha.start_service();
        std::optional<IpcConnection> a = co_await connect_when_ready(rt, alpha.dir.path());
        CO_ASSERT_TRUE(a);
        CO_ASSERT_TRUE(co_await sees_online(*a, beta.id));
        co_await real_device_gets_through(*a, beta.id, file);
      }
      // The senders go away; the device ends their transfers.
      peers.clear();
      auto moving = [](const TransferSnapshot& r) { return !is_stopped(r.state); };
      int left = -1;
      co_await count_reaches([&] { return count_rows(*b, prefix, moving); }, 0, left);
      CO_ASSERT_EQ(left, 0);
    }
    after_anon_kib = co_await memory_gone_back(pid, base_anon_kib);
  }());
  check_memory(pid, base_kib, base_anon_kib, after_anon_kib);
}

// The text of an offer of the folder "d": `files` files whose paths are
// `path_bytes` long, the first of `first_size` bytes and the others of one
// byte. Its transfer id ends in "00"; each sender writes its own number
// there (see offer_piece).
std::string offer_text(int files, std::size_t path_bytes, std::uint64_t first_size = 1) {
  Offer o;
  o.tid = "maximal-00";
  o.tops = {OfferTop{"d", true}};
  for (int i = 0; i < files; ++i) {
    std::string rel = "d/" + std::to_string(i) + "-";
    rel.resize(path_bytes, 'p');
    o.files.push_back(OfferFile{std::move(rel), i == 0 ? first_size : 1});
  }
  o.total = first_size + static_cast<std::uint64_t>(files - 1);
  return frame_to_json(frame::Offer{std::move(o)});
}

// The text of an offer as large as the limits let a valid one be: 2,877
// files whose paths of 3,830 bytes make a frame of about 11 MB, each file
// of one byte.
std::string maximal_offer_text(std::size_t path_bytes = 3830) {
  return offer_text(2877, path_bytes);
}

// Piece `at` of the shared text of the maximal offer, as sender `n` sends it:
// the first piece carries its own transfer id.
std::string_view offer_piece(const std::string& text, std::size_t at, int n, std::string& first) {
  const std::string_view piece = std::string_view(text).substr(at, kPieceSize);
  if (at > 0) return piece;
  first = std::string(piece);
  const std::size_t tid = first.find("maximal-00");
  first[tid + 8] = static_cast<char>('0' + n / 10);
  first[tid + 9] = static_cast<char>('0' + n % 10);
  return first;
}

// Sends the offer `text` in pieces as sender `n`.
asio::awaitable<bool> send_offer_pieces(RawPeer& peer, const std::string& text, int n) {
  std::string first;
  for (std::size_t at = 0; at < text.size(); at += kPieceSize) {
    const std::string_view piece = offer_piece(text, at, n, first);
    const bool sent = co_await peer.send_piece(piece, at + kPieceSize >= text.size());
    if (!sent) co_return false;
  }
  co_return true;
}

// How the device answered one maximal offer.
enum class Answer { Accepted, LaterPlease, Other };

// When the hand-made senders of maximal offers take their turns. They
// greet `greeting_at_once` at a time (see kGreetingAtOnce). The device
// puts each frame together in a memory that all its connections share,
// with room for only a few maximal ones: when more come at once it drops
// those fed longest ago, each with its connection. A sender whose frame
// was dropped offers it again once it has one of as many places as that
// memory holds frames of `frame_bytes`. Offering again at once, as a real
// device never does (it waits before its next attempt), thirty senders
// would keep cutting each other off, for as long as the machine is slow.
struct OfferTurns {
  OfferTurns(std::size_t greeting_at_once, std::size_t frame_bytes)
      : greeting(greeting_at_once), again(std::max<std::size_t>(kFrameMemory / frame_bytes, 1)) {}
  Semaphore greeting;
  Semaphore again;
};

// Sender `n` offers the maximal offer until the device answers it (a frame
// that the device dropped to make room for others' frames, with its
// connection, is offered again on a new one).
asio::awaitable<Answer> offer_maximal(RawPeer& peer, RuntimeHandle rt, asio::ip::tcp::endpoint to,
                                      const std::string& text, int n, OfferTurns& turns,
                                      std::string& said) {
  for (bool first_try = true;; first_try = false) {
    std::optional<SemaphorePermit> place;
    if (!first_try) place.emplace(co_await turns.again.acquire());
    bool greeted = false;
    {
      SemaphorePermit turn = co_await turns.greeting.acquire();
      greeted = co_await testing::wait_until([&] { return peer.greet(rt, to, "maximal"); });
    }
    if (!greeted) co_return Answer::Other;
    if (!co_await send_offer_pieces(peer, text, n)) continue;
    const std::optional<Frame> answer = co_await peer.next(testing::kPatience);
    if (!answer) continue;
    if (std::holds_alternative<frame::Accept>(*answer)) co_return Answer::Accepted;
    const auto* error = std::get_if<frame::Error>(&*answer);
    if (error != nullptr && error->code == kStorageErrorCode) {
      said = error->message;
      co_return Answer::LaterPlease;
    }
    said = frame_to_json(*answer).substr(0, 200);
    co_return Answer::Other;
  }
}

// A message from a device of the test's own is taken and acknowledged.
asio::awaitable<bool> chat_gets_through(RuntimeHandle rt, asio::ip::tcp::endpoint to) {
  RawPeer friendly(9, ConnectionKind::Chat);
  if (!co_await friendly.greet(rt, to, "friendly")) co_return false;
  std::vector<Frame> message = {frame::Msg{"while-held", "still here", now_millis()}};
  co_return co_await friendly.send_then_ack(std::move(message)) == "while-held";
}

TEST(StalledTransfers, ThirtyMaximalOffersOfOneDeviceKeepMemoryBoundedAndLetOthersThrough) {
  TestDevice alpha, beta;
  beta.prepare(device("beta"), {});
  alpha.prepare(device("alpha"), {beta.address()});
  testing::TempDir source;
  const fs::path file = fs::path(source.path()) / "small.txt";
  testing::write_random_file(file, 1000, 5);
  const std::string text = maximal_offer_text();
  // The accepted transfers must stay open, not be given up for silence.
  start_with_idle_limit(beta, 600s);
  ASSERT_TRUE(beta.service->started());
  const int pid = beta.service->pid();
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  constexpr int kOffers = 30;
  long base_kib = 0, base_anon_kib = 0;
  long after_anon_kib = 0;
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);
    base_kib = status_kib(pid, "VmRSS");
    base_anon_kib = status_kib(pid, "RssAnon");

    // One device, thirty transfer connections, all offering at once.
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::string> said(kOffers);
    std::vector<TaskHandle<Answer>> offering;
    OfferTurns turns(kGreetingAtOnce, text.size());
    for (int i = 0; i < kOffers; ++i) {
      peers.push_back(std::make_unique<RawPeer>(1, ConnectionKind::Transfer));
      offering.push_back(
          rt.spawn(offer_maximal(*peers[i], rt, endpoint_of(beta), text, i, turns, said[i])));
    }
    int accepted = 0, later = 0;
    for (int i = 0; i < kOffers; ++i) {
      const std::optional<Answer> answer = co_await offering[i].join();
      CO_ASSERT_TRUE(answer);
      if (*answer == Answer::Accepted) ++accepted;
      if (*answer == Answer::LaterPlease) ++later;
      EXPECT_NE(*answer, Answer::Other) << i << ": " << said[i];
      // Only a refusal says anything.
      if (*answer != Answer::LaterPlease) continue;
      EXPECT_EQ(said[i], kDeviceOffersFull);
    }
    std::cout << accepted << " maximal offers accepted and held, " << later
              << " told to try again later\n";
    EXPECT_GE(accepted, 1);

    // Meanwhile a front end is greeted, another device's message gets
    // through, and a real device's file and message.
    auto fresh =
        co_await race(ipc_connect(rt, beta.dir.path(), ClientRole::Cli), testing::kPatience);
    EXPECT_TRUE(fresh.finished() && fresh.value().ok());
    EXPECT_TRUE(co_await chat_gets_through(rt, endpoint_of(beta)));
    alpha.start_service();
    std::optional<IpcConnection> a = co_await connect_when_ready(rt, alpha.dir.path());
    CO_ASSERT_TRUE(a);
    CO_ASSERT_TRUE(co_await sees_online(*a, beta.id));
    co_await real_device_gets_through(*a, beta.id, file);

    // The senders go away; the device ends their transfers.
    peers.clear();
    auto moving = [](const TransferSnapshot& r) { return !is_stopped(r.state); };
    int left = -1;
    co_await count_reaches([&] { return count_rows(*b, "maximal-", moving); }, 0, left);
    CO_ASSERT_EQ(left, 0);
    after_anon_kib = co_await memory_gone_back(pid, base_anon_kib);
  }());
  check_memory(pid, base_kib, base_anon_kib, after_anon_kib);
}

// The text of the largest offer a device may send: 100 folders, 20,000
// files of one byte under paths that fill the 16 MiB of a frame, 20,000
// folders within them. Its transfer id is "maximal-00" (see offer_piece).
std::string largest_offer_text() {
  Offer o;
  o.tid = "maximal-00";
  for (int i = 0; i < 100; ++i) o.tops.push_back(OfferTop{"top" + std::to_string(i), true});
  const std::string path = "top0/" + std::string(790, 'p');
  for (int i = 0; i < 20000; ++i) {
    o.files.push_back(OfferFile{path + std::to_string(i), 1});
    o.dirs.push_back("top1/" + std::to_string(i));
  }
  o.total = 20000;
  return frame_to_json(frame::Offer{std::move(o)});
}

// One device offers the largest offer it may send over `connections`
// connections at once, again and again for 20 s: each offer accepted is
// closed at once and offered again, and goes on from beta's record of it;
// each told to come again later (the device holds that offer already) or
// cut off is offered again. The receiving service stays below 64 MB: its
// offer's decoding is counted before it is decoded (a share of what offers
// may hold), beside the frames being put together from pieces, and the
// record of the transfer resumed, which lists every path, is read back in
// pieces.
void the_largest_offer_again_and_again(int connections) {
  TestDevice beta;
  beta.prepare(device("beta"), {});
  const std::string text = largest_offer_text();
  ASSERT_LE(text.size(), kMaxFrameSize);
  beta.start_service();
  ASSERT_TRUE(beta.service->started());
  const int pid = beta.service->pid();
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  std::atomic<int> accepted{0}, later{0}, other{0};
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);
    OfferTurns turns(kGreetingAtOnce, text.size());
    const Clock::time_point until = Clock::now() + 20s;
    auto offer_again_and_again = [&]() -> asio::awaitable<void> {
      while (Clock::now() < until) {
        RawPeer peer(1, ConnectionKind::Transfer);
        std::string said;
        const Answer answer =
            co_await offer_maximal(peer, rt, endpoint_of(beta), text, 0, turns, said);
        if (answer == Answer::Accepted) ++accepted;
        if (answer == Answer::LaterPlease) ++later;
        if (answer == Answer::Other) {
          ++other;
          ADD_FAILURE() << said;
        }
      }
    };
    std::vector<TaskHandle<void>> offering;
    for (int i = 0; i < connections; ++i) offering.push_back(rt.spawn(offer_again_and_again()));
    for (TaskHandle<void>& task : offering) co_await task.join();
    // The last transfers end once their senders have gone.
    auto open = [](const TransferSnapshot& r) { return !is_stopped(r.state); };
    int left = -1;
    co_await count_reaches([&] { return count_rows(*b, "maximal-", open); }, 0, left);
    CO_ASSERT_EQ(left, 0);
  }());
  const long peak_kib = status_kib(pid, "VmHWM");
  std::cout << connections << " connections: " << accepted
            << " offers accepted (each resumed but the first), " << later
            << " told to come again later; the receiver's peak memory: " << peak_kib << " KiB\n";
  EXPECT_GE(accepted, 2);
  EXPECT_EQ(other, 0);
  if (!testing::kMemoryBoundsHold) {
    std::cout << testing::kMemoryBoundsSkipped << "\n";
    return;
  }
  EXPECT_LT(peak_kib, 64 * 1024);
}

TEST(StalledTransfers, TheLargestOfferOfferedAgainAndAgainOverThreeConnectionsKeepsMemoryBounded) {
  the_largest_offer_again_and_again(3);
}

TEST(StalledTransfers, TheLargestOfferOfferedAgainAndAgainOverThirtyConnectionsKeepsMemoryBounded) {
  the_largest_offer_again_and_again(30);
}

// Sender `n` of device `device` offers `text` on `peer`; true once the
// device asks its user about it.
asio::awaitable<bool> offer_waits(RawPeer& peer, RuntimeHandle rt, asio::ip::tcp::endpoint to,
                                  IpcConnection& link, const std::string& text, int n) {
  const bool greeted = co_await peer.greet(rt, to, "offering");
  if (!greeted) co_return false;
  const bool sent = co_await send_offer_pieces(peer, text, n);
  if (!sent) co_return false;
  auto asked = co_await testing::next_event(link.messages, is_kind<Event::Offer>());
  co_return asked.has_value();
}

// What a test does while the offers wait (see offers_wait_then_close).
using WhileWaiting =
    std::function<asio::awaitable<void>(RuntimeHandle, const TestDevice&, IpcConnection&)>;

// Each sender (device, number) offers `text` to beta, which asks its user
// about every offer; once all wait, `while_waiting` runs. Then the senders
// go away, and beta's anonymous memory must go back to within 8 MiB of
// where it started. Waiting offers hold their paths until they close, and
// never reach the part of a transfer that gives the memory of transfers
// back: they give it back themselves once their senders go.
void offers_wait_then_close(const std::string& text,
                            const std::vector<std::pair<std::uint8_t, int>>& senders,
                            const WhileWaiting& while_waiting) {
  TestDevice beta;
  beta.prepare(testing::DeviceSetup{"beta", "beta", false, {}}, {});
  beta.start_service();
  const int pid = beta.service->pid();
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  long base_anon_kib = 0, held_anon_kib = 0, after_anon_kib = 0;
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);
    base_anon_kib = status_kib(pid, "RssAnon");
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (const auto& [device, n] : senders) {
      auto& peer = *peers.emplace_back(std::make_unique<RawPeer>(device, ConnectionKind::Transfer));
      CO_ASSERT_TRUE(co_await offer_waits(peer, rt, endpoint_of(beta), *b, text, n));
    }
    held_anon_kib = status_kib(pid, "RssAnon");
    co_await while_waiting(rt, beta, *b);
    peers.clear();
    auto open = [](const TransferSnapshot& r) { return !is_stopped(r.state); };
    int left = -1;
    co_await count_reaches([&] { return count_rows(*b, "maximal-", open); }, 0, left);
    CO_ASSERT_EQ(left, 0);
    co_await testing::wait_until(
        [&] {
          after_anon_kib = status_kib(pid, "RssAnon");
          return after_anon_kib < base_anon_kib + 8 * 1024;
        },
        30s, 100ms);
  }());
  std::cout << "receiver's anonymous memory: " << base_anon_kib << " KiB at start, "
            << held_anon_kib << " KiB with the offers waiting, " << after_anon_kib
            << " KiB once they closed\n";
  if (!testing::kMemoryBoundsHold) {
    std::cout << testing::kMemoryBoundsSkipped << "\n";
    return;
  }
  EXPECT_LT(after_anon_kib, base_anon_kib + 8 * 1024);
}

// Large offers of several devices that wait for the user: three of them
// are as much as all devices together may hold, so a fourth device's large
// offer is told to come again later, while a fifth device's ordinary offer
// still comes in; all give their memory back once they close.
TEST(StalledTransfers, LargeOffersOfManyDevicesStayWithinTheirBoundAndGiveTheirMemoryBack) {
  // Each some 7.8 MB: three fit within what all devices may hold.
  const std::string text = maximal_offer_text(2700);
  offers_wait_then_close(
      text, {{1, 1}, {2, 2}, {3, 3}},
      [&](RuntimeHandle rt, const TestDevice& beta, IpcConnection& b) -> asio::awaitable<void> {
        std::string said;
        OfferTurns turns(1, text.size());
        RawPeer fourth(4, ConnectionKind::Transfer), fifth(5, ConnectionKind::Transfer);
        const std::optional<Answer> told =
            co_await offer_maximal(fourth, rt, endpoint_of(beta), text, 4, turns, said);
        EXPECT_EQ(told, std::optional<Answer>(Answer::LaterPlease));
        EXPECT_EQ(said, kAllOffersFull);
        CO_ASSERT_TRUE(co_await fifth.greet(rt, endpoint_of(beta), "ordinary"));
        Frame ordinary = frame::Offer{RawPeer::one_file_offer("ordinary", "notes.txt", 100)};
        CO_ASSERT_TRUE(co_await fifth.send(std::move(ordinary)));
        auto asked = co_await testing::next_event(
            b.messages,
            is_kind<Event::Offer>([](const Event::Offer& o) { return o.offer.tid == "ordinary"; }));
        EXPECT_TRUE(asked);
      });
}

// Offers below a MiB each give their memory back as well: twenty-four of
// them from three devices (as many as each device may hold) wait for the
// user and then close.
TEST(StalledTransfers, SmallOffersOfManyDevicesGiveTheirMemoryBackToo) {
  // Some 0.94 MB held each, below a MiB.
  const std::string text = offer_text(305, 3000);
  std::vector<std::pair<std::uint8_t, int>> senders;
  for (std::uint8_t device = 1; device <= 3; ++device) {
    for (int k = 0; k < 8; ++k) senders.emplace_back(device, device * 10 + k);
  }
  offers_wait_then_close(
      text, senders,
      [](RuntimeHandle, const TestDevice&, IpcConnection&) -> asio::awaitable<void> { co_return; });
}

// What a stranger that holds room (hold_room) did.
struct Holder {
  std::atomic<int> accepted{0};  // offers accepted
  std::atomic<int> later{0};     // offers told to come again later
  std::atomic<int> ended{0};     // transfers ended under it while it trickled
  std::atomic<bool> answered{false};
  std::atomic<bool> running{true};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// A stranger, sender `n` of device `device`, that holds the room its offer
// `text` takes for as long as it can: it offers, and once accepted sends a
// byte of the offer's first file every `every`, never moving; whenever its
// transfer ends or it is told to come again later, it offers again after
// `every`, going on from what arrived. With `once`, a first offer told to
// come again later ends it.
asio::awaitable<void> hold_room(RuntimeHandle rt, asio::ip::tcp::endpoint to,
                                const std::string& text, std::uint8_t device, int n,
                                Clock::duration every, bool once, std::shared_ptr<Holder> holder) {
  std::string tid = "maximal-00";
  tid[8] = static_cast<char>('0' + n / 10);
  tid[9] = static_cast<char>('0' + n % 10);
  while (!*holder->stop) {
    RawPeer peer(device, ConnectionKind::Transfer);
    std::optional<Frame> answer;
    bool offered = co_await peer.greet(rt, to, "stranger");
    if (offered) offered = co_await send_offer_pieces(peer, text, n);
    if (offered) answer = co_await peer.next(testing::kPatience);
    const auto* accept = answer ? std::get_if<frame::Accept>(&*answer) : nullptr;
    const auto* error = answer ? std::get_if<frame::Error>(&*answer) : nullptr;
    if (answer) holder->answered = true;
    if (accept != nullptr) {
      ++holder->accepted;
      std::uint64_t offset = 0;
      for (const ResumePoint& point : accept->resume) {
        if (point.idx == 0) offset = point.offset;
      }
      bool trickled = co_await peer.begin(tid, 0, offset);
      if (trickled) trickled = co_await peer.trickle(holder->stop, every);
      if (!trickled) ++holder->ended;
    } else if (error != nullptr && error->code == kStorageErrorCode) {
      ++holder->later;
      if (once && holder->accepted == 0) break;
    }
    co_await sleep_for(every);
  }
  holder->running = false;
}

// `count` files of `size` bytes with ordinary names in the folder `dir`,
// each of bytes of its own.
void write_folder(const fs::path& dir, const std::string& stem, int count, std::size_t size) {
  fs::create_directories(dir);
  std::mt19937_64 random(count);
  std::vector<char> bytes(size);
  for (int i = 0; i < count; ++i) {
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(dir / (stem + std::to_string(100000 + i).substr(1) + ".jpg"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(size));
  }
}

// Strangers (new device keys, accepted by default) hold all that devices
// may hold together with large offers and smaller ones, and send a byte of
// each a few times per stall limit: their transfers never end for silence,
// nor move. A real device's `wf send` of a folder of 10,000 files, and of
// another of 2,000 at the same time, both end "Sent" while the strangers go
// on: a transfer that does not move gives way to a device that holds
// nothing else. The receiver stays below 64 MB throughout.
TEST(StalledTransfers, StrangersThatHoldTheRoomKeepNoRealDeviceOut) {
  constexpr auto kWindow = 6s;
  TestDevice alpha, beta;
  beta.prepare(device("beta"), {});
  alpha.prepare(device("alpha"), {beta.address()});
  testing::TempDir source;
  const fs::path photos = fs::path(source.path()) / "photos";
  const fs::path notes = fs::path(source.path()) / "notes";
  write_folder(photos, "IMG_", 10000, 4096);
  write_folder(notes, "note-", 2000, 4096);
  start_with_idle_limit(beta, kWindow);
  ASSERT_TRUE(beta.service->started());
  const int pid = beta.service->pid();
  // Each stranger's first file is large enough never to end by its trickle.
  constexpr std::uint64_t kFirst = 64 * kMiB;
  // Three of some 7.8 MB fit within what all devices may hold; smaller
  // ones, of some 0.94 MB and then of some 60 KB, fill the rest.
  const std::string large = offer_text(2877, 2700, kFirst);
  const std::string smaller = offer_text(305, 3000, kFirst);
  const std::string smallest = offer_text(20, 3000, kFirst);
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);
    std::vector<std::shared_ptr<Holder>> strangers, fillers;
    std::vector<TaskHandle<void>> holding;
    auto hold = [&](const std::string& text, std::uint8_t device, int n,
                    bool once) -> std::shared_ptr<Holder> {
      auto holder = std::make_shared<Holder>();
      holding.push_back(
          rt.spawn(hold_room(rt, endpoint_of(beta), text, device, n, kWindow / 3, once, holder)));
      return holder;
    };
    for (std::uint8_t n = 1; n <= 3; ++n) {
      std::shared_ptr<Holder> stranger = strangers.emplace_back(hold(large, n, n, false));
      CO_ASSERT_TRUE(co_await testing::wait_until([&] { return stranger->accepted > 0; }));
    }
    // Smaller offers of a fourth stranger until beta holds all it may, then
    // smaller ones still: what is left is less than a real device's offer
    // needs.
    int n = 40;
    for (const std::string* text : {&smaller, &smallest}) {
      bool full = false;
      for (int k = 0; k < 10 && !full; ++k) {
        std::shared_ptr<Holder> filler = fillers.emplace_back(hold(*text, 4, n++, true));
        CO_ASSERT_TRUE(co_await testing::wait_until([&] { return filler->answered.load(); }));
        full = filler->later > 0;
      }
      EXPECT_TRUE(full) << "the strangers could not fill the room";
      CO_ASSERT_TRUE(full);
    }
    std::cout << fillers.size() - 2 << " smaller offers fill the rest\n";

    alpha.start_service();
    std::optional<IpcConnection> a = co_await connect_when_ready(rt, alpha.dir.path());
    CO_ASSERT_TRUE(a);
    CO_ASSERT_TRUE(co_await sees_online(*a, beta.id));
    const auto started = Clock::now();
    std::vector<testing::RunningProgram> sends;
    for (const fs::path& folder : {photos, notes}) {
      sends.push_back(
          testing::start_program(WF_PROGRAM, {"send", "beta", folder.string()}, alpha.env()));
    }
    for (testing::RunningProgram& send : sends) {
      // The sender's pauses between attempts grow to minutes.
      const bool sent = send.wait_for_output("Sent", 15 * 60 * 1000, true);
      EXPECT_TRUE(sent) << send.err().substr(send.err().size() -
                                             std::min<std::size_t>(send.err().size(), 2000));
      // A send still trying is ended with its handle.
      if (sent) {
        EXPECT_EQ(send.wait().exit_status, 0);
      }
    }
    std::cout << "both sends ended after "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
              << " s\n";
    // The strangers went on all the while, and what did not move gave way
    // (which its stranger learns a little later, when it sends again).
    for (std::size_t i = 0; i < strangers.size(); ++i) EXPECT_TRUE(strangers[i]->running) << i;
    auto gave_way = [&] {
      int ended = 0;
      for (const auto& h : strangers) ended += h->ended;
      for (const auto& h : fillers) ended += h->ended;
      return ended;
    };
    EXPECT_TRUE(co_await testing::wait_until([&] { return gave_way() > 0; }));
    for (std::size_t i = 0; i < strangers.size(); ++i) {
      const Holder& h = *strangers[i];
      std::cout << "stranger " << i + 1 << ": " << h.accepted << " accepted, " << h.ended
                << " ended under it, " << h.later << " told to come later\n";
    }
    for (auto& holder : strangers) *holder->stop = true;
    for (auto& holder : fillers) *holder->stop = true;
    for (auto& task : holding) co_await task.join();
  }());
  const long peak_kib = status_kib(pid, "VmHWM");
  std::cout << "receiver's peak memory: " << peak_kib << " KiB\n";
  if (!testing::kMemoryBoundsHold) {
    std::cout << testing::kMemoryBoundsSkipped << "\n";
    return;
  }
  EXPECT_LT(peak_kib, 64 * 1024);
}

// Files a sender that reads nothing offers, and the length of each path:
// offers of some 6 MB each.
constexpr int kUnreadFiles = 3000;
constexpr std::size_t kUnreadPathBytes = 2000;

// An offer under `tid` of kUnreadFiles files of one byte in the folder "d",
// each path kUnreadPathBytes long: nine folders of 199-byte names, the same
// for all, then the file's own name.
Offer long_paths_offer(const std::string& tid) {
  std::string folder = "d";
  for (int i = 0; i < 9; ++i) folder += "/" + std::string(199, 'q');
  Offer o;
  o.tid = tid;
  o.tops = {OfferTop{"d", true}};
  for (int i = 0; i < kUnreadFiles; ++i) {
    std::string rel = folder + "/" + std::to_string(i) + "-";
    rel.resize(kUnreadPathBytes, 'p');
    o.files.push_back(OfferFile{std::move(rel), 1});
  }
  o.total = kUnreadFiles;
  return o;
}

// Sends every file of `offer` (each of one byte), never reading; false
// once a send failed. The task keeps its own offer.
asio::awaitable<bool> send_one_byte_files(RawPeer& peer, Offer offer) {
  const std::uint8_t byte = 'x';
  for (std::uint32_t idx = 0; idx < offer.files.size(); ++idx) {
    if (!co_await peer.begin(offer.tid, idx)) co_return false;
    if (!co_await peer.data(Bytes(&byte, 1))) co_return false;
    if (!co_await peer.done(offer.tid, idx, Bytes(&byte, 1))) co_return false;
  }
  co_return true;
}

// What a sender that reads nothing saw of its connection.
struct UnreadSender {
  std::string tid;
  std::unique_ptr<RawPeer> peer;
  std::optional<TaskHandle<bool>> sending;
  bool accepted = false;
  // What came of its offer when it was not accepted.
  std::string not_accepted;
  // The last moment a byte moved on the connection, either way.
  Clock::time_point last_moved;
  // When the device let the connection go, if it did.
  std::optional<Clock::time_point> let_go;
};

// The connection's state (TCP_ESTABLISHED, TCP_CLOSE, ...) as `fd` sees
// it; -1 when it cannot tell.
int connection_state(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return info.tcpi_state;
}

// The bytes that arrived on `fd` unread, and those it has not yet had
// taken by the other side: while its owner reads nothing and writes only
// when there is room, they change only when a byte moves.
std::pair<int, int> queues_of(int fd) {
  int in = -1, out = -1;
  (void)::ioctl(fd, SIOCINQ, &in);
  (void)::ioctl(fd, SIOCOUTQ, &out);
  return {in, out};
}

// Device `key`, with a small window, offers long_paths_offer() under
// `sender.tid`, sends every file and reads nothing. Its connection is
// watched until the device lets it go, or until no byte has moved on it
// for `give_up`; `sender` keeps what was seen, and the connection, open
// for as long as the device holds it.
asio::awaitable<void> read_nothing(RuntimeHandle rt, asio::ip::tcp::endpoint to, std::uint8_t key,
                                   Clock::duration give_up, UnreadSender& sender) {
  sender.peer = std::make_unique<RawPeer>(key, ConnectionKind::Transfer);
  RawPeer& peer = *sender.peer;
  peer.limit_receive_buffer(4096);
  const Clock::time_point began = Clock::now();
  auto after = [&] {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    return " after " + std::to_string(took.count()) + " ms";
  };
  if (!co_await peer.greet(rt, to, "unread")) {
    sender.not_accepted = "its greeting failed" + after();
    co_return;
  }
  Offer offer = long_paths_offer(sender.tid);
  const std::optional<Frame> answer = co_await peer.offer(offer, testing::kPatience);
  sender.accepted = answer && std::holds_alternative<frame::Accept>(*answer);
  if (!sender.accepted) {
    sender.not_accepted =
        (answer ? "answered " + frame_to_json(*answer).substr(0, 200) : "no answer") + after();
    co_return;
  }
  sender.sending.emplace(rt.spawn(send_one_byte_files(peer, std::move(offer))));
  const int fd = peer.native_socket();
  std::pair<int, int> seen = queues_of(fd);
  sender.last_moved = Clock::now();
  bool poked = false;
  for (;;) {
    co_await sleep_for(testing::kPollStep);
    // The queues first: what they show of a close, the state shows too.
    const std::pair<int, int> queues = queues_of(fd);
    const int state = connection_state(fd);
    if (state == TCP_CLOSE) {
      sender.let_go = Clock::now();
      co_return;
    }
    if (queues != seen) {
      seen = queues;
      sender.last_moved = Clock::now();
    }
    // A device that closed after reading all that came: a few bytes it
    // never reads turn its close into a reset.
    if (state == TCP_CLOSE_WAIT && !poked && sender.sending->is_finished()) {
      const std::uint8_t unread[] = {0, 1, 0};
      (void)::send(fd, unread, sizeof unread, MSG_NOSIGNAL | MSG_DONTWAIT);
      poked = true;
    }
    if (Clock::now() - sender.last_moved > give_up) co_return;
  }
}

// On a loopback of MTU 1,500, ten new keys in turn, 5 s apart, each with a
// small window, offer 3,000 files under 2,000-byte paths, send them all and
// read nothing: the receiver's confirmations back up until its writes wait.
// With the stall limit at 3 s, every one of their transfers ends
// interrupted, and its connection is let go, within the stall limit and a
// few seconds of the last byte that moved on it (the receiver sets the
// row's end before it lets the connection go), and the receiver stays
// below 64 MB throughout. Before this was mended none of them ended, and
// their offers piled up. Under AddressSanitizer, where every step of the
// receiver takes some times as long and the tests run many at once, the
// few seconds are a minute: the receiver works through what arrived before
// its writes wait, and that work counts from the last byte moved.
TEST(StalledTransfers, SendersThatReadNothingAreLetGoWithinTheStallLimit) {
  constexpr auto kStall = 3s;
  constexpr auto kApart = 5s;
  constexpr auto kLeeway = testing::kUnderAddressSanitizer ? 60s : 10s;
  constexpr int kSenders = 10;
  std::string why_not;
  std::optional<testing::LoopbackNamespace> space =
      testing::LoopbackNamespace::create(1500, why_not);
  if (!space) GTEST_SKIP() << "network namespaces cannot be created here: " << why_not;
  TestDevice beta;
  beta.prepare(device("beta"), {});
  std::vector<testing::EnvChange> env = beta.env();
  env.push_back({"WF_TRANSFER_IDLE_SECONDS", std::to_string(kStall.count())});
  beta.service.emplace(space->start(WF_SERVICE_PROGRAM, {}, env));
  ASSERT_TRUE(beta.service->started());
  const int pid = beta.service->pid();
  std::optional<testing::LoopbackNamespace::Inside> inside = space->enter(why_not);
  ASSERT_TRUE(inside) << why_not;
  std::vector<UnreadSender> senders(kSenders);
  // The receiver's row of each sender's transfer once all were watched.
  std::map<std::string, std::optional<TransferSnapshot>> rows;
  {
    // Its threads are made inside the namespace.
    auto runtime = Runtime::create(4);
    ASSERT_TRUE(runtime.ok());
    runtime.value()->block_on([&]() -> asio::awaitable<void> {
      RuntimeHandle rt = runtime.value()->handle();
      std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
      CO_ASSERT_TRUE(b);
      std::vector<TaskHandle<void>> watching;
      const Clock::time_point first = Clock::now();
      for (int i = 0; i < kSenders; ++i) {
        co_await sleep_for(first + i * kApart - Clock::now());
        UnreadSender& sender = senders[i];
        sender.tid = "unread-" + std::to_string(10 + i) + "-";
        sender.tid.resize(kMaxTransferIdBytes, 'x');
        watching.push_back(rt.spawn(read_nothing(
            rt, endpoint_of(beta), static_cast<std::uint8_t>(20 + i), kStall + kLeeway, sender)));
      }
      for (TaskHandle<void>& task : watching) co_await task.join();
      // Asked, not taken from the events: a test process that falls behind
      // them misses some.
      for (const UnreadSender& sender : senders) {
        Request ask = Request::TransferStatus{sender.tid, Direction::In};
        auto reply = co_await call(b->client, std::move(ask));
        const auto* status = reply_as<Reply::TransferStatus>(reply);
        if (status != nullptr) rows[sender.tid] = status->transfer;
      }
      // Their sockets and tasks live on this runtime: they go before it.
      for (UnreadSender& sender : senders) {
        if (sender.sending) {
          sender.sending->abort();
          (void)co_await sender.sending->join();
          sender.sending.reset();
        }
        sender.peer.reset();
      }
    }());
  }
  inside.reset();

  const long peak_kib = status_kib(pid, "VmHWM");
  for (const UnreadSender& sender : senders) {
    const std::string who = sender.tid.substr(0, 9);
    EXPECT_TRUE(sender.accepted) << who << ": " << sender.not_accepted;
    if (!sender.accepted) continue;
    if (sender.let_go) {
      std::cout << who << " let go "
                << std::chrono::duration_cast<std::chrono::milliseconds>(*sender.let_go -
                                                                         sender.last_moved)
                       .count()
                << " ms after its last byte moved\n";
    }
    EXPECT_TRUE(sender.let_go) << who << ": its connection still held "
                               << (kStall + kLeeway).count() << " s after its last byte moved";
    const std::optional<TransferSnapshot>& row = rows[sender.tid];
    EXPECT_TRUE(row.has_value()) << who << ": the receiver has no row of it";
    if (!row) continue;
    std::cout << who << " ended with " << row->files_done << " of " << kUnreadFiles
              << " files done: " << row->error.value_or("") << "\n";
    EXPECT_EQ(row->state, TransferState::Interrupted) << who;
  }
  std::cout << "receiver's peak memory: " << peak_kib << " KiB\n";
  if (!testing::kMemoryBoundsHold) {
    std::cout << testing::kMemoryBoundsSkipped << "\n";
    return;
  }
  EXPECT_LT(peak_kib, 64 * 1024);
}

}  // namespace
}  // namespace wf
