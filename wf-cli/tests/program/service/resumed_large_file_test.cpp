// A large file taken up again after its receiver was killed, against the
// real programs: `wf send` of a folder of a 2 GiB file and 3,000 small
// files, the receiving service killed with SIGKILL once it holds 1.5 GiB of
// the large file and started again with a stall limit of one second,
// while strangers press for room. Both sides then read back the 1.5 GiB
// that arrived, each taking longer than the receiver waits for a message;
// and the receiver, held (SIGSTOP) as it reads back, every run, is slower
// at it than its sender by three times the sender's own stall limit, as a
// small device is. The attempt after the restart must go through all the
// same, to the last byte, and the transfer must never give way. The
// strangers press until the transfer has gone on well past what arrived:
// from there on, with a stall limit of a second, its pace of a MiB a
// second is the machine's own, which a crowded machine may miss for a
// moment. No time is set for the transfer to end, which on a crowded
// machine takes what it takes: the test fails when it breaks, gives way,
// or stands still for longer than its sender would wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/two_devices.h"
#include "node/raw_peer.h"
#include "node/transfer_table.h"
#include "platform/process_status.h"
#include "platform/unique_fd.h"
#include "secure/sha256.h"
#include "service_programs.h"
#include "store/ids_and_text.h"
#include "transfer/held_offers.h"
#include "transfer/resume_folder.h"
#include "transfer/send.h"
#include "transfer/space_claims.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::connect_when_ready;
using testing::sees_online;
using testing::TestDevice;
using testing_support::is_kind;
using testing_support::RawPeer;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kBigFile = 2048 * kMiB;
constexpr std::uint64_t kKillAt = 1536 * kMiB;
constexpr int kSmallFiles = 3000;
constexpr std::chrono::seconds kStallLimit{1};
// The sender's: long enough that a receiver slowed by a crowded machine,
// once it reads on, does not make it give up, and short beside how long
// its receiver is held.
constexpr std::chrono::seconds kSenderStallLimit{5};
// How often the strangers send or offer again: three times per stall
// limit.
constexpr std::chrono::milliseconds kStrangersEvery = std::chrono::milliseconds(kStallLimit) / 3;
// How far past what arrived before the restart the transfer goes on while
// the strangers press for room.
constexpr std::uint64_t kPressedFor = 64 * kMiB;

// The small files' folders and the end of each name, every name of 120
// characters (the most a received name keeps): paths of 368 bytes, so that
// the folder's offer holds some 1.3 MB at the receiver, more than any
// stranger's below. Transfers that do not move give way the largest first:
// this one would be the first.
const std::string kSmallFolder = "small-" + std::string(114, 's') + "/" + std::string(120, 't');
const std::string kNameEnd = "-" + std::string(110, 'n') + ".jpg";

// The large file's name, after the small files' folder: files go in the
// order of their names, so the small files have all arrived before the
// kill, and the attempt after it holds the large file's rest alone.
const std::string kBigName = "video.mkv";

// The folder "album": the small files and the large file; gives the offer
// its sender makes of it (without its id).
Offer make_album(const fs::path& album) {
  Offer offer;
  offer.tops = {OfferTop{"album", true}};
  offer.dirs = {"album", "album/" + kSmallFolder.substr(0, kSmallFolder.find('/')),
                "album/" + kSmallFolder};
  fs::create_directories(album / kSmallFolder);
  testing::write_random_file(album / kBigName, kBigFile, 21);
  for (int i = 0; i < kSmallFiles; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", i);
    const std::string name = number + kNameEnd;
    const std::uint64_t size = 1 + (i * 7919) % 8192;
    testing::write_random_file(album / kSmallFolder / name, size, 100 + i);
    offer.files.push_back(OfferFile{"album/" + kSmallFolder + "/" + name, size});
  }
  offer.files.push_back(OfferFile{"album/" + kBigName, kBigFile});
  offer.total = 0;
  for (const OfferFile& f : offer.files) offer.total += f.size;
  return offer;
}

// What `offer` holds at the receiver once decoded.
std::size_t held_by(Offer offer) {
  offer.tid = std::string(32, 'a');
  Result<Frame> frame = frame_from_json(frame_to_json(frame::Offer{std::move(offer)}));
  EXPECT_TRUE(frame.ok());
  return frame ? offer_memory(std::get<frame::Offer>(*frame).offer) : 0;
}

// The SHA-256 of the file at `path`, in hex; empty when it cannot be read.
std::string digest_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Sha256 digest;
  std::vector<char> block(4 * kMiB);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    digest.update(Bytes(reinterpret_cast<const std::uint8_t*>(block.data()),
                        static_cast<std::size_t>(in.gcount())));
  }
  return hex_encode(digest.finish());
}

// A stranger's offer under `tid`: its first file of 16 MiB, never finished
// by its trickle, then one-byte files under paths of 3,000 bytes; some
// 0.6 MB held at the receiver.
Offer stranger_offer(std::string tid) {
  Offer o;
  o.tid = std::move(tid);
  o.tops = {OfferTop{"d", true}};
  for (int i = 0; i < 200; ++i) {
    std::string rel = "d/" + std::to_string(i) + "-";
    rel.resize(3000, 'p');
    o.files.push_back(OfferFile{std::move(rel), i == 0 ? 16 * kMiB : 1});
  }
  o.total = 16 * kMiB + 199;
  return o;
}

// What a stranger (hold_room) did.
struct Holder {
  std::atomic<int> accepted{0};  // offers accepted
  std::atomic<int> later{0};     // offers told to come again later
  std::atomic<int> ended{0};     // transfers ended under it while it trickled
  std::atomic<bool> answered{false};
  std::string said;  // its first refusal, once answered (read after `answered`)
};

// A stranger, device `device`, that offers under `tid` until `stop`, and
// again after `every` whenever its transfer ends or it is told to come
// again later. One that `stays` holds the room its offer takes for as long
// as it can: once accepted it sends a byte of the first file every `every`,
// never moving, going on from what arrived; with `once`, a first offer told
// to come again later ends it. One that does not stay leaves at once when
// accepted, and so presses for room all the time: each of its offers that
// is not told to come again later has made a transfer that does not move
// give way, unless the room was free.
asio::awaitable<void> hold_room(RuntimeHandle rt, asio::ip::tcp::endpoint to, std::string tid,
                                std::uint8_t device, Clock::duration every, bool stays, bool once,
                                std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<Holder> holder) {
  while (!*stop) {
    RawPeer peer(device, ConnectionKind::Transfer);
    std::optional<Frame> answer;
    const bool greeted = co_await peer.greet(rt, to, "stranger");
    if (greeted) answer = co_await peer.offer(stranger_offer(tid), testing::kPatience);
    const auto* accept = answer ? std::get_if<frame::Accept>(&*answer) : nullptr;
    const auto* error = answer ? std::get_if<frame::Error>(&*answer) : nullptr;
    if (accept != nullptr) {
      ++holder->accepted;
      holder->answered = true;
      if (stays) {
        std::uint64_t offset = 0;
        for (const ResumePoint& point : accept->resume) {
          if (point.idx == 0) offset = point.offset;
        }
        bool trickled = co_await peer.begin(tid, 0, offset);
        if (trickled) trickled = co_await peer.trickle(stop, every);
        if (!trickled) ++holder->ended;
      }
    } else if (error != nullptr && error->code == kStorageErrorCode) {
      ++holder->later;
      if (!holder->answered) holder->said = error->message;
      holder->answered = true;
      if (once && holder->accepted == 0) break;
    }
    peer.close();
    co_await sleep_for(every);
  }
}

// The largest partial file in the resume folder `folder` and its bytes; an
// empty path and 0 when there is none.
std::pair<fs::path, std::uint64_t> largest_part(const fs::path& folder) {
  std::pair<fs::path, std::uint64_t> largest;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".part") continue;
    std::error_code size_error;
    const std::uint64_t size = it->file_size(size_error);
    if (!size_error && size >= largest.second) largest = {it->path(), size};
  }
  return largest;
}

// Keeps a stopped program going again, whatever way the test leaves.
struct ContinuedAtEnd {
  TestDevice& device;
  ~ContinuedAtEnd() {
    if (device.service && device.service->started()) device.service->send_signal(SIGCONT);
  }
};

// The bytes the service of `device` has read from files so far (its
// connections' bytes are received, not read, and do not count).
std::uint64_t bytes_read(const TestDevice& device) {
  const std::optional<std::string> io = testing::proc_field(device.service->pid(), "io", "rchar");
  return io ? std::strtoull(io->c_str(), nullptr, 10) : 0;
}

// Whether the process `pid` holds the file `path` open.
bool holds_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code same_error;
    if (fs::equivalent(it->path(), path, same_error)) return true;
  }
  return false;
}

// Whether every thread of the process `pid` has stopped.
bool stopped(pid_t pid) {
  const std::vector<testing::ThreadState> threads = testing::thread_states(pid);
  return !threads.empty() &&
         std::all_of(threads.begin(), threads.end(), [](const auto& t) { return t.state == 'T'; });
}

// The receiver held as it reads back its part, until its sender has read
// back its own and its data has waited for it for a while. The receiver is
// caught as it opens its part to read it back, however fast it reads: a
// lease on the part (taken before the sender goes on, while nothing else
// has it open) makes that open wait until the lease is let go, and tells
// its holder. The receiver is then stopped (SIGSTOP) before its open is
// through, and the lease let go.
class SlowReadBack {
 public:
  // `part`: the receiver's partial file, of `size` bytes, which each side
  // reads back; `wait`: how long the data waits once the sender has read
  // back its own.
  SlowReadBack(TestDevice& sender, TestDevice& receiver, fs::path part, std::uint64_t size,
               Clock::duration wait)
      : sender_(sender),
        receiver_(receiver),
        part_(std::move(part)),
        size_(size),
        wait_(wait),
        sender_from_(bytes_read(sender)),
        lease_(::open(part_.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!lease_.is_open() || ::fcntl(lease_.get(), F_SETLEASE, F_WRLCK) != 0) {
      failed_ = "no lease on " + part_.string() + ": " + std::strerror(errno);
      lease_.reset();
      return;
    }
    // The lease's holder is told of an open by a signal, SIGIO, which
    // would end the test: no one is told.
    (void)::fcntl(lease_.get(), F_SETOWN, 0);
  }

  // Looked at often while the transfer goes on after the restart.
  void step() {
    if (!failed_.empty()) return;
    switch (state_) {
      case State::Leased: {
        // An open waits for the lease, which then reads as let go.
        if (::fcntl(lease_.get(), F_GETLEASE) == F_WRLCK) return;
        const pid_t pid = receiver_.service->pid();
        receiver_.service->send_signal(SIGSTOP);
        if (!testing::block_until([&] { return stopped(pid); }, testing::kPatience, 1ms)) {
          failed_ = "the receiver did not stop";
        } else if (holds_open(pid, part_)) {
          // The kernel lets an open through after a while (45 s unless set
          // otherwise) when the lease is not let go.
          failed_ = "the receiver had opened its part before it was held";
        }
        lease_.reset();
        if (!failed_.empty()) {
          receiver_.service->send_signal(SIGCONT);
          return;
        }
        state_ = State::Held;
        return;
      }
      case State::Held: {
        if (!sender_done_ && bytes_read(sender_) - sender_from_ >= size_) {
          sender_done_ = Clock::now();
        }
        if (!sender_done_ || Clock::now() < *sender_done_ + wait_) return;
        receiver_.service->send_signal(SIGCONT);
        state_ = State::Released;
        return;
      }
      case State::Released: return;
    }
  }

  // What went wrong so far; empty while all goes as meant.
  const std::string& failed() const { return failed_; }

  // What went wrong, for the test's output; empty when the receiver was
  // held as meant and let go.
  std::string missed() const {
    if (!failed_.empty()) return failed_;
    switch (state_) {
      case State::Released: return {};
      case State::Leased: return "the receiver never opened its part";
      case State::Held: return "the sender never read back its part";
    }
    return {};
  }

 private:
  enum class State { Leased, Held, Released };
  TestDevice& sender_;
  TestDevice& receiver_;
  const fs::path part_;
  const std::uint64_t size_;
  const Clock::duration wait_;
  const std::uint64_t sender_from_;
  platform::UniqueFd lease_;
  State state_ = State::Leased;
  std::string failed_;
  std::optional<Clock::time_point> sender_done_;
};

TEST(ResumedLargeFile, ResumesAtOnceWithAStallLimitOfASecondWhileStrangersPressForRoom) {
  TestDevice alpha, beta;
  testing::TempDir source;
  // The source and the received copy, beside the free space the receiver
  // keeps and the strangers' claims.
  for (const std::string& dir : {source.path(), beta.downloads.path()}) {
    const std::optional<std::uint64_t> free = known_free_space(dir);
    if (!free || *free < 3 * kBigFile + 2048 * kMiB) {
      GTEST_SKIP() << "needs " << (3 * kBigFile + 2048 * kMiB) / kMiB << " MiB free in " << dir
                   << ", has " << (free ? *free / kMiB : 0);
    }
  }
  const auto started = Clock::now();
  const fs::path album = fs::path(source.path()) / "album";
  const Offer album_offer = make_album(album);
  const std::size_t album_holds = held_by(album_offer);
  const std::size_t stranger_holds = held_by(stranger_offer("x"));
  std::cout << "the album's offer holds " << album_holds << " bytes at the receiver, a stranger's "
            << stranger_holds << "\n";
  ASSERT_GT(album_holds, HeldOfferLimits{}.small);
  ASSERT_LT(stranger_holds, album_holds);
  const std::string big_digest = digest_of(album / kBigName);
  std::cout << "files written in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
            << " s\n";

  // Each dials the other when it starts: the receiver, started again, is
  // met at once.
  alpha.prepare(testing::accepting_device("alpha"), {beta.address()});
  beta.prepare(testing::accepting_device("beta"), {alpha.address()});
  beta.start_service();
  ASSERT_TRUE(beta.service->started());
  const fs::path partial = fs::path(beta.downloads.path()) / kPartialFolderName;
  std::optional<testing::RunningProgram> send;
  bool finished = false;
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime.ok());
  runtime.value()->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime.value()->handle();
    std::optional<IpcConnection> b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);
    std::vector<testing::EnvChange> alpha_env = alpha.env();
    alpha_env.push_back({"WF_TRANSFER_IDLE_SECONDS", std::to_string(kSenderStallLimit.count())});
    alpha.service.emplace(testing::start_program(WF_SERVICE_PROGRAM, {}, alpha_env));
    CO_ASSERT_TRUE(alpha.service->started());
    ContinuedAtEnd continued{alpha};
    std::optional<IpcConnection> a = co_await connect_when_ready(rt, alpha.dir.path());
    CO_ASSERT_TRUE(a);
    CO_ASSERT_TRUE(co_await sees_online(*a, beta.id));
    send.emplace(testing::start_program(WF_PROGRAM, {"send", "beta", album.string()}, alpha.env()));
    CO_ASSERT_TRUE(send->started());
    auto first = co_await testing::next_event(
        a->messages, is_kind<Event::Transfer>([](const Event::Transfer& t) {
          return t.transfer.dir == Direction::Out;
        }),
        60s);
    CO_ASSERT_TRUE(first);
    const std::string tid = std::get<Event::Transfer>(first->kind).transfer.tid;
    const fs::path folder = partial / resume_folder_name(alpha.id, tid);
    auto held = [&] { return largest_part(folder).second; };
    // What moves while the transfer goes on: what the sender reads of its
    // files, and what the receiver holds of the large file.
    auto moving = [&] { return bytes_read(alpha) + held(); };

    // The kill, once the receiver holds 1.5 GiB of the large file. The
    // sender is held meanwhile (SIGSTOP), so that the strangers hold all
    // the room before it comes back.
    std::uint64_t at_kill = 0;
    if (!co_await testing::wait_while_moving([&] { return (at_kill = held()) >= kKillAt; }, moving,
                                             testing::kPatience)) {
      const std::optional<TransferSnapshot> sending = co_await testing::listed_row(*a, tid);
      ADD_FAILURE() << "the transfer stood still for a minute with " << at_kill
                    << " bytes of the large file at the receiver; the sender's row: "
                    << (sending ? std::string(transfer_state_display_name(sending->state)) + " " +
                                      std::to_string(sending->done_bytes) + " bytes " +
                                      sending->error.value_or("")
                                : std::string("none"));
      co_return;
    }
    alpha.service->send_signal(SIGSTOP);
    beta.service->send_signal(SIGKILL);
    beta.service->wait();
    const auto [part, part_bytes] = largest_part(folder);
    at_kill = part_bytes;
    std::vector<testing::EnvChange> env = beta.env();
    env.push_back({"WF_TRANSFER_IDLE_SECONDS", std::to_string(kStallLimit.count())});
    beta.service.emplace(testing::start_program(WF_SERVICE_PROGRAM, {}, env));
    CO_ASSERT_TRUE(beta.service->started());
    ContinuedAtEnd beta_continued{beta};
    b = co_await connect_when_ready(rt, beta.dir.path());
    CO_ASSERT_TRUE(b);

    // Strangers of four devices fill all the room that devices may hold
    // together, and three more, one offer each, press for it: each that
    // is ended offers again as a device that holds nothing else, and so
    // makes a transfer that does not move give way.
    const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), beta.port);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto stop_pressing = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<Holder>> fillers, pressers;
    std::vector<TaskHandle<void>> holding;
    auto hold = [&](std::uint8_t device, int n, bool stays) {
      auto holder = std::make_shared<Holder>();
      holding.push_back(
          rt.spawn(hold_room(rt, to, "stranger-" + std::to_string(n), device, kStrangersEvery,
                             stays, stays, stays ? stop : stop_pressing, holder)));
      return holder;
    };
    bool full = false;
    int n = 0;
    for (std::uint8_t device = 1; device <= 8 && !full; ++device) {
      for (bool device_full = false; !device_full && !full;) {
        std::shared_ptr<Holder> filler = fillers.emplace_back(hold(device, ++n, true));
        CO_ASSERT_TRUE(co_await testing::wait_until([&] { return filler->answered.load(); }));
        if (filler->later == 0) continue;
        full = filler->said == kAllOffersFull;
        device_full = true;
      }
    }
    EXPECT_TRUE(full) << "the strangers could not fill the room";
    CO_ASSERT_TRUE(full);
    for (std::uint8_t device = 20; device < 23; ++device) {
      pressers.push_back(hold(device, ++n, false));
    }
    // Each has made room once: the room is full of transfers that do not
    // move.
    const bool pressed = co_await testing::wait_until([&] {
      for (const auto& p : pressers) {
        if (p->accepted == 0) return false;
      }
      return true;
    });
    EXPECT_TRUE(pressed) << "the pressing strangers never got in";
    CO_ASSERT_TRUE(pressed);
    std::cout << fillers.size() << " offers of strangers fill the room, " << pressers.size()
              << " more press for it\n";

    // The sender goes on: it finds the receiver back, and the transfer goes
    // on from what arrived, to its end, without another interruption.
    // The offers the pressing strangers have made so far.
    auto presses = [&] {
      int made = 0;
      for (const auto& p : pressers) made += p->accepted + p->later;
      return made;
    };
    const int presses_before = presses();
    int presses_to_data = 0;
    std::uint64_t went_on_from = 0;  // what the receiver held as the data went on
    SlowReadBack slow(alpha, beta, part, at_kill, 3 * kSenderStallLimit);
    if (!slow.failed().empty()) {
      ADD_FAILURE() << "the receiver cannot be held as it reads back: " << slow.failed();
      co_return;
    }
    // The longest the transfer may stand still after the restart: as long
    // as its sender waits for a receiver that reads back its part (the
    // part's time at the slowest pace it allows, and its stall limit), and
    // a minute more.
    const Clock::duration still =
        read_back_allowance(at_kill) + kSenderStallLimit + testing::kPatience;
    const auto resumed_at = Clock::now();
    alpha.service->send_signal(SIGCONT);
    std::optional<TransferSnapshot> row;
    std::optional<std::uint64_t> resumed_from;
    std::optional<Clock::duration> moved_after;
    std::optional<std::string> broke;
    const bool done = co_await testing::wait_while_moving(
        [&]() -> asio::awaitable<bool> {
          // The receiver's row of each attempt: none may stop short.
          while (auto m = b->messages.try_recv()) {
            auto* event = std::get_if<BackendMsg::Event>(&m->kind);
            const auto* t = event ? std::get_if<Event::Transfer>(&event->event->kind) : nullptr;
            if (t == nullptr || t->transfer.tid != tid) continue;
            if (t->transfer.state == TransferState::Active && !resumed_from) {
              resumed_from = t->transfer.done_bytes;
            }
            if (t->transfer.state == TransferState::Interrupted ||
                t->transfer.state == TransferState::Failed) {
              broke = t->transfer.error.value_or("") + " (with " +
                      std::to_string(t->transfer.done_bytes) + " bytes and " +
                      std::to_string(t->transfer.files_done) + " files there)";
            }
          }
          if (!moved_after && held() > at_kill) {
            moved_after = Clock::now() - resumed_at;
            presses_to_data = presses() - presses_before;
            went_on_from = held();
          }
          if (moved_after && held() > went_on_from + kPressedFor) *stop_pressing = true;
          slow.step();
          row = co_await testing::listed_row(*a, tid);
          // The sender's row, asked for, tells of a give-way too: a test
          // that falls behind the receiver's events misses some of them.
          if (!broke && row && row->state == TransferState::Interrupted &&
              row->error.value_or("").find(kGaveWay) != std::string::npos) {
            broke = "the sender's row: " + *row->error;
          }
          co_return broke || (row && is_finished(row->state));
        },
        moving, still, 5ms);
    const auto took = Clock::now() - resumed_at;
    auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::cout << "killed at " << at_kill << " bytes held; after the restart the transfer went on"
              << " from " << (resumed_from ? std::to_string(*resumed_from) : std::string("?"))
              << " bytes, the part grew " << (moved_after ? std::to_string(ms(*moved_after)) : "?")
              << " ms after the sender went on, and it ended " << ms(took) << " ms after\n";
    // Every run tests the sender's wait for a receiver that reads back.
    const std::string missed = slow.missed();
    EXPECT_EQ(missed, "") << "the receiver was not held as it read back";
    if (missed.empty()) {
      std::cout << "the receiver was held as it opened its part to read it back, until its"
                << " sender had read back its own and its data had waited "
                << (3 * kSenderStallLimit).count() << " s\n";
    }
    EXPECT_FALSE(broke) << "the attempt after the restart ended: " << broke.value_or("");
    EXPECT_TRUE(done) << "the transfer stood still for " << ms(still) / 1000
                      << " s after the restart; the receiver held " << held()
                      << " bytes of the large file";
    EXPECT_TRUE(row && row->state == TransferState::Done)
        << (row ? std::string(transfer_state_display_name(row->state)) + ": " +
                      row->error.value_or("")
                : std::string("not listed"));

    const int presses_in_all = presses() - presses_before;
    *stop = true;
    *stop_pressing = true;
    for (auto& task : holding) co_await task.join();
    int gave_way = 0;
    for (const auto& h : fillers) gave_way += h->ended;
    std::cout << "the pressing strangers offered " << presses_to_data
              << " times before the data went on after the restart, " << presses_in_all
              << " times in all; " << gave_way
              << " of the strangers' transfers gave way meanwhile\n";
    finished = done && !broke;
  }());
  if (!finished) return;

  const testing::ProgramRun run = send->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;

  fs::path received;
  for (const auto& entry : fs::directory_iterator(beta.downloads.path())) {
    if (entry.path().filename().string().ends_with("__album")) received = entry.path();
  }
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(digest_of(received / kBigName), big_digest);
  int same = 0;
  for (int i = 0; i < kSmallFiles; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", i);
    const fs::path rel = fs::path(kSmallFolder) / (number + kNameEnd);
    if (testing::same_content(received / rel, album / rel)) ++same;
  }
  EXPECT_EQ(same, kSmallFiles);
  std::cout << "the test took "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
            << " s\n";
}

}  // namespace
}  // namespace wf
