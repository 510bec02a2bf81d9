// `wf update` against a scripted service on a temporary socket that plays
// each road: nothing new, a failed check, an offer with --check, a manual
// offer, the download and the installation, and the ways they fail.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/update_command.h"
#include "ipc/event.h"
#include "ipc/request.h"
#include "ipc/scripted_server.h"
#include "ipc/server_msg.h"
#include "ipc/socket_path.h"
#include "run_program.h"
#include "wait_until.h"

namespace wf {
namespace {

using testing::ProgramRun;

// The append function is expected to leave a whole line: play() joins these strings with no
// separator between them.
std::string status_line(const UpdateStatus& status) {
  std::string line;
  append_update_line(line, status);
  return line;
}

// A status with the checking flag set is not a result, even when it carries an offer: the first
// road sends one with an offer and still expects "up to date".
std::string checking(std::optional<UpdateInfo> offer = std::nullopt) {
  UpdateStatus s;
  s.checking = true;
  s.available = std::move(offer);
  return status_line(s);
}

// The end of a check, with the checking flag off. Neither offer nor error means up to date, an
// offer alone leads to the offer's text, and an error alone to exit status 1.
std::string checked(std::optional<UpdateInfo> offer, std::optional<std::string> error = {}) {
  UpdateStatus s;
  s.available = std::move(offer);
  s.error = std::move(error);
  return status_line(s);
}

// Carries only the byte count. The size comes from the earlier offer, so `wf` has to remember it:
// 512 against an offer of 2048 shows 25%.
std::string downloaded(std::uint64_t bytes) {
  UpdateStatus s;
  s.downloaded = bytes;
  return status_line(s);
}

std::string installing() {
  UpdateStatus s;
  s.installing = true;
  return status_line(s);
}

// The same status as checked() with an error and no offer. Only its place in the road, after
// install_update, makes it a failed installation.
std::string failed(std::string error) {
  UpdateStatus s;
  s.error = std::move(error);
  return status_line(s);
}

// With raise_window(), a message that is no update status. Roads mix these in to show that `wf`
// reads past them without printing anything.
std::string log_event() {
  std::string line;
  append_event_line(line, Event{Event::Log{"something else happened"}});
  return line;
}

std::string raise_window() {
  std::string line;
  append_ui_line(line, UiCommand::Raise);
  return line;
}

// The version and page are fixed because the expected outputs spell them out. Empty notes add no
// line to the output, and a value in `manual` makes `wf` show instructions instead of asking for
// the installation.
UpdateInfo offer(std::string notes, std::uint64_t size = 2048,
                 std::optional<std::string> manual = std::nullopt) {
  UpdateInfo info;
  info.version = "2.1.0";
  info.notes = std::move(notes);
  info.size = size;
  info.manual = std::move(manual);
  info.page = "https://wobblefern.net/2.1.0";
  return info;
}

// One road: what the service answers and sends at each step, and what
// `wf` then prints.
struct Road {
  // Takes just the name and arguments; everything else keeps its default, so a road sets only what
  // differs from a silent run that ends with status 0.
  Road(std::string road_name, std::vector<std::string> road_args)
      : name(std::move(road_name)), args(std::move(road_args)) {}

  std::string name;
  std::vector<std::string> args;
  bool installing = false;                     // the hello's update status
  std::optional<std::string> check_refused;    // the error answer to check_for_update
  std::vector<std::string> after_check;        // lines sent after that answer
  bool asks_install = false;                   // install_update comes next
  std::optional<std::string> install_refused;  // the error answer to install_update
  std::vector<std::string> after_install;
  bool hang_up = false;  // the service ends the connection after its last line
  // The expected exit status and, below it, the two output streams, which are compared whole: a
  // stray character in either fails the road.
  int status = 0;
  std::string out;
  std::string err;
};

using Args = std::vector<std::string>;

// Holds the version that the tested `wf` reports as its own, so it has to change together with
// that version, as does the "up to date" text in the first road.
const std::string kOffered = "Wobblefern 2.1.0 is available (you have 2.0.0-alpha.8).\n";

// Reads the next request of `conn` and checks its kind; its id, or nothing.
template <class Kind>
std::optional<std::uint64_t> expect_request(testing::ServiceConn& conn, const std::string& road) {
  std::optional<std::string> line = conn.read_line();
  if (!line) {
    ADD_FAILURE() << road << ": the connection ended instead of a request";
    return std::nullopt;
  }
  // A line that does not parse and a request of another kind fail alike, and the raw line goes
  // into the message.
  auto request = request_line_from_json(*line);
  if (!request || !std::holds_alternative<Kind>(request->req.kind)) {
    ADD_FAILURE() << road << ": unexpected request " << *line;
    return std::nullopt;
  }
  // The caller needs the id because the answer has to carry the id of the request it belongs to.
  return request->id;
}

std::string answer_line(std::uint64_t id, const std::optional<std::string>& refused) {
  std::string line;
  if (refused) {
    append_error_line(line, id, *refused);
  } else {
    append_reply_line(line, id, Reply::Ok{});
  }
  return line;
}

// Plays the service's side of `road` on one accepted connection.
void play(testing::ServiceConn& conn, const Road& road) {
  // Every road begins with a hello. A failed expectation returns early from play(), since any
  // later step would only report the same fault again.
  auto hello = expect_request<Request::Hello>(conn, road.name);
  if (!hello) return;
  Snapshot snapshot;
  snapshot.update.installing = road.installing;
  std::string lines;
  append_reply_line(lines, *hello, Reply::Snapshot{snapshot});
  conn.write(lines);
  // With an installation already under way in the snapshot, `wf` must not ask for a check; if it
  // did, the read at the end would catch that request.
  if (!road.installing) {
    auto check = expect_request<Request::CheckForUpdate>(conn, road.name);
    if (!check) return;
    // The answer and the statuses after it go out in a single write, so `wf` may receive them
    // together and must not drop what follows the answer.
    lines = answer_line(*check, road.check_refused);
    for (const std::string& l : road.after_check) lines += l;
    conn.write(lines);
  }
  if (road.asks_install) {
    auto install = expect_request<Request::InstallUpdate>(conn, road.name);
    if (!install) return;
    lines = answer_line(*install, road.install_refused);
    for (const std::string& l : road.after_install) lines += l;
    conn.write(lines);
  }
  // Closing here is part of the scenario: `wf` takes it as success once an installation was
  // accepted, but as an error while a check is still open.
  if (road.hang_up) {
    conn.close();
    return;
  }
  // Nothing more is asked: `wf` ends and its side closes.
  std::optional<std::string> more = conn.read_line();
  EXPECT_FALSE(more.has_value()) << road.name << ": " << more.value_or("");
}

// The server is created before the program starts, so the socket is there when `wf` looks for it.
// Both use the same temporary folder, which `wf` learns through WOBBLEFERN_DIR.
ProgramRun drive(const Road& road) {
  testing::SocketDir dir;
  testing::ScriptedServer server(socket_path(dir.path()));
  testing::RunningProgram wf =
      testing::start_program(WF_PROGRAM, road.args, {{"WOBBLEFERN_DIR", dir.path()}});
  // Waiting for a client before accept() turns a `wf` that never connects into a named failure.
  // The program is waited for in either case.
  if (testing::block_until([&] { return server.has_waiting_client(); })) {
    testing::ServiceConn conn = server.accept();
    play(conn, road);
  } else {
    ADD_FAILURE() << road.name << ": wf did not connect";
  }
  return wf.wait();
}

void expect_roads(const std::vector<Road>& roads) {
  // Roads run one after another, each with its own folder, server and process. The checks do not
  // stop the test, so one broken road does not hide the others.
  for (const Road& road : roads) {
    ProgramRun run = drive(road);
    EXPECT_EQ(run.exit_status, road.status) << road.name << ": " << run.err;
    EXPECT_EQ(run.out, road.out) << road.name;
    EXPECT_EQ(run.err, road.err) << road.name;
  }
}

TEST(UpdateCommand, FollowsEveryRoadOfTheService) {
  std::vector<Road> roads;
  {
    // Each road has its own block because `r` refers into the vector: the next emplace_back may
    // move the elements and leave the reference dangling.
    Road& r = roads.emplace_back(
        "up to date: checks still running, other messages and later statuses do not count",
        Args{"update"});
    // The fourth line decides, being the first update status without the checking flag. The offer
    // after it would change the output if `wf` kept listening.
    r.after_check = {log_event(), checking(offer("")), raise_window(), checked(std::nullopt),
                     checked(offer("too late"))};
    r.out = "Wobblefern 2.0.0-alpha.8 is up to date.\n";
  }
  {
    Road& r = roads.emplace_back("the check failed", Args{"update", "--check"});
    r.after_check = {checking(), checked(std::nullopt, "the update site is unreachable")};
    r.status = 1;
    r.err = "wf: the update site is unreachable\n";
  }
  {
    Road& r = roads.emplace_back("an offer, only checking: notes line by line, nothing installed",
                                 Args{"update", "--check"});
    // The publisher's texts keep no terminal escape sequence.
    r.after_check = {checked(offer("Faster transfers\r\n\n\x1b[2J\x1b[31mFewer bugs\n"))};
    // The carriage return and the escape sequences vanish, the empty line stays as a bare indent,
    // and the final line break adds no further line: three lines in all.
    r.out = kOffered + "  Faster transfers\n  \n  Fewer bugs\nRun `wf update` to install it.\n";
  }
  {
    Road& r = roads.emplace_back("a manual offer is never installed", Args{"update"});
    // asks_install stays false, so an install_update sent despite the manual text would reach
    // play()'s last read and fail there.
    r.after_check = {checked(offer("", 2048, "Download it from the web site."))};
    r.out = kOffered + "Download it from the web site.\nhttps://wobblefern.net/2.1.0\n";
  }
  {
    Road& r = roads.emplace_back("a manual offer, only checking", Args{"update", "--check"});
    r.after_check = {checked(offer("Notes", 2048, "By hand."))};
    r.out = kOffered + "  Notes\nBy hand.\nhttps://wobblefern.net/2.1.0\n";
  }
  {
    Road& r = roads.emplace_back("installed: progress, then the service goes away", Args{"update"});
    r.after_check = {checked(offer("One line"))};
    r.asks_install = true;
    // 512 of 2048 gives 25% and 2048 of 2048 gives 100%. The log event and the status with no
    // field set print nothing, and neither ends the installation.
    r.after_install = {downloaded(512), log_event(), downloaded(2048), checked(std::nullopt),
                       installing()};
    r.hang_up = true;
    r.out = kOffered + "  One line\nUpdated to Wobblefern 2.1.0.\n";
    // Each "\r" redraws the same terminal line, and the spaces after "Installing" cover what is
    // left of the longer download text.
    r.err = "\rDownloading\u2026 25%\rDownloading\u2026 100%\rInstalling\u2026       \n";
  }
  {
    Road& r = roads.emplace_back("an offer without a size counts it as one byte", Args{"update"});
    r.after_check = {checked(offer("", 0))};
    r.asks_install = true;
    r.after_install = {downloaded(3)};
    r.hang_up = true;
    r.out = kOffered + "Updated to Wobblefern 2.1.0.\n";
    // 3 bytes against a size counted as 1 gives 300%. No installing status or error follows, so no
    // line break is expected after the percentage.
    r.err = "\rDownloading\u2026 300%";
  }
  {
    Road& r = roads.emplace_back("the installation failed", Args{"update"});
    r.after_check = {checked(offer(""))};
    r.asks_install = true;
    r.after_install = {downloaded(1024), failed("disk full")};
    r.status = 1;
    r.out = kOffered;
    // The line break comes first so that the error does not land on the progress line.
    r.err = "\rDownloading\u2026 50%\nwf: disk full\n";
  }
  {
    Road& r = roads.emplace_back("the check was refused", Args{"update"});
    // A refusal is the error answer to the request itself, not a later status; `wf` prints both in
    // the same form.
    r.check_refused = "checks are turned off";
    r.status = 1;
    r.err = "wf: checks are turned off\n";
  }
  {
    Road& r = roads.emplace_back("the installation was refused", Args{"update"});
    r.after_check = {checked(offer(""))};
    r.asks_install = true;
    r.install_refused = "not now";
    r.status = 1;
    r.out = kOffered;
    // No line break precedes this error: the request was refused before the installation began.
    r.err = "wf: not now\n";
  }
  {
    Road& r = roads.emplace_back("an installation already runs", Args{"update"});
    r.installing = true;
    r.out = "An update is already being installed.\n";
  }
  {
    Road& r =
        roads.emplace_back("the service went away during the check", Args{"update", "--check"});
    // Only an unfinished check arrives before the connection ends, so there is no result to report
    // and `wf` has to fail.
    r.after_check = {checking()};
    r.hang_up = true;
    r.status = 1;
    r.err = "wf: the Wobblefern service went away\n";
  }
  expect_roads(roads);
}

// A window title and a screen clear slipped into `text`.
std::string with_escapes(const std::string& text) {
  // The sequences go after the first character, so "2.1.0" becomes "2", the sequences, then
  // ".1.0". `text` must not be empty, or substr(1) throws.
  return text.substr(0, 1) + "\x1b]0;owned\x07\x1b[2J" + text.substr(1);
}

// The offer's texts and the errors come from the update's publisher through
// the service: each of them carrying escape sequences is printed as it would
// be without them, on every road that prints it.
TEST(UpdateCommand, PrintsNoEscapeSequenceOfThePublisher) {
  UpdateInfo evil = offer(with_escapes("Faster transfers"), 2048);
  evil.version = with_escapes(evil.version);
  // Copied after the version was changed, so the manual offer carries the sequences in its notes
  // and version as well as in the two fields set below.
  UpdateInfo evil_manual = evil;
  evil_manual.manual = with_escapes("By hand.");
  evil_manual.page = with_escapes(evil.page);
  const std::string offered = kOffered + "  Faster transfers\n";
  std::vector<Road> roads;
  {
    Road& r = roads.emplace_back("an offer, only checking", Args{"update", "--check"});
    r.after_check = {checked(evil)};
    r.out = offered + "Run `wf update` to install it.\n";
  }
  {
    Road& r = roads.emplace_back("a manual offer", Args{"update"});
    r.after_check = {checked(evil_manual)};
    r.out = offered + "By hand.\nhttps://wobblefern.net/2.1.0\n";
  }
  {
    Road& r = roads.emplace_back("installed", Args{"update"});
    r.after_check = {checked(evil)};
    r.asks_install = true;
    r.after_install = {installing()};
    r.hang_up = true;
    // The version is printed a second time here, apart from the offer line, so this road covers
    // both places.
    r.out = offered + "Updated to Wobblefern 2.1.0.\n";
    r.err = "\rInstalling\u2026       \n";
  }
  {
    Road& r = roads.emplace_back("the check failed", Args{"update"});
    r.after_check = {checked(std::nullopt, with_escapes("the update site is unreachable"))};
    r.status = 1;
    r.err = "wf: the update site is unreachable\n";
  }
  {
    Road& r = roads.emplace_back("the installation failed", Args{"update"});
    r.after_check = {checked(evil)};
    r.asks_install = true;
    r.after_install = {failed(with_escapes("disk full"))};
    r.status = 1;
    r.out = offered;
    // Even with no progress shown, an installation that fails after being accepted puts a line
    // break before its error.
    r.err = "\nwf: disk full\n";
  }
  expect_roads(roads);
}

// Multiplying by 100 first would wrap around in 64 bits for large counts, which the UINT64_MAX
// rows would reveal.
TEST(UpdateCommand, DownloadPercentNeverOverflows) {
  struct Case {
    std::uint64_t downloaded, size, percent;
  };
  // Results round down: 2047 of 2048 is 99, so 100 needs the full size. A size of 0 counts as 1,
  // and a percentage too large for the type stays at UINT64_MAX.
  const Case cases[] = {
      {512, 2048, 25},
      {2047, 2048, 99},
      {3, 0, 300},
      {UINT64_MAX, UINT64_MAX, 100},
      {UINT64_MAX / 2, UINT64_MAX, 49},
      {UINT64_MAX, 1, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_percent(c.downloaded, c.size), c.percent) << c.downloaded << "/" << c.size;
  }
}

}  // namespace
}  // namespace wf
