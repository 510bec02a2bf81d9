// One `wf send` of a large file and a folder of many small files, while the
// receiving service program is killed with SIGKILL ten times and the sending
// one ten times, each started again on its own data folder at once. Every
// kill comes at a point read from the transfer's state: bytes in the
// receiver's partial file while the large file arrives, lines of its
// done.log while the small files do. At the end every file is there once,
// byte for byte, with no numbered second copy, and neither side keeps a
// resume folder or an outbox job.
//
// The receiver runs in a network namespace of its own, and the sender
// reaches it through a relay that lets each attempt send only a little past
// its kill point and holds the rest unread: however fast the machine, the
// attempt under way reaches its point and cannot end before the kill, and
// however slow, it is still under way on both sides when the kill comes.
// Skipped where namespaces cannot be made (not root).
//
// The sizes are smaller than a real run's so that the test stays short on a
// busy machine; WF_FULL_KILL_RUN=1 in the environment runs it with a 512 MiB
// file and 2,000 small files.
//
// A second test kills only the receiver, during one `wf send` of a 512 MiB
// file, and starts it again a moment later, without waiting for the sender
// to see the attempt end: the sender takes the transfer up again at once,
// also when the receiver was back before the sender knew it had gone.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "node/transfer_table.h"
#include "relayed_pair.h"
#include "transfer/incoming_file.h"
#include "transfer/resume_folder.h"
#include "transfer/send.h"
#include "transfer_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::connect_when_ready;
using testing::TestDevice;

constexpr int kKillsEach = 10;
constexpr std::uint64_t kMiB = 1 << 20;

struct Sizes {
  std::uint64_t big_file;
  int small_files;
};

Sizes run_sizes() {
  const char* full = std::getenv("WF_FULL_KILL_RUN");
  if (full != nullptr && std::string(full) == "1") return {512ull << 20, 2000};
  return {128ull << 20, 2000};
}

// Who is killed, and at which point of the transfer: a share of the large
// file's bytes, or of the small files.
struct Kill {
  bool receiver;
  bool in_big_file;
  int percent;
};

// Half of each side's kills during the large file, half during the small
// files; in each part the receiver's first, then the sender's, at rising
// points that leave the end (and so the last "ok") alone.
std::vector<Kill> kill_plan() {
  std::vector<Kill> plan;
  for (bool big : {true, false}) {
    // An attempt may pass a point by the room its frames are given (below):
    // the small files' points stay in the first part, so that each attempt
    // has far more left than that.
    int percent = big ? 5 : 2;
    const int step = big ? 8 : 4;
    for (bool receiver : {true, false}) {
      for (int i = 0; i < kKillsEach / 2; ++i, percent += step)
        plan.push_back({receiver, big, percent});
    }
  }
  return plan;
}

// A folder of `count` files of 1 byte to 8 KiB in 10 subfolders; gives the
// paths relative to the folder.
std::vector<std::string> make_tree(const fs::path& root, int count) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%05d.bin", i % 10, i);
    fs::create_directories((root / name).parent_path());
    testing::write_random_file(root / name, 1 + (i * 7919) % 8192, 1000 + i);
    files.push_back(name);
  }
  return files;
}

// The files of a received tree, relative to it.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) found.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The files that the receiver's resume folders list as done.
std::size_t files_done(const fs::path& partial) {
  std::size_t done = 0;
  std::error_code ec;
  for (fs::directory_iterator it(partial, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / std::string(kDoneLogName), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    done += parse_done_log(text).size();
  }
  return done;
}

// What the receiver holds of the transfer, as its resume folder says: the
// offered files' sizes in the order they are sent, the files received
// whole, and the bytes received of the others.
struct Held {
  std::vector<std::uint64_t> sizes;
  std::set<std::uint32_t> done;
  std::map<std::uint32_t, std::uint64_t> bytes;

  std::uint64_t bytes_of(std::uint32_t idx) const {
    const auto it = bytes.find(idx);
    return it == bytes.end() ? 0 : it->second;
  }
  // The bytes of file `idx` still to send.
  std::uint64_t missing(std::uint32_t idx) const {
    if (done.count(idx) != 0) return 0;
    return sizes[idx] - std::min(sizes[idx], bytes_of(idx));
  }
};

// The one resume folder under `partial`, read; nothing (the test failed)
// when there is none or its record cannot be read, or when the record does
// not offer `first` first: the plan's points in the large file assume it
// goes first.
std::optional<Held> held_in(const fs::path& partial, const std::string& first) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(partial, ec), end; !ec && it != end; it.increment(ec)) {
    folders.push_back(it->path());
  }
  if (folders.size() != 1) {
    ADD_FAILURE() << folders.size() << " resume folders in " << partial;
    return std::nullopt;
  }
  auto read = [&](std::string_view name) {
    std::ifstream in(folders[0] / std::string(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  Result<PartialMeta> meta = parse_partial_meta(read(kMetaFileName));
  if (!meta || meta->files.empty() || meta->files[0].first != first) {
    ADD_FAILURE() << "the receiver's record does not offer " << first << " first";
    return std::nullopt;
  }
  Held held;
  for (const auto& file : meta->files) held.sizes.push_back(file.second);
  held.done = parse_done_log(read(kDoneLogName));
  for (fs::directory_iterator it(folders[0], ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".part") continue;
    const std::string stem = it->path().stem().string();
    std::uint32_t idx = 0;
    const auto parsed = std::from_chars(stem.data(), stem.data() + stem.size(), idx);
    std::error_code size_error;
    const std::uint64_t size = it->file_size(size_error);
    if (parsed.ec == std::errc() && !size_error) held.bytes[idx] = size;
  }
  return held;
}

// Where a side is killed: bytes of the large file in the receiver's
// partial file, or files it received whole.
struct Point {
  bool in_big_file;
  std::uint64_t at;
};

// The point of `kill`, past what the receiver held when the attempt began,
// so that every attempt cut by a kill has moved.
Point point_of(const Kill& kill, const Held& held, const Sizes& sizes) {
  if (kill.in_big_file) {
    return {true, std::max<std::uint64_t>(sizes.big_file * kill.percent / 100,
                                          held.bytes_of(0) + 4 * kMiB)};
  }
  return {false, std::max<std::uint64_t>(1 + sizes.small_files * kill.percent / 100,
                                         held.done.size() + 5)};
}

// What an attempt sends besides file data, at most: the handshake, the
// greeting and the offer (a line for each offered file) at its start; a
// "begin" and a "done" for each file; the length, tag and type of each
// message of data (19 bytes of 65,537).
constexpr std::uint64_t kStartRoom = 64 * 1024;
constexpr std::uint64_t kOfferRoomPerFile = 128;
constexpr std::uint64_t kFrameRoomPerFile = 512;
std::uint64_t data_room(std::uint64_t data) { return data / 1024; }

// What the relay lets the attempt that begins with `held` send: all it
// takes for the receiver to hold `point` (for a file's bytes, also what
// the receiver keeps in memory before it writes them), and too little for
// the transfer to end. Nothing (the test failed) when the point lies too
// close to the end for that.
std::optional<std::uint64_t> budget_for(const Point& point, const Held& held) {
  std::uint64_t data = 0;
  std::uint64_t files = 0;
  std::uint64_t buffered = 0;
  if (point.in_big_file) {
    if (point.at >= held.sizes[0]) {
      ADD_FAILURE() << "a point at " << point.at << " bytes lies past the large file";
      return std::nullopt;
    }
    data = point.at - std::min(point.at, held.bytes_of(0));
    files = 1;
    buffered = kReceiveBuffer;
  } else {
    // Files go in the order of the offer, each whole before the next.
    std::uint64_t whole = held.done.size();
    for (std::uint32_t idx = 0; idx < held.sizes.size() && whole < point.at; ++idx) {
      if (held.done.count(idx) != 0) continue;
      data += held.missing(idx);
      ++files;
      ++whole;
    }
  }
  const std::uint64_t budget = data + data_room(data) + buffered + kStartRoom +
                               kOfferRoomPerFile * held.sizes.size() + kFrameRoomPerFile * files;
  std::uint64_t left = 0;
  for (std::uint32_t idx = 0; idx < held.sizes.size(); ++idx) left += held.missing(idx);
  if (budget >= left) {
    ADD_FAILURE() << "an attempt let through to " << point.at
                  << (point.in_big_file ? " bytes" : " files") << " could end before its kill";
    return std::nullopt;
  }
  return budget;
}

// Polls until the row `tid` of `link` is in `state`, for as long as its
// bytes or files move; false once they have stood still for a minute (four
// with `long_wait`).
asio::awaitable<bool> row_reaches(IpcConnection& link, std::string tid, TransferState state,
                                  bool long_wait = false) {
  std::optional<TransferSnapshot> row;
  bool answered = false;
  bool ended_elsewhere = false;
  const bool settled = co_await testing::wait_while_moving(
      [&]() -> asio::awaitable<bool> {
        row = co_await testing::listed_row(link, tid, &answered);
        ended_elsewhere = row && row->state != state && is_finished(row->state);
        co_return ended_elsewhere || (row && row->state == state);
      },
      [&] { return row ? row->done_bytes + row->files_done : 0; }, long_wait ? 240s : 60s, 20ms);
  if (ended_elsewhere) {
    ADD_FAILURE() << "the transfer ended " << transfer_state_display_name(row->state) << ": "
                  << row->error.value_or("");
    co_return false;
  }
  if (settled) co_return true;
  const std::string last = row        ? std::string(transfer_state_display_name(row->state))
                           : answered ? std::string("not listed")
                                      : std::string("no answer from the service");
  ADD_FAILURE() << "still " << last << " after the wait for " << transfer_state_display_name(state);
  co_return false;
}

// How long what the receiver holds may stand still while an attempt goes
// on to its point: its start, and both sides reading back what the
// receiver holds of a file of `size` bytes, at the slowest pace a sender
// allows, and a minute more.
Clock::duration still_for(std::uint64_t size) { return read_back_allowance(size) + 60s; }

// The id of the first outgoing transfer that `sender` tells of; empty when
// none within a minute.
asio::awaitable<std::string> first_outgoing_tid(IpcConnection& sender) {
  auto first = co_await testing::next_event(
      sender.messages, testing_support::is_kind<Event::Transfer>([](const Event::Transfer& t) {
        return t.transfer.dir == Direction::Out;
      }),
      60s);
  co_return first ? std::get<Event::Transfer>(first->kind).transfer.tid : std::string();
}

// Each side beside the other: the receiver in its namespace, and each
// dialling the other whenever it starts, so that a restarted side is met at
// once rather than at the other's next retry. A stalled attempt is held
// until its kill, however long the test takes to get there: neither side's
// idle limit ends it first.
class KilledTransfer : public testing::RelayedPair {
 protected:
  KilledTransfer() : RelayedPair(Dialling::Both) {}

  static constexpr const char* kHoldSeconds = "86400";

  void start_alpha() override {
    std::vector<testing::EnvChange> env = alpha_.env();
    env.push_back({"WF_TRANSFER_IDLE_SECONDS", kHoldSeconds});
    alpha_.service.emplace(testing::start_program(WF_SERVICE_PROGRAM, {}, env));
  }
  void start_beta_holding() {
    start_beta(std::string("export WF_TRANSFER_IDLE_SECONDS=") + kHoldSeconds);
  }
};

TEST_F(KilledTransfer, BothSidesKilledTenTimesLeaveOneExactCopyOfEveryFile) {
  const Sizes sizes = run_sizes();
  const Clock::duration still = still_for(sizes.big_file);
  const fs::path big = fs::path(source_.path()) / "big.bin";
  testing::write_random_file(big, sizes.big_file, 7);
  const fs::path tree = fs::path(source_.path()) / "tree";
  std::vector<std::string> tree_files = make_tree(tree, sizes.small_files);
  std::sort(tree_files.begin(), tree_files.end());
  const fs::path partial = fs::path(beta_.downloads.path()) / kPartialFolderName;
  // Before the first answer the receiver holds nothing, of the files as the
  // command offers them: the large file first.
  Held held;
  held.sizes.push_back(sizes.big_file);
  for (const std::string& rel : tree_files) held.sizes.push_back(fs::file_size(tree / rel));

  start_beta_holding();
  std::optional<testing::RunningProgram> send;
  bool finished = false;
  runtime_->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime_->handle();
    std::optional<IpcConnection> a, b;
    CO_ASSERT_TRUE(co_await connect_both(a, b));

    const std::vector<Kill> plan = kill_plan();
    Point point = point_of(plan[0], held, sizes);
    std::optional<std::uint64_t> budget = budget_for(point, held);
    CO_ASSERT_TRUE(budget);
    relay_->limit_diallers(budget);
    send.emplace(testing::start_program(WF_PROGRAM, {"send", "beta", big.string(), tree.string()},
                                        alpha_.env()));
    CO_ASSERT_TRUE(send->started());
    const std::string tid = co_await first_outgoing_tid(*a);
    CO_ASSERT_FALSE(tid.empty());

    for (std::size_t round = 0; round < plan.size(); ++round) {
      const Kill& kill = plan[round];
      TestDevice& victim = kill.receiver ? beta_ : alpha_;
      std::optional<IpcConnection>& victim_link = kill.receiver ? b : a;
      // The side that sees the other one killed.
      IpcConnection& other = kill.receiver ? *a : *b;
      // The kill cuts an attempt that is under way on both sides: a side
      // started again has taken the transfer up again, or the other side
      // would have no attempt of it to end.
      CO_ASSERT_TRUE(co_await row_reaches(other, tid, TransferState::Active, true));
      CO_ASSERT_TRUE(co_await row_reaches(*victim_link, tid, TransferState::Active, true));
      // The relay lets the attempt reach its point, past what the receiver
      // held before, and holds it a little beyond.
      bool reached = false;
      std::uint64_t at = 0;
      if (point.in_big_file) {
        reached = co_await testing::reaches([&] { return at = testing::partial_bytes(partial); },
                                            point.at, still);
      } else {
        reached =
            co_await testing::reaches([&] { return at = files_done(partial); }, point.at, still);
      }
      if (!reached) {
        ADD_FAILURE() << "kill " << round + 1 << ": the transfer stood still at " << at
                      << " before it reached " << point.at;
        co_return;
      }
      victim.service->send_signal(SIGKILL);
      victim.service->wait();
      std::cout << "kill " << round + 1 << ": " << (kill.receiver ? "receiver" : "sender") << " at "
                << at << (point.in_big_file ? " bytes\n" : " files\n");
      // The relay holds what the sender had sent past the budget, and with
      // it the end of the sender's connection: it ends the connection in
      // the sender's place.
      if (!kill.receiver) relay_->cut_open_connections();
      // The other side sees the end of the connection before this one comes
      // back, so that an offer never meets the transfer it continues. The
      // long wait: a receiver first syncs and saves the files it holds
      // whole.
      CO_ASSERT_TRUE(co_await row_reaches(other, tid, TransferState::Interrupted, true));
      // A receiver goes on writing what arrived before its sender was
      // killed until it shows the attempt interrupted: only now is all of
      // it on the disk, and the next attempt's budget can be counted from
      // it. The attempt after the last kill goes to the end.
      std::optional<Held> now = held_in(partial, big.filename().string());
      CO_ASSERT_TRUE(now);
      held = std::move(*now);
      if (round + 1 < plan.size()) {
        point = point_of(plan[round + 1], held, sizes);
        budget = budget_for(point, held);
        CO_ASSERT_TRUE(budget);
      } else {
        budget.reset();
      }
      relay_->limit_diallers(budget);
      if (kill.receiver) {
        start_beta_holding();
      } else {
        start_alpha();
      }
      CO_ASSERT_TRUE(victim.service->started());
      victim_link = co_await connect_when_ready(rt, victim.dir.path());
      CO_ASSERT_TRUE(victim_link);
    }
    CO_ASSERT_TRUE(co_await row_reaches(*a, tid, TransferState::Done, true));
    // The receiver clears its resume folder once it has answered the end.
    EXPECT_TRUE(co_await testing::wait_until([&] { return !fs::exists(partial); }, 30s));
    finished = true;
  }());
  // The programs still running are killed as their handles go.
  if (!finished) return;

  // The command followed the transfer through the restarts of both sides,
  // its own service's among them (it waited for that service each time and
  // followed the job it resumed), to its end.
  const bool ended =
      send->wait_for_output("\u2713 Sent ", static_cast<int>(testing::kPatience.count()), true);
  if (!ended) send->send_signal(SIGTERM);
  const testing::ProgramRun run = send->wait();
  EXPECT_TRUE(ended) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.err.find("will resume"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the service went away; waiting for it to come back"), std::string::npos)
      << run.err;

  std::map<std::string, fs::path> received;  // by the end of the local name
  for (const auto& entry : fs::directory_iterator(beta_.downloads.path())) {
    const std::string name = entry.path().filename().string();
    received[name.substr(name.rfind("__") + 2)] = entry.path();
  }
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(received.count("big.bin"), 1u);
  ASSERT_EQ(received.count("tree"), 1u);
  EXPECT_TRUE(testing::same_content(received["big.bin"], big));
  // Named apart, so that a second copy ("f00123__2.bin") shows by its name.
  const std::vector<std::string> got = files_under(received["tree"]);
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), tree_files.begin(), tree_files.end(),
                      std::back_inserter(extra));
  std::set_difference(tree_files.begin(), tree_files.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  EXPECT_EQ(extra, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
  for (const std::string& rel : tree_files) {
    EXPECT_TRUE(testing::same_content(received["tree"] / rel, tree / rel)) << rel;
  }
  EXPECT_TRUE(fs::is_empty(fs::path(alpha_.dir.path()) / "outbox"));
}

// ---- a receiver back within a moment ----

// One kill of the receiver in the test below: at a share of the file, while
// it arrives, or right after the receiver has taken the resumed transfer
// (no more of the file has arrived); then, after `pause`, the receiver is
// started again.
struct QuickKill {
  bool on_taking;
  int percent;  // with !on_taking
  std::chrono::milliseconds pause;
};

// The relay's budget for an attempt held at once after its start: the
// handshake, the greeting, the offer of one file and its "begin".
constexpr std::uint64_t kTakingBudget = kStartRoom + kOfferRoomPerFile + kFrameRoomPerFile;

// A relay that holds an attempt passes all that the receiver says (at most
// this many messages) and keeps the sender's end open when the receiver's
// closes.
constexpr int kEveryMessage = std::numeric_limits<int>::max();

// The receiver killed eight times during one `wf send` of 512 MiB, each
// time started again 0.1 to 0.4 s later: every time, the sender takes the
// transfer up again within seconds, not at its next scheduled try (minutes
// away after a few failed attempts), and the file lands once, byte for
// byte.
//
// Half of the kills come right after the receiver took the resumed
// transfer. A sender then reads its file back up to the resume point
// before it sends data again, writing only a few bytes of "at work" per
// MiB meanwhile, and a large file can keep it busy until after the
// receiver is back: it learns of the failure only when the receiver's new
// session has come up. The relay plays that sender's part however fast the
// machine: it holds the sender's connection open when the receiver dies,
// and the test ends it once the sender lists the receiver online again.
TEST_F(KilledTransfer, AReceiverBackWithinAMomentIsMetAtOnce) {
  constexpr std::uint64_t kSize = 512 * kMiB;
  const Sizes sizes{kSize, 0};
  const Clock::duration still = still_for(kSize);
  // The first kill on taking comes after three others: by then the
  // sender's next scheduled try is at least 160 s away.
  const QuickKill plan[] = {{false, 10, 100ms}, {false, 25, 250ms}, {false, 40, 400ms},
                            {true, 0, 150ms},   {false, 55, 300ms}, {true, 0, 200ms},
                            {true, 0, 350ms},   {true, 0, 120ms}};
  const fs::path big = fs::path(source_.path()) / "big.bin";
  testing::write_random_file(big, kSize, 11);
  const fs::path partial = fs::path(beta_.downloads.path()) / kPartialFolderName;
  Held held;
  held.sizes.push_back(kSize);

  // Sets the relay for the attempt that meets the kill `next` (none: the
  // attempt after the last kill, which goes to the end); gives the point
  // of a kill while the file arrives (0 for the others), or nothing (the
  // test failed) when no budget can hold the attempt there.
  auto arm = [&](const QuickKill* next) -> std::optional<Point> {
    relay_->hold_after(next && next->on_taking ? std::optional<int>(kEveryMessage) : std::nullopt);
    if (next == nullptr) {
      relay_->limit_diallers(std::nullopt);
      return Point{true, 0};
    }
    if (next->on_taking) {
      relay_->limit_diallers(kTakingBudget);
      return Point{true, 0};
    }
    const Point point = point_of(Kill{true, true, next->percent}, held, sizes);
    std::optional<std::uint64_t> budget = budget_for(point, held);
    if (!budget) return std::nullopt;
    relay_->limit_diallers(budget);
    return point;
  };
  auto lists_beta_online = testing_support::is_kind<Event::Peers>([&](const Event::Peers& p) {
    return std::any_of(p.peers.begin(), p.peers.end(),
                       [&](const PeerInfo& peer) { return peer.id == beta_.id && peer.online; });
  });
  auto in_state = [](TransferState state) {
    return [state](TransferState s) { return s == state; };
  };

  start_beta_holding();
  std::optional<testing::RunningProgram> send;
  bool finished = false;
  runtime_->block_on([&]() -> asio::awaitable<void> {
    RuntimeHandle rt = runtime_->handle();
    std::optional<IpcConnection> a, b;
    CO_ASSERT_TRUE(co_await connect_both(a, b));

    std::optional<Point> point = arm(&plan[0]);
    CO_ASSERT_TRUE(point);
    send.emplace(testing::start_program(WF_PROGRAM, {"send", "beta", big.string()}, alpha_.env()));
    CO_ASSERT_TRUE(send->started());
    const std::string tid = co_await first_outgoing_tid(*a);
    CO_ASSERT_FALSE(tid.empty());

    for (std::size_t round = 0; round < std::size(plan); ++round) {
      const QuickKill& kill = plan[round];
      const std::string name = "kill " + std::to_string(round + 1) + ": ";
      std::uint64_t at = 0;
      if (kill.on_taking) {
        CO_ASSERT_TRUE(co_await row_reaches(*b, tid, TransferState::Active, true));
      } else {
        CO_ASSERT_TRUE(co_await row_reaches(*a, tid, TransferState::Active, true));
        CO_ASSERT_TRUE(co_await row_reaches(*b, tid, TransferState::Active, true));
        if (!co_await testing::reaches([&] { return at = testing::partial_bytes(partial); },
                                       point->at, still)) {
          ADD_FAILURE() << name << "the transfer stood still at " << at << " before it reached "
                        << point->at;
          co_return;
        }
      }
      const Clock::time_point killed = Clock::now();
      beta_.service->send_signal(SIGKILL);
      beta_.service->wait();
      std::cout << name
                << (kill.on_taking ? "on taking the transfer"
                                   : "at " + std::to_string(at) + " bytes")
                << "\n";
      // A sender cut while it sends sees the end at once; one that the
      // relay holds goes on waiting.
      if (!kill.on_taking) {
        CO_ASSERT_TRUE(co_await row_reaches(*a, tid, TransferState::Interrupted, true));
      }
      CO_ASSERT_TRUE(co_await testing::wait_until(
          [&]() -> asio::awaitable<bool> { co_return !co_await testing::is_online(*a, beta_.id); },
          60s, 20ms));
      std::optional<Held> now = held_in(partial, big.filename().string());
      CO_ASSERT_TRUE(now);
      held = std::move(*now);
      point = arm(round + 1 < std::size(plan) ? &plan[round + 1] : nullptr);
      CO_ASSERT_TRUE(point);
      // From here on, a "peers" event that lists beta online tells of its
      // new session.
      while (a->messages.try_recv()) {
      }
      co_await sleep_until(killed + kill.pause);
      start_beta_holding();
      CO_ASSERT_TRUE(beta_.service->started());
      b = co_await connect_when_ready(rt, beta_.dir.path());
      CO_ASSERT_TRUE(b);
      CO_ASSERT_TRUE(co_await testing::next_event(a->messages, lists_beta_online, 60s));
      if (kill.on_taking) {
        relay_->cut_open_connections();
        CO_ASSERT_TRUE(co_await testing::row_when(a->messages, tid,
                                                  in_state(TransferState::Interrupted), 60s));
      }
      // Within seconds: a minute is far more than any machine needs, and
      // far less than the sender's pause from the first kill on taking on.
      if (!co_await testing::row_when(a->messages, tid, in_state(TransferState::Active), 60s)) {
        ADD_FAILURE() << name << "the transfer was not active again within a minute";
        co_return;
      }
    }
    CO_ASSERT_TRUE(co_await row_reaches(*a, tid, TransferState::Done, true));
    EXPECT_TRUE(co_await testing::wait_until([&] { return !fs::exists(partial); }, 30s));
    finished = true;
  }());
  if (!finished) return;

  const testing::ProgramRun run = send->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(testing::holds_one_copy_of(beta_.downloads.path(), big));
  EXPECT_TRUE(fs::is_empty(fs::path(alpha_.dir.path()) / "outbox"));
}

}  // namespace
}  // namespace wf
