// The real `wf` screen in tmux: two screens on two data folders on
// 127.0.0.1 that add each other by address, chat and send a folder, a
// resize, and every way out restoring the terminal; a screen on a real
// service answering an offer that `wf send` makes through another; a
// screen held up while a transfer it shows ends; a screen on a stand-in
// service that makes a gap in the node's events fall where the test says;
// a device whose texts carry a bidirectional override, a line separator and
// zero-width joiners; and the notices about a data folder's damaged files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "chat_flood.h"
#include "cli/fake_service.h"
#include "node/node_fixture.h"
#include "node/raw_peer.h"
#include "run_program.h"
#include "screen_fixture.h"
#include "service_client.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"
#include "store/temp_dir.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A tmux server of the test's own; each `wf` runs in a session of it under
// a shell that, once `wf` ends, prints its exit status and whether the
// terminal echoes again.
class Tmux {
 public:
  // A socket of its own: a server that is still going away after
  // kill-server would otherwise take the next one's session with it.
  Tmux() : socket_("wf-screen-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {}
  ~Tmux() { run(base() + " kill-server"); }

  std::string base() const { return "tmux -u -L " + socket_ + " -f /dev/null"; }

  void start(const std::string& name, const std::string& data_dir, int width = 100,
             int height = 30) {
    const std::string script =
        "ulimit -c 0; WOBBLEFERN_DIR=" + quoted(data_dir) + " WF_NO_DISCOVERY=1 " +
        quoted(WF_PROGRAM) +
        "; echo EXIT=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo; "
        "sleep 60";
    run(base() + " new-session -d -s " + name + " -x " + std::to_string(width) + " -y " +
        std::to_string(height) + " " + quoted("sh -c " + quoted(script)));
  }

  std::string capture(const std::string& name) const {
    return run(base() + " capture-pane -p -t " + name);
  }
  void keys(const std::string& name, const std::string& keys) const {
    run(base() + " send-keys -t " + name + " " + keys);
  }
  void type(const std::string& name, const std::string& text) const {
    run(base() + " send-keys -l -t " + name + " " + quoted(text));
  }
  // Pastes as a terminal does when something is dropped on it: the program
  // asked for bracketed paste, so the text arrives between its markers.
  void paste(const std::string& name, const std::string& text) const {
    run(base() + " set-buffer -b drop " + quoted(text));
    run(base() + " paste-buffer -d -p -b drop -t " + name);
  }
  std::string format(const std::string& name, const std::string& f) const {
    return run(base() + " display-message -p -t " + name + " " + quoted(f));
  }
  void resize(const std::string& name, int width, int height) const {
    run(base() + " resize-window -t " + name + " -x " + std::to_string(width) + " -y " +
        std::to_string(height));
  }

  // Waits until the pane shows `text`; false after a minute.
  bool wait_for(const std::string& name, const std::string& text,
                std::function<bool(const std::string&)> also = nullptr) const {
    const bool shown = testing::block_until(
        [&] {
          const std::string pane = capture(name);
          return pane.find(text) != std::string::npos && (!also || also(pane));
        },
        testing::kPatience, 50ms);
    if (!shown) {
      ADD_FAILURE() << "pane " << name << " never showed \"" << text << "\":\n" << capture(name);
    }
    return shown;
  }

  // The `wf` process under the pane's shell.
  int program_pid(const std::string& name) const {
    const std::string shell = format(name, "#{pane_pid}");
    std::ifstream children("/proc/" + std::to_string(std::stoi(shell)) + "/task/" +
                           std::to_string(std::stoi(shell)) + "/children");
    int pid = 0;
    children >> pid;
    return pid;
  }

 private:
  static inline int count_ = 0;
  std::string socket_;
};

// A data folder whose device receives into `dir`/downloads; `more` adds
// settings (",\"key\":value...").
void data_folder(const std::string& dir, const std::string& name, std::uint16_t port,
                 const std::string& more = "") {
  const std::string text = "{\"display_name\":\"" + name + "\",\"technical_name\":\"" + name +
                           "\",\"tcp_port\":" + std::to_string(port) + ",\"download_dir\":\"" +
                           dir + "/downloads\"" + more + "}";
  ASSERT_TRUE(write_file_atomically(dir + "/config.json", text).ok());
}

// The service programs of two devices on 127.0.0.1, beta's first, then
// alpha's, and a connection to each (fewer when one did not answer, which
// fails the test): alpha reaches beta by its address, and beta asks before
// each transfer.
struct Services {
  std::vector<wf::testing::RunningProgram> programs;
  std::vector<IpcConnection> links;  // beta's, then alpha's
};

Services start_alpha_and_beta(Runtime& rt, const std::string& alpha_dir,
                              const std::string& beta_dir) {
  const std::uint16_t beta_port = testing_support::free_port();
  data_folder(alpha_dir, "alpha", testing_support::free_port(),
              ",\"manual_peers\":[\"127.0.0.1:" + std::to_string(beta_port) + "\"]");
  data_folder(beta_dir, "beta", beta_port, ",\"auto_accept\":false");
  Services services;
  for (const std::string& dir : {beta_dir, alpha_dir}) {
    services.programs.push_back(wf::testing::start_program(
        WF_SERVICE_PROGRAM, {}, {{"WOBBLEFERN_DIR", dir}, {"WF_NO_DISCOVERY", "1"}}));
    auto ready = rt.block_on(wf::testing::connect_when_ready(rt.handle(), dir));
    if (!ready) break;
    services.links.push_back(std::move(*ready));
  }
  return services;
}

// How many lines of `pane` hold `text`.
int lines_with(const std::string& pane, const std::string& text) {
  std::istringstream lines(pane);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// A folder with a blank in its name (a dropped path arrives unescaped),
// nested folders, an empty folder and an empty file.
fs::path trip_folder(const fs::path& root) {
  const fs::path folder = root / "Trip photos";
  testing_support::write_test_file(folder / "day 1" / "beach.jpg", 300000, 1);
  testing_support::write_test_file(folder / "day 1" / "notes.txt", 1000, 2);
  testing_support::write_test_file(folder / "empty.txt", 0, 3);
  fs::create_directories(folder / "day 2" / "nothing yet");
  return folder;
}

// The one item received into `downloads` (its resume area aside).
fs::path received_item(const fs::path& downloads) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(downloads)) {
    if (e.path().filename().string().starts_with(".")) continue;
    EXPECT_TRUE(found.empty()) << "more than one item: " << found << ", " << e.path();
    found = e.path();
  }
  return found;
}

bool lacks(const std::string& pane, const std::string& text) {
  return pane.find(text) == std::string::npos;
}

// After `wf` ended: the normal screen is back, the terminal echoes, and
// the exit status is `status`.
void expect_restored(const Tmux& tmux, const std::string& name, int status) {
  EXPECT_TRUE(tmux.wait_for(name, "EXIT=" + std::to_string(status)));
  EXPECT_TRUE(tmux.wait_for(name, "\necho"));
  EXPECT_EQ(tmux.format(name, "#{alternate_on}"), "0\n");
}

TEST(ScreenEndToEnd, TwoScreensChatSendAFolderAndEveryExitRestoresTheTerminal) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  wf::testing::TempDir alpha_dir, beta_dir, source;
  const std::uint16_t beta_port = testing_support::free_port();
  data_folder(alpha_dir.path(), "alpha", testing_support::free_port());
  data_folder(beta_dir.path(), "beta", beta_port);
  Tmux tmux;
  // Wide enough for a whole offer line beside the device list.
  tmux.start("a", alpha_dir.path(), 120);
  tmux.start("b", beta_dir.path(), 120);
  ASSERT_TRUE(tmux.wait_for("a", "running standalone"));
  ASSERT_TRUE(tmux.wait_for("b", "running standalone"));
  EXPECT_EQ(tmux.format("a", "#{alternate_on}"), "1\n");

  tmux.type("a", "/add 127.0.0.1:" + std::to_string(beta_port));
  tmux.keys("a", "Enter");
  ASSERT_TRUE(tmux.wait_for("a", "beta"));
  ASSERT_TRUE(tmux.wait_for("b", "alpha"));

  // Down opens the first device's conversation.
  tmux.keys("a", "Down");
  tmux.type("a", "hello beta");
  tmux.keys("a", "Enter");
  EXPECT_TRUE(tmux.wait_for("a", "hello beta ✓"));
  tmux.keys("b", "Down");
  EXPECT_TRUE(tmux.wait_for("b", "hello beta"));
  tmux.type("b", "hi alpha, ünïcode 中文");
  tmux.keys("b", "Enter");
  EXPECT_TRUE(tmux.wait_for("b", "hi alpha, ünïcode 中文 ✓"));
  EXPECT_TRUE(tmux.wait_for("a", "hi alpha, ünïcode 中文"));

  // Beta asks before each transfer, so alpha's folder waits for its answer.
  tmux.type("b", "/autoaccept off");
  tmux.keys("b", "Enter");
  EXPECT_TRUE(tmux.wait_for("b", "You'll be asked before each transfer"));

  // Alpha drops a folder: the paste only attaches it; Enter sends it.
  const fs::path folder = trip_folder(source.path());
  const std::string label = "Trip photos (3 files)";
  const std::string size = format_size(301000);
  tmux.paste("a", folder.string());
  EXPECT_TRUE(tmux.wait_for("a", "Attached 1 item(s) — press Enter to send, Esc to remove"));
  EXPECT_TRUE(tmux.wait_for("a", "📎 Trip photos  (Enter sends · Esc removes)"));
  tmux.keys("a", "Enter");
  // Once sent, the notice about the attachment goes with it, well before
  // a status would expire on its own (6 s).
  EXPECT_TRUE(tmux.wait_for("a", "⬆ " + label + "  ░░░░░░░░░░░░  waiting for accept…"));
  EXPECT_TRUE(lacks(tmux.capture("a"), "Attached 1 item(s)")) << tmux.capture("a");
  // Beta lists the offer once: its offer line, with no waiting transfer
  // line and no status line repeating it.
  EXPECT_TRUE(
      tmux.wait_for("b", "⬇ alpha wants to send " + label + " (" + size + ") — /accept or /decline",
                    [&](const std::string& pane) { return lacks(pane, "⬇ " + label + "  ░"); }));
  EXPECT_EQ(lines_with(tmux.capture("b"), "wants to send"), 1) << tmux.capture("b");

  // Beta accepts: the offer and both transfer lines go, each side records
  // the folder (the receiver under the name it saved it as), and the tree
  // lands whole.
  tmux.type("b", "/accept");
  tmux.keys("b", "Enter");
  ASSERT_TRUE(tmux.wait_for("b", "saved as ", [](const std::string& pane) {
    return lacks(pane, "⬇ alpha wants") && lacks(pane, "waiting for accept");
  }));
  const fs::path got = received_item(fs::path(beta_dir.path()) / "downloads");
  EXPECT_TRUE(got.filename().string().ends_with("Trip photos")) << got;
  EXPECT_EQ(testing_support::tree_of(got, false), testing_support::tree_of(folder, true));
  EXPECT_TRUE(tmux.wait_for("b", "📄 " + got.filename().string() + " · " + size));
  EXPECT_TRUE(tmux.wait_for("a", "⬆ sent " + label + " · " + size, [](const std::string& pane) {
    return lacks(pane, "waiting for accept");
  }));

  // A smaller window is drawn again at its new size.
  tmux.resize("a", 70, 20);
  EXPECT_TRUE(tmux.wait_for("a", "hello beta", [](const std::string& pane) {
    std::istringstream lines(pane);
    std::string line, last;
    int rows = 0;
    while (std::getline(lines, line)) {
      ++rows;
      if (!line.empty()) last = line;
    }
    return rows == 20 && last.starts_with("└") && last.ends_with("┘");
  }));

  tmux.type("a", "/quit");
  tmux.keys("a", "Enter");
  expect_restored(tmux, "a", 0);
  tmux.keys("b", "C-c");
  expect_restored(tmux, "b", 0);
}

// Through real services, at 70 columns: the screen on beta's service shows
// the offer that `wf send` makes through alpha's once, wrapped with its
// answer readable, and nothing of it once accepted.
TEST(ScreenEndToEnd, AnOfferThroughTheServiceIsShownOnceAndGoesOnceAccepted) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  wf::testing::TempDir alpha_dir, beta_dir, source;
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.ok());
  Services services = start_alpha_and_beta(**rt, alpha_dir.path(), beta_dir.path());
  ASSERT_EQ(services.links.size(), 2u);

  Tmux tmux;
  tmux.start("b", beta_dir.path(), 70, 24);
  ASSERT_TRUE(tmux.wait_for("b", "· service"));
  ASSERT_TRUE(tmux.wait_for("b", "● alpha"));
  tmux.keys("b", "Down");  // alpha's conversation

  const fs::path folder = trip_folder(source.path());
  wf::testing::RunningProgram send =
      wf::testing::start_program(WF_PROGRAM, {"send", "beta", folder.string()},
                                 {{"WOBBLEFERN_DIR", alpha_dir.path()}, {"WF_NO_DISCOVERY", "1"}});
  // 37 cells of text beside the device list: the offer wraps, and its
  // answer stays whole on its second line.
  const std::string size = format_size(301000);
  ASSERT_TRUE(
      tmux.wait_for("b", "⬇ alpha wants to send Trip photos (3", [&](const std::string& pane) {
        return pane.find("files) (" + size + ") — /accept or /decline") != std::string::npos;
      }));
  std::string pane = tmux.capture("b");
  EXPECT_EQ(lines_with(pane, "wants to send"), 1) << pane;
  EXPECT_EQ(lines_with(pane, "/accept or /decline"), 1) << pane;

  tmux.type("b", "/accept");
  tmux.keys("b", "Enter");
  EXPECT_TRUE(tmux.wait_for("b", "saved as", [](const std::string& p) {
    return lacks(p, "wants to send") && lacks(p, "/accept") && lacks(p, "/decline") &&
           lacks(p, "waiting for accept");
  }));
  const wf::testing::ProgramRun sent = send.wait();
  EXPECT_EQ(sent.exit_status, 0) << sent.err;
  EXPECT_NE(sent.err.find("✓ Sent Trip photos (3 files) to beta"), std::string::npos) << sent.err;

  tmux.keys("b", "C-c");
  expect_restored(tmux, "b", 0);
}

// A screen on a service, held up (stopped by SIGSTOP) while a transfer it
// shows ends and another device floods the service with chat messages,
// more than the service holds for the screen: once it goes on, it learns
// that it missed events, reads the state again and shows the transfer as
// ended (its record in the conversation), with no progress bar left.
TEST(ScreenEndToEnd, AHeldUpScreenShowsATransferThatEndedMeanwhileAsEnded) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  wf::testing::TempDir alpha_dir, beta_dir, source;
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.ok());
  Services services = start_alpha_and_beta(**rt, alpha_dir.path(), beta_dir.path());
  ASSERT_EQ(services.links.size(), 2u);
  IpcConnection& beta = services.links[0];
  IpcConnection& alpha = services.links[1];
  const std::string beta_id = beta.snapshot.device_id;
  ASSERT_TRUE((*rt)->block_on(wf::testing::sees_online(alpha, beta_id)));

  Tmux tmux;
  tmux.start("a", alpha_dir.path(), 100, 30);
  ASSERT_TRUE(tmux.wait_for("a", "· service"));
  ASSERT_TRUE(tmux.wait_for("a", "● beta"));
  tmux.keys("a", "Down");  // beta's conversation
  const fs::path folder = trip_folder(source.path());
  const std::string label = "Trip photos (3 files)";
  auto sent = (*rt)->block_on(
      wf::testing::call(alpha.client, Request::SendFiles{beta_id, {folder.string()}}));
  const auto* started = testing_support::reply_as<Reply::Transfer>(sent);
  ASSERT_NE(started, nullptr);
  ASSERT_TRUE(tmux.wait_for("a", "⬆ " + label + "  ░░░░░░░░░░░░  waiting for accept…"));

  const int pid = tmux.program_pid("a");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSTOP);
  // Goes on whatever the test's end, so that tmux can end it.
  struct GoOn {
    int pid;
    ~GoOn() { ::kill(pid, SIGCONT); }
  } go_on{pid};
  auto flood = [&](int count) {
    return (*rt)->block_on(
        wf::testing::flood_with_messages(beta.client, alpha.client, "everyone", "everyone", count));
  };
  // Enough to fill what the socket to the screen holds, so that what
  // follows waits in the service...
  ASSERT_TRUE(flood(300));
  Request accept = Request::RespondOffer{started->tid, true};
  ASSERT_TRUE((*rt)->block_on(wf::testing::call(beta.client, std::move(accept))).ok());
  ASSERT_TRUE((*rt)->block_on(wf::testing::wait_until([&]() -> asio::awaitable<bool> {
    auto now = co_await wf::testing::snapshot_of(alpha);
    if (!now) co_return false;
    for (const TransferSnapshot& t : now->transfers) {
      if (t.tid == started->tid) co_return t.state == TransferState::Done;
    }
    co_return false;
  })));
  // ...and more than the service holds for it after the transfer's end.
  ASSERT_TRUE(flood(1500));
  ::kill(pid, SIGCONT);

  EXPECT_TRUE(tmux.wait_for(
      "a", "⬆ sent " + label + " · " + format_size(301000),
      [](const std::string& p) { return lacks(p, "░") && lacks(p, "waiting for accept"); }));
  tmux.keys("a", "C-c");
  expect_restored(tmux, "a", 0);
}

// A stand-in service for the screen, driven by the test: it tells the node's
// state and events, and makes a gap in them fall where the test says. Its
// devices are Dana, online, and an offline one whose name the test moves
// on ("step-N-"): once the screen shows the new name, it has handled all
// that came before.
class ScreenOnStandIn {
 public:
  static inline const std::string kDana = "dddddddddddddddddddddddddq";
  static inline const std::string kMarker = "mmmmmmmmmmmmmmmmmmmmmmmmmq";
  static constexpr std::int64_t kLongAgo = 1733000000000;

  // Opens the screen on the state `first` (its devices set here).
  bool open(Snapshot first) {
    tmux_.start("s", service_.data_dir(), 100, 30);
    service_.accept();
    first.peers = devices();
    service_.answer_hello(first);
    answer_history();
    return tmux_.wait_for("s", marker_name());
  }

  // Tells the screen that it missed `count` events, then sends `older`
  // (events that came in the gap after those, and so older than the state
  // the screen reads next) and answers its reading of the state with
  // `now`; `marks_read`: the state gives the open conversation an unread
  // count, which the screen marks read.
  void gap(std::uint64_t count, const std::vector<Event>& older, Snapshot now,
           bool marks_read = false) {
    service_.missed(count);
    for (const Event& e : older) service_.event(e);
    now.peers = devices();
    service_.answer_hello(now);
    answer_history();
    if (marks_read) {
      auto read = service_.expect<Request::MarkRead>();
      ASSERT_TRUE(read);
      EXPECT_EQ(read->second.conv, "everyone");
      service_.reply(read->first, Reply::Ok{});
    }
  }

  void send(const Event& e) { service_.event(e); }

  // Waits until the screen has handled everything sent so far.
  bool handled() {
    ++step_;
    service_.event(Event::Peers{devices()});
    return tmux_.wait_for("s", marker_name());
  }

  std::string screen() const { return tmux_.capture("s"); }
  bool rang() const { return tmux_.format("s", "#{window_bell_flag}") == "1\n"; }

  // The unread count the device list shows beside Dana; -1 without her row.
  int danas_count() const {
    std::istringstream lines(screen());
    const std::string row = "│● Dana";
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with(row)) continue;
      const std::size_t end = line.find("│", row.size());
      std::istringstream rest(line.substr(row.size(), end - row.size()));
      int count = 0;
      rest >> count;
      return count;
    }
    return -1;
  }

  // An incoming message from Dana recorded at `ts`.
  static ChatEntry from_dana(int i, std::int64_t ts) {
    ChatEntry e;
    e.kind = EntryKind::Msg;
    e.dir = Direction::In;
    e.conv = kDana;
    e.sender_id = kDana;
    e.sender_name = "Dana";
    e.text = "message " + std::to_string(i);
    e.ts = ts;
    e.mid = "m" + std::to_string(i);
    return e;
  }

  static PendingOffer offer_from_dana(std::string tid) {
    return PendingOffer{std::move(tid), kDana, "Dana", "notes.txt", 2048, 1};
  }

  // Quits the screen.
  void quit() {
    tmux_.keys("s", "C-c");
    expect_restored(tmux_, "s", 0);
  }

 private:
  std::string marker_name() const { return "step-" + std::to_string(step_) + "-"; }

  std::vector<PeerInfo> devices() const {
    PeerInfo dana = tui::testing::device(kDana, "Dana", true);
    PeerInfo marker = tui::testing::device(kMarker, marker_name(), false);
    return {dana, marker};
  }

  // The screen fetches the everyone conversation, which it has open.
  void answer_history() {
    auto history = service_.expect<Request::History>();
    ASSERT_TRUE(history);
    EXPECT_EQ(history->second.conv, "everyone");
    service_.reply(history->first, Reply::History{});
  }

  wf::testing::FakeService service_;
  Tmux tmux_;
  int step_ = 0;
};

// The same messages from Dana give the same unread count wherever a gap in
// the events fell among them, and when none did: the count of the node,
// which looks at a conversation's last 200 entries. Of `total` messages,
// the screen gets the events of the first `before`, misses `missed`, gets
// `older` more (recorded before it read the state again, which counts
// them), and then the events of the rest, recorded after.
TEST(ScreenEndToEnd, TheUnreadCountIsTheSameWhereverAGapFell) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    int total, before, missed, older;
    int count;
  };
  const Case cases[] = {
      {1000, 1000, 0, 0, 200},                               // no gap
      {1000, 0, 300, 100, 200},                              // before the first event
      {1000, 400, 300, 100, 200}, {1000, 700, 300, 0, 200},  // after the last
      {150, 150, 0, 0, 150},                                 // fewer than the node looks at
      {150, 50, 30, 20, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " messages, " << c.before << " before a gap of "
                                      << c.missed << ", " << c.older << " older after it");
    ScreenOnStandIn screen;
    ASSERT_TRUE(screen.open(Snapshot{}));
    int i = 0;
    for (; i < c.before; ++i)
      screen.send(Event::Entry{ScreenOnStandIn::from_dana(i, ScreenOnStandIn::kLongAgo + i)});
    ASSERT_TRUE(screen.handled());
    if (c.missed > 0) {
      i += c.missed;
      std::vector<Event> older;
      for (const int end = i + c.older; i < end; ++i)
        older.push_back(Event::Entry{ScreenOnStandIn::from_dana(i, ScreenOnStandIn::kLongAgo + i)});
      Snapshot now;
      // What the node counts: the incoming ones among the last 200.
      now.unread = {{ScreenOnStandIn::kDana, static_cast<std::uint32_t>(std::min(i, 200))}};
      screen.gap(static_cast<std::uint64_t>(c.missed), older, now);
    }
    const std::int64_t later = now_millis() + 3600'000;
    for (; i < c.total; ++i) screen.send(Event::Entry{ScreenOnStandIn::from_dana(i, later + i)});
    ASSERT_TRUE(screen.handled());
    EXPECT_EQ(screen.danas_count(), c.count) << screen.screen();
    screen.quit();
  }
}

// After a gap the bell rings when the state read again shows what the
// screen did not (a new offer, more messages outside the open
// conversation) or, when it shows nothing new, for the gap's own messages
// whose events still come; and not when nothing is new. The screen showed
// an offer of Dana's and 3 unread messages from her; the everyone
// conversation is open.
TEST(ScreenEndToEnd, AfterAGapTheBellRingsForWhatIsNew) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  const std::string dana = ScreenOnStandIn::kDana;
  struct Case {
    const char* name;
    std::vector<PendingOffer> offers;
    std::map<std::string, std::uint32_t> unread;
    int gap_messages;                                   // whose events follow the gap
    std::map<std::string, std::uint32_t> shown_unread;  // before the gap
    bool rings;
  };
  const PendingOffer o0 = ScreenOnStandIn::offer_from_dana("o0");
  const std::map<std::string, std::uint32_t> three = {{dana, 3}};
  const std::map<std::string, std::uint32_t> full = {{dana, 200}};
  const std::vector<Case> cases = {
      {"nothing new", {o0}, three, 0, three, false},
      {"messages in the open conversation only",
       {o0},
       {{dana, 3}, {"everyone", 4}},
       0,
       three,
       false},
      {"a new offer", {o0, ScreenOnStandIn::offer_from_dana("o1")}, three, 0, three, true},
      {"more messages from Dana", {o0}, {{dana, 8}}, 0, three, true},
      {"a full count, and messages of the gap", {o0}, full, 2, full, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenOnStandIn screen;
    Snapshot first;
    first.offers = {o0};
    first.unread = c.shown_unread;
    ASSERT_TRUE(screen.open(first));
    EXPECT_FALSE(screen.rang());
    std::vector<Event> older;
    for (int i = 0; i < c.gap_messages; ++i)
      older.push_back(Event::Entry{ScreenOnStandIn::from_dana(i, ScreenOnStandIn::kLongAgo + i)});
    Snapshot now;
    now.offers = c.offers;
    now.unread = c.unread;
    screen.gap(1500, older, now, c.unread.contains("everyone"));
    ASSERT_TRUE(screen.handled());
    if (c.rings) {
      EXPECT_TRUE(testing::block_until([&] { return screen.rang(); }));
    } else {
      EXPECT_FALSE(screen.rang());
    }
    screen.quit();
  }
}

// A device that puts characters that change how a line reads in its name,
// a message, the name of a file it offers and the reason it cancels with:
// a right-to-left override (U+202E), which shows the rest of the line
// reversed, a line separator (U+2028), which may end the line, and a
// zero-width joiner, which makes "c<ZWJ>i" read as "ci". The screen shows
// U+FFFD in place of each, and none of them reaches the terminal; the
// joiners of a family emoji in the message do, so that it shows whole.
TEST(ScreenEndToEnd, InvisibleCharactersFromAPeerNeverReachTheTerminal) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  using testing_support::RawPeer;
  wf::testing::TempDir dir;
  const std::uint16_t port = testing_support::free_port();
  data_folder(dir.path(), "here", port, ",\"auto_accept\":false");
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.ok());
  Tmux tmux;
  tmux.start("h", dir.path(), 120);
  ASSERT_TRUE(tmux.wait_for("h", "running standalone"));
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  auto nothing_hidden = [&](const std::string& pane) {
    std::string rest = pane;
    for (std::size_t at; (at = rest.find(family)) != std::string::npos;)
      rest.erase(at, family.size());
    return lacks(rest, "\u202E") && lacks(rest, "\u2028") && lacks(rest, "\u200D");
  };

  // The same device on a chat connection and on a transfer connection.
  const asio::ip::tcp::endpoint here(asio::ip::make_address_v4("127.0.0.1"), port);
  const std::string name = "mal\u2028lory\u202Eec\u200Dila";
  const std::string shown_name = "mal\uFFFDlory\uFFFDec\uFFFDila";
  RawPeer chat(7);
  ASSERT_TRUE((*rt)->block_on(chat.greet((*rt)->handle(), here, name)));
  EXPECT_TRUE(tmux.wait_for("h", shown_name, nothing_hidden));
  tmux.keys("h", "Down");  // its conversation
  std::vector<Frame> message{
      frame::Msg{new_random_id(), "see \u202Efdp.exe\u2028or a\u200Db " + family, now_millis()}};
  EXPECT_FALSE((*rt)->block_on(chat.send_then_ack(std::move(message))).empty());
  EXPECT_TRUE(tmux.wait_for("h", "see \uFFFDfdp.exe\uFFFDor a\uFFFDb " + family, nothing_hidden));

  RawPeer sender(7, ConnectionKind::Transfer);
  ASSERT_TRUE((*rt)->block_on(sender.greet((*rt)->handle(), here, name)));
  const std::string tid = new_random_id();
  Frame offer = frame::Offer{RawPeer::one_file_offer(tid, "pho\u200Dto\u2028\u202Egpj.exe", 10)};
  ASSERT_TRUE((*rt)->block_on(sender.send(std::move(offer))));
  EXPECT_TRUE(tmux.wait_for("h", shown_name + " wants to send pho\uFFFDto\uFFFD\uFFFDgpj.exe",
                            nothing_hidden));
  Frame cancel = frame::Cancel{tid, std::string("gone\u2028\u202Eyawa\u200D!")};
  ASSERT_TRUE((*rt)->block_on(sender.send(std::move(cancel))));
  EXPECT_TRUE(tmux.wait_for("h", "canceled: gone\uFFFD\uFFFDyawa\uFFFD!", nothing_hidden));

  tmux.keys("h", "C-c");
  expect_restored(tmux, "h", 0);
}

TEST(ScreenEndToEnd, FatalSignalsRestoreTheTerminal) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  for (int sig : {SIGTERM, SIGSEGV}) {
    wf::testing::TempDir dir;
    data_folder(dir.path(), "gamma", testing_support::free_port());
    Tmux tmux;
    tmux.start("c", dir.path());
    ASSERT_TRUE(tmux.wait_for("c", "running standalone"));
    const int pid = tmux.program_pid("c");
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
    expect_restored(tmux, "c", 128 + sig);
  }
}

// The chat pane's part of each row of a captured screen: what lies between
// the device list's border and the frame's right border, or, on a screen
// too narrow for the list, between the frame's borders.
std::vector<std::string> pane_rows(const std::string& screen, bool beside_list = true) {
  static const std::string kBorder = "│";
  std::vector<std::string> out;
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t list = beside_list ? line.find(kBorder, kBorder.size()) : 0;
    const std::size_t end = line.rfind(kBorder);
    if (!line.starts_with(kBorder) || list == std::string::npos || end <= list) continue;
    out.push_back(line.substr(list + kBorder.size(), end - list - kBorder.size()));
  }
  return out;
}

// A settings file and a saved-state file that do not read, at 70 and 120
// columns: the screen starts on the defaults and shows both notices whole,
// each from the file's name to where its bytes are kept. They outlast the
// status line's timer (the standalone status comes and goes under them)
// and go with the next key press, which also does what it always does.
TEST(ScreenEndToEnd, DamagedFilesAreShownWholeUntilAKeyIsPressed) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  for (const int width : {70, 120}) {
    SCOPED_TRACE(width);
    using tui::testing::without_blanks;
    wf::testing::TempDir folder;
    const std::string& dir = folder.path();
    wf::testing::write_bytes(dir + "/config.json", "{\"tcp_port\": 4");
    wf::testing::write_bytes(dir + "/state.json", "not json");
    Tmux tmux;
    tmux.start("e", dir, width, 24);
    const std::string told[][2] = {
        {dir + "/config.json could not be read (",
         "); the default settings are in use. Its old bytes are kept in " + dir +
             "/config.damaged.json."},
        {dir + "/state.json could not be read (",
         "); the saved devices and last-read times start empty. Its old bytes are kept in " + dir +
             "/state.damaged.json."}};
    auto both_whole = [&](const std::string& screen) {
      const std::vector<std::string> shown = tui::testing::notices_in(pane_rows(screen));
      if (shown.size() != 2) return false;
      for (std::size_t i = 0; i < 2; ++i) {
        if (!shown[i].starts_with(without_blanks(told[i][0])) ||
            !shown[i].ends_with(without_blanks(told[i][1])))
          return false;
      }
      return true;
    };
    EXPECT_TRUE(tmux.wait_for("e", "No background service", both_whole));
    // The status goes after its time; the notices are still there whole.
    EXPECT_TRUE(
        testing::block_until([&] { return lacks(tmux.capture("e"), "No background service"); }));
    const std::string later = tmux.capture("e");
    EXPECT_TRUE(both_whole(later)) << later;

    tmux.type("e", "x");
    EXPECT_TRUE(tmux.wait_for("e", "│x ", [](const std::string& screen) {
      return lacks(screen, "could not be read") && lacks(screen, "old bytes");
    }));
    tmux.keys("e", "C-c");
    expect_restored(tmux, "e", 0);
  }
}

// What the rows of the message area right above the status line read,
// without blanks, up to the first blank row above them: on a screen with
// no offers, the notice shown there (or the part of it shown).
std::string above_the_status_line(const std::vector<std::string>& pane) {
  using tui::testing::without_blanks;
  std::string out;
  // The header's two rows on top; the status line and the input box's
  // three at the bottom.
  for (std::size_t i = pane.size() - 4; i > 2; --i) {
    const std::string text = without_blanks(pane[i - 1]);
    if (text.empty()) break;
    out.insert(0, text);
  }
  return out;
}

// A damaged settings file in a data folder with a long name, on a 50x16
// screen (too narrow for the device list): its notice is taller than the
// rows there are. The first part shown ends before the name of the copy
// that keeps its bytes; a key press shows the rest, with that name, and
// the next key press takes the notice away.
TEST(ScreenEndToEnd, ANoticeTallerThanItsRowsIsShownAPartAtATime) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  using tui::testing::without_blanks;
  wf::testing::TempDir folder;
  const std::string dir = folder.path() + "/a-data-folder-with-a-rather-long-name";
  fs::create_directory(dir);
  wf::testing::write_bytes(dir + "/config.json", "{\"tcp_port\": 4");
  Tmux tmux;
  tmux.start("n", dir, 50, 16);
  const std::string start = "!" + without_blanks(dir + "/config.json could not be read (");
  const std::string end =
      without_blanks("); the default settings are in use. Its old bytes are kept in " + dir +
                     "/config.damaged.json.");
  std::string first;
  EXPECT_TRUE(tmux.wait_for("n", "│ ! ", [&](const std::string& screen) {
    first = above_the_status_line(pane_rows(screen, false));
    return first.starts_with(start);
  }));
  EXPECT_EQ(first.find("config.damaged.json"), std::string::npos) << first;

  tmux.type("n", "x");
  std::string rest;
  EXPECT_TRUE(tmux.wait_for("n", "config.damaged.json.", [&](const std::string& screen) {
    rest = above_the_status_line(pane_rows(screen, false));
    return lacks(screen, "│ ! ") && !rest.empty();
  }));
  EXPECT_TRUE((first + rest).ends_with(end)) << first << "\n" << rest;

  tmux.type("n", "y");
  EXPECT_TRUE(tmux.wait_for("n", "│xy ", [](const std::string& screen) {
    return lacks(screen, "config.damaged.json") && lacks(screen, "old bytes");
  }));
  tmux.keys("n", "C-c");
  expect_restored(tmux, "n", 0);
}

}  // namespace
}  // namespace wf
