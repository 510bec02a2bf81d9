// `wf send` and `wf receive` against a stand-in service: what they print
// for each state the node reports, their exit statuses, the requests they
// make, and how they stop on interrupts and hang-ups, and when the service
// goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string_view>
#include <variant>

#include "clear_line.h"
#include "fake_service.h"
#include "qr_decode.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::FakeService;
using testing::kCommandEnds;
using testing::ProgramRun;
using testing::RunningProgram;

using testing::kClearLine;
const std::string kBetaId = "bbbbbbbbbbbbbbbbbbbbbbbbba";

Snapshot state_with_beta() {
  Snapshot s;
  s.device_id = "hhhhhhhhhhhhhhhhhhhhhhhhha";
  s.config.download_dir = "/home/me/Downloads";
  PeerInfo beta;
  beta.id = kBetaId;
  beta.name = "Beta";
  beta.device_name = "Beta";
  beta.online = true;
  s.peers.push_back(beta);
  return s;
}

TransferSnapshot transfer(std::string tid, TransferState state, std::uint64_t done,
                          std::optional<std::string> error = std::nullopt) {
  TransferSnapshot t;
  t.tid = std::move(tid);
  t.label = "photos";
  t.total_bytes = 2048;
  t.done_bytes = done;
  t.state = state;
  t.error = std::move(error);
  return t;
}

// `wf send beta photos /tmp//x/.` against `service`, and the id of its
// send_files request (none when it did not come as it should).
struct StartedSend {
  RunningProgram wf;
  std::optional<std::uint64_t> id;
};

// Starts `wf send Beta photos`, answers the lookup, and checks the
// send_files request; `more_env` is added to the command's environment.
StartedSend start_send(FakeService& service, std::vector<testing::EnvChange> more_env = {}) {
  std::vector<testing::EnvChange> env = service.env();
  env.insert(env.end(), more_env.begin(), more_env.end());
  RunningProgram wf =
      testing::start_program(WF_PROGRAM, {"send", "beta", "photos", "/tmp//x/."}, env);
  EXPECT_TRUE(wf.started());
  service.accept();
  service.answer_hello(state_with_beta());  // the connection's hello
  service.answer_hello(state_with_beta());  // the device lookup
  auto send = service.expect<Request::SendFiles>();
  if (!send) return {std::move(wf), std::nullopt};
  EXPECT_EQ(send->second.peer, kBetaId);
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(send->second.paths, (std::vector<std::string>{cwd + "/photos", "/tmp/x"}));
  return {std::move(wf), send->first};
}

TEST(SendCommand, FollowsItsTransferToItsEnd) {
  const std::string progress = kClearLine + "\u2B06 photos \u2192 Beta  ";
  struct Case {
    TransferSnapshot last;
    std::string result;
    int status;
  };
  const Case cases[] = {
      {transfer("t1", TransferState::Done, 2048),
       progress + "100%  2.0 KB / 2.0 KB \u00B7 0 B/s" + kClearLine +
           "\u2713 Sent photos to Beta (2.0 KB)\n",
       0},
      {transfer("t1", TransferState::Rejected, 0, "declined"),
       progress + "  0%  0 B / 2.0 KB \u00B7 0 B/s" + kClearLine + "\u2717 Rejected: declined\n",
       1},
  };
  for (const Case& c : cases) {
    FakeService service;
    auto [wf, id] = start_send(service);
    ASSERT_TRUE(id);
    service.reply(*id, Reply::Transfer{"t1"});
    // Another transfer's events and other events are not followed.
    service.event(Event::Transfer{transfer("t0", TransferState::Failed, 0, "other")});
    service.event(Event::Log{"something"});
    service.event(Event::Transfer{transfer("t1", TransferState::Waiting, 0)});
    service.event(Event::Transfer{transfer("t1", TransferState::Active, 1024)});
    service.event(Event::Transfer{c.last});
    ProgramRun run = wf.wait(kCommandEnds);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, progress + "  0%  waiting for the other side to accept" + progress +
                           " 50%  1.0 KB / 2.0 KB \u00B7 0 B/s" + c.result);
  }
}

ChatEntry sent_record(std::string tid, Direction dir) {
  ChatEntry e;
  e.kind = EntryKind::File;
  e.dir = dir;
  e.conv = kBetaId;
  e.file = FileSummary{"photos", 2048, 3, {}};
  e.mid = std::move(tid);
  return e;
}

// After a gap in the node's events the command asks the node for its
// transfer (transfer_status) and takes the answer as an event: a finished
// transfer ends it with its verdict, an unfinished one shows its progress
// and the command follows on. A transfer the node no longer knows is done
// when the device's conversation holds the record a completed send leaves,
// and otherwise ends the command with an unknown outcome, saying so and
// where to look, instead of waiting for ever or calling it failed. A
// service that does not know transfer_status is asked for its snapshot
// instead.
TEST(SendCommand, AfterMissedEventsItAsksForItsTransferAgain) {
  const std::string progress = kClearLine + "\u2B06 photos \u2192 Beta  ";
  const std::string sent = progress + "100%  2.0 KB / 2.0 KB \u00B7 0 B/s" + kClearLine +
                           "\u2713 Sent photos to Beta (2.0 KB)\n";
  const std::string unknown =
      kClearLine +
      "? Unknown: photos \u2192 Beta ended while wf was held up, and the node no longer tells "
      "how. Before sending it again, look in the conversation with Beta (run wf): files that "
      "arrived are listed there\n";
  // The same id received from another device, listed first: not this one.
  TransferSnapshot incoming = transfer("t1", TransferState::Failed, 0, "not mine");
  incoming.dir = Direction::In;
  // How the node answers transfer_status.
  struct NoTransfer {};  // it knows no such transfer
  struct Refused {};     // it does not know the request
  using Answer = std::variant<TransferSnapshot, NoTransfer, Refused>;
  struct Case {
    const char* name;
    Answer answer;
    std::vector<TransferSnapshot> rows;             // of the snapshot, when Refused
    std::optional<std::vector<ChatEntry>> history;  // nullopt: none is asked for
    std::vector<Event> after;                       // events that follow
    std::string tail;                               // printed after the waiting line
    int status;
  };
  const std::vector<ChatEntry> recorded = {sent_record("t1", Direction::Out),
                                           sent_record("t0", Direction::Out)};
  const std::vector<ChatEntry> not_recorded = {sent_record("t1", Direction::In),
                                               sent_record("t0", Direction::Out)};
  const Case cases[] = {
      {"done", transfer("t1", TransferState::Done, 2048), {}, std::nullopt, {}, sent, 0},
      {"failed",
       transfer("t1", TransferState::Failed, 1024, "disk full"),
       {},
       std::nullopt,
       {},
       progress + " 50%  1.0 KB / 2.0 KB \u00B7 0 B/s" + kClearLine + "\u2717 Failed: disk full\n",
       1},
      {"rejected",
       transfer("t1", TransferState::Rejected, 0, "declined"),
       {},
       std::nullopt,
       {},
       progress + "  0%  0 B / 2.0 KB \u00B7 0 B/s" + kClearLine + "\u2717 Rejected: declined\n",
       1},
      {"canceled",
       transfer("t1", TransferState::Canceled, 0),
       {},
       std::nullopt,
       {},
       progress + "  0%  0 B / 2.0 KB \u00B7 0 B/s" + kClearLine + "\u2717 Canceled: \n",
       1},
      {"still running",
       transfer("t1", TransferState::Active, 1024),
       {},
       std::nullopt,
       {Event::Transfer{transfer("t1", TransferState::Done, 2048)}},
       progress + " 50%  1.0 KB / 2.0 KB \u00B7 0 B/s" + sent,
       0},
      {"not known, recorded as sent", NoTransfer{}, {}, recorded, {}, sent, 0},
      {"not known, not recorded", NoTransfer{}, {}, not_recorded, {}, unknown, 3},
      {"an older service, listed",
       Refused{},
       {incoming, transfer("t1", TransferState::Done, 2048)},
       std::nullopt,
       {},
       sent,
       0},
      {"an older service, not listed, recorded as sent",
       Refused{},
       {incoming},
       recorded,
       {},
       sent,
       0},
      {"an older service, not listed, not recorded",
       Refused{},
       {incoming},
       not_recorded,
       {},
       unknown,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    auto [wf, id] = start_send(service);
    ASSERT_TRUE(id);
    service.reply(*id, Reply::Transfer{"t1"});
    service.event(Event::Transfer{transfer("t1", TransferState::Waiting, 0)});
    service.missed(1500);
    auto asked = service.expect<Request::TransferStatus>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->second, (Request::TransferStatus{"t1", Direction::Out}));
    if (const auto* t = std::get_if<TransferSnapshot>(&c.answer)) {
      service.reply(asked->first, Reply::TransferStatus{*t});
    } else if (std::holds_alternative<NoTransfer>(c.answer)) {
      service.reply(asked->first, Reply::TransferStatus{});
    } else {
      service.fail(asked->first, "could not read the request: unknown variant `transfer_status`");
      Snapshot now = state_with_beta();
      now.transfers = c.rows;
      service.answer_hello(now);
    }
    if (c.history) {
      auto history = service.expect<Request::History>();
      ASSERT_TRUE(history);
      EXPECT_EQ(history->second.conv, kBetaId);
      service.reply(history->first, Reply::History{*c.history});
    }
    for (const Event& e : c.after) service.event(e);
    // A command that asked nothing would wait for ever: it sees the end.
    if (::testing::Test::HasFailure()) service.close();
    // A command that took no verdict from what it was told fails here,
    // with what it printed, instead of waiting for ever.
    ProgramRun run = wf.wait(kCommandEnds);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.err, progress + "  0%  waiting for the other side to accept" + c.tail);
    // The cases after one whose command had to be killed are left out:
    // each would wait as long, for the same fault.
    ASSERT_EQ(run.signal, 0) << "wf was killed";
  }
}

TEST(SendCommand, RefusalsOfTheSend) {
  struct Case {
    const char* name;
    std::function<void(FakeService&, std::uint64_t)> answer;  // to the send_files request
    std::string err;
  };
  const Case cases[] = {
      {"refused",
       [](FakeService& service, std::uint64_t id) {
         service.fail(id, "You blocked Beta. Unblock it to send files.");
       },
       "wf: You blocked Beta. Unblock it to send files.\n"},
      {"another reply",
       [](FakeService& service, std::uint64_t id) { service.reply(id, Reply::Ok{}); },
       "wf: unexpected reply\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    auto [wf, id] = start_send(service);
    ASSERT_TRUE(id);
    c.answer(service, *id);
    ProgramRun run = wf.wait(kCommandEnds);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.err);
  }
}

// When the connection to the service ends while the transfer is under way
// (the service is being restarted), the command says that it waits for
// the service, connects again, and asks the service that answers for its
// transfer (transfer_status, then the conversation), as after a gap in
// events: a transfer still under way is followed to its end, one that
// ended ends the command with its verdict, and one that nothing tells any
// more ends it with an unknown outcome (status 3), never as a failure.
// A service that does not answer again within the patience
// (WF_SERVICE_RETURN_SECONDS, here 2 s) leaves the outcome unknown too;
// an interrupt or a termination while it waits stops the command as at
// any other time.
TEST(SendCommand, WhenItsServiceGoesAwayItAsksTheServiceThatAnswersAgain) {
  const std::string progress = kClearLine + "\u2B06 photos \u2192 Beta  ";
  const std::string waiting = progress + "  0%  waiting for the other side to accept";
  const std::string gone = progress + "  0%  the service went away; waiting for it to come back";
  const std::string sent = progress + "100%  2.0 KB / 2.0 KB \u00B7 0 B/s" + kClearLine +
                           "\u2713 Sent photos to Beta (2.0 KB)\n";
  const std::string look =
      " Before sending it again, look in the conversation with Beta (run wf): files that "
      "arrived are listed there\n";
  const std::string restarted = kClearLine +
                                "? Unknown: photos \u2192 Beta: the service was restarted "
                                "meanwhile and no longer tells how it ended." +
                                look;
  const std::string not_back =
      kClearLine +
      "? Unknown: photos \u2192 Beta: the service went away and did not come back within 2 s. "
      "Unless the transfer had ended, it goes on once the service is back (wf service start)." +
      look;
  const std::string interrupted = kClearLine +
                                  "\u2B06 photos \u2192 Beta goes on in the background service. "
                                  "To cancel it: run wf, select Beta and type /cancel\n";
  // The service that answers again, its answer to transfer_status (nothing:
  // it knows no such transfer), and the conversation when it is asked.
  struct Back {
    std::optional<TransferSnapshot> status;
    std::optional<std::vector<ChatEntry>> history;  // nullopt: none is asked for
    std::vector<Event> after;                       // events that follow
    bool gone_again = false;  // it goes away before it answers, and comes back once more
  };
  // No service answers again: nothing listens, or a socket takes the
  // connection and never answers; `signal_number`, when given, is sent while
  // the command waits.
  struct NotBack {
    bool listening = false;
    int signal_number = 0;
  };
  struct Case {
    const char* name;
    std::variant<Back, NotBack> then;
    std::string tail;  // printed after the line that says the command waits
    int status;        // -1: ended by the signal
  };
  const std::vector<ChatEntry> recorded = {sent_record("t1", Direction::Out)};
  const std::vector<ChatEntry> not_recorded = {sent_record("t1", Direction::In),
                                               sent_record("t0", Direction::Out)};
  const Case cases[] = {
      {"back, the transfer under way",
       Back{transfer("t1", TransferState::Active, 1024),
            std::nullopt,
            {Event::Transfer{transfer("t1", TransferState::Done, 2048)}},
            false},
       progress + " 50%  1.0 KB / 2.0 KB \u00B7 0 B/s" + sent, 0},
      {"back, the transfer done",
       Back{transfer("t1", TransferState::Done, 2048), std::nullopt, {}, false}, sent, 0},
      {"back, the transfer failed",
       Back{transfer("t1", TransferState::Failed, 1024, "disk full"), std::nullopt, {}, false},
       progress + " 50%  1.0 KB / 2.0 KB \u00B7 0 B/s" + kClearLine + "\u2717 Failed: disk full\n",
       1},
      {"back, not known, recorded as sent", Back{std::nullopt, recorded, {}, false}, sent, 0},
      {"back, not known, not recorded", Back{std::nullopt, not_recorded, {}, false}, restarted, 3},
      {"back, gone again before it answered, back once more",
       Back{transfer("t1", TransferState::Done, 2048), std::nullopt, {}, true}, gone + sent, 0},
      {"not back, nothing listens", NotBack{false, 0}, not_back, 3},
      {"not back, a socket that never answers", NotBack{true, 0}, not_back, 3},
      {"interrupted while it waits", NotBack{false, SIGINT}, interrupted, -1},
      {"terminated while it waits", NotBack{false, SIGTERM}, kClearLine, 1},
  };
  auto run_case = [&](const Case& c) {
    FakeService service;
    const auto* not_back_case = std::get_if<NotBack>(&c.then);
    // The patience is shortened where it runs out; a signal comes while
    // the command still waits.
    std::vector<testing::EnvChange> env;
    if (not_back_case != nullptr && not_back_case->signal_number == 0) {
      env.push_back({"WF_SERVICE_RETURN_SECONDS", "2"});
    }
    auto [wf, id] = start_send(service, env);
    ASSERT_TRUE(id);
    service.reply(*id, Reply::Transfer{"t1"});
    service.event(Event::Transfer{transfer("t1", TransferState::Waiting, 0)});
    ASSERT_TRUE(wf.wait_for_output("accept", 20'000, /*from_err=*/true));
    if (not_back_case != nullptr && !not_back_case->listening) service.stop_listening();
    service.close();
    if (const auto* back = std::get_if<Back>(&c.then)) {
      if (back->gone_again) {
        ASSERT_TRUE(service.accept_from(wf));
        service.answer_hello(state_with_beta());
        ASSERT_TRUE(service.expect<Request::TransferStatus>());
        service.close();
      }
      if (!service.accept_from(wf)) {
        ProgramRun run = wf.wait(testing::kPatience);
        ADD_FAILURE() << "status " << run.exit_status << ", printed: " << run.err;
        return;
      }
      service.answer_hello(state_with_beta());  // the connection's hello
      auto asked = service.expect<Request::TransferStatus>();
      ASSERT_TRUE(asked);
      EXPECT_EQ(asked->second, (Request::TransferStatus{"t1", Direction::Out}));
      service.reply(asked->first, Reply::TransferStatus{back->status});
      if (back->history) {
        auto history = service.expect<Request::History>();
        ASSERT_TRUE(history);
        EXPECT_EQ(history->second.conv, kBetaId);
        service.reply(history->first, Reply::History{*back->history});
      }
      for (const Event& e : back->after) service.event(e);
    } else if (not_back_case->signal_number != 0) {
      ASSERT_TRUE(wf.wait_for_output("waiting for it to come back", 20'000, /*from_err=*/true));
      wf.send_signal(not_back_case->signal_number);
    }
    ProgramRun run = wf.wait(testing::kPatience);
    if (c.status < 0) {
      EXPECT_EQ(run.signal, SIGINT);
    } else {
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exit_status, c.status);
    }
    EXPECT_EQ(run.err, waiting + gone + c.tail);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_case(c);
  }
}

// A hang-up or a termination ends the command in order and leaves the
// terminal line clean; the transfer stays with the node.
TEST(SendCommand, HangUpAndTerminationClearTheLine) {
  for (int signal_number : {SIGHUP, SIGTERM}) {
    FakeService service;
    auto [wf, id] = start_send(service);
    ASSERT_TRUE(id);
    service.reply(*id, Reply::Transfer{"t1"});
    service.event(Event::Transfer{transfer("t1", TransferState::Waiting, 0)});
    ASSERT_TRUE(wf.wait_for_output("accept", 20'000, /*from_err=*/true));
    wf.send_signal(signal_number);
    ProgramRun run = wf.wait(kCommandEnds);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(run.err.ends_with(kClearLine)) << run.err;
  }
}

WebUpload upload(std::string id, UploadState state, std::uint64_t received) {
  WebUpload u;
  u.id = id;
  u.name = id + ".jpg";
  u.size = 2048;
  u.received = received;
  u.state = state;
  u.from = "iPhone";
  return u;
}

WebReceiveState server_state(bool running, std::vector<WebUpload> uploads) {
  WebReceiveState s;
  s.running = running;
  s.port = 8080;
  s.urls = {"http://192.0.2.7:8080/k3m9x", "http://[2001:db8::7]:8080/k3m9x"};
  s.uploads = std::move(uploads);
  return s;
}

const std::string kWelcomeTail =
    "\nOn the other device, open this address in a web browser:\n\n"
    "    http://192.0.2.7:8080/k3m9x\n\n"
    "Other addresses of this computer: http://[2001:db8::7]:8080/k3m9x\n"
    "Files are saved in /home/me/Downloads. Press Ctrl+C to stop.\n\n";

// Starts `wf receive`, answers hello and web_receive_start, and waits for
// the address to be printed.
void start_receive(FakeService& service, RunningProgram& wf) {
  ASSERT_TRUE(wf.started());
  service.accept();
  service.answer_hello(state_with_beta());
  auto start = service.expect<Request::WebReceiveStart>();
  ASSERT_TRUE(start);
  service.reply(start->first, Reply::WebReceive{server_state(true, {})});
  ASSERT_TRUE(wf.wait_for_output("Press Ctrl+C to stop.\n\n", 20'000));
}

void expect_stop(FakeService& service, bool cancel_uploads) {
  auto stop = service.expect<Request::WebReceiveStop>();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->second.cancel_uploads, cancel_uploads);
  service.reply(stop->first, Reply::Ok{});
}

TEST(ReceiveCommand, ShowsTheAddressAsQrCodeAndEndsAtAnInterrupt) {
  FakeService service;
  RunningProgram wf = testing::start_program(WF_PROGRAM, {"receive"}, service.env());
  start_receive(service, wf);
  wf.send_signal(SIGINT);
  expect_stop(service, true);
  ProgramRun run = wf.wait(kCommandEnds);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  const auto lines = testing::leading_qr_lines(run.out);
  EXPECT_EQ(testing::decode_qr_lines(lines), "http://192.0.2.7:8080/k3m9x");
  std::size_t qr_size = 0;
  for (const std::string& line : lines) qr_size += line.size() + 1;
  EXPECT_EQ(run.out.substr(qr_size), kWelcomeTail);
}

// The first interrupt lets the running uploads finish; the command ends
// when the node reports the server stopped.
TEST(ReceiveCommand, FirstInterruptFinishesRunningUploads) {
  FakeService service;
  RunningProgram wf = testing::start_program(WF_PROGRAM, {"receive"}, service.env());
  start_receive(service, wf);
  service.event(Event::WebReceive{server_state(
      true, {upload("a", UploadState::Active, 1024), upload("b", UploadState::Active, 0)})});
  ASSERT_TRUE(wf.wait_for_output("(+1 more)", 20'000, /*from_err=*/true));
  wf.send_signal(SIGINT);
  expect_stop(service, false);
  service.event(Event::WebReceive{server_state(
      true, {upload("a", UploadState::Done, 2048), upload("b", UploadState::Active, 1024)})});
  service.event(Event::WebReceive{server_state(
      false, {upload("a", UploadState::Done, 2048), upload("b", UploadState::Done, 2048)})});
  ProgramRun run = wf.wait(kCommandEnds);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, kClearLine + "\u2B07 a.jpg  1.0 KB / 2.0 KB (+1 more)" + kClearLine +
                         "2 upload(s) still running; finishing them. Ctrl+C again to stop now.\n" +
                         kClearLine + "\u2713 a.jpg (2.0 KB) from iPhone\n" + kClearLine +
                         "\u2B07 b.jpg  1.0 KB / 2.0 KB" + kClearLine +
                         "\u2713 b.jpg (2.0 KB) from iPhone\n" + kClearLine);
}

// A second interrupt, a hang-up or a termination stops at once, canceling
// the uploads.
TEST(ReceiveCommand, SecondInterruptOrHangUpStopsAtOnce) {
  struct Case {
    std::vector<int> signals;
    std::string err_tail;
  };
  const Case cases[] = {
      {{SIGINT, SIGINT}, "Ctrl+C again to stop now.\n"},
      {{SIGHUP}, kClearLine},
      {{SIGTERM}, kClearLine},
  };
  for (const Case& c : cases) {
    FakeService service;
    RunningProgram wf = testing::start_program(WF_PROGRAM, {"receive"}, service.env());
    start_receive(service, wf);
    service.event(Event::WebReceive{server_state(true, {upload("a", UploadState::Active, 10)})});
    ASSERT_TRUE(wf.wait_for_output("a.jpg", 20'000, /*from_err=*/true));
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      wf.send_signal(c.signals[i]);
      expect_stop(service, /*cancel_uploads=*/i + 1 == c.signals.size());
    }
    ProgramRun run = wf.wait(kCommandEnds);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.err.ends_with(c.err_tail)) << run.err;
  }
}

// After a gap in the node's events the command asks for the server's state
// as it is (web_receive_status, which changes nothing) and takes it as an
// event: the uploads that ended meanwhile are reported, each once however
// many states list it later, and a server that stopped meanwhile ends it.
TEST(ReceiveCommand, AfterMissedEventsItReadsTheServerAgain) {
  const std::string a_running = kClearLine + "\u2B07 a.jpg  1.0 KB / 2.0 KB";
  const std::string a_done = kClearLine + "\u2713 a.jpg (2.0 KB) from iPhone\n";
  struct Case {
    const char* name;
    WebReceiveState now;       // as read again
    std::vector<Event> after;  // events that follow, older ones first
    std::string tail;          // printed after the first upload's progress
  };
  const Case cases[] = {
      {"stopped meanwhile",
       server_state(false,
                    {upload("a", UploadState::Done, 2048), upload("b", UploadState::Canceled, 10)}),
       {},
       a_done + kClearLine + "\u2717 b.jpg: canceled\n" + kClearLine},
      {"still running",
       server_state(true,
                    {upload("a", UploadState::Done, 2048), upload("c", UploadState::Active, 1024)}),
       {Event::WebReceive{server_state(true, {upload("a", UploadState::Active, 1024)})},
        Event::WebReceive{server_state(
            false, {upload("a", UploadState::Done, 2048), upload("c", UploadState::Done, 2048)})}},
       a_done + kClearLine + "\u2B07 c.jpg  1.0 KB / 2.0 KB" + a_running + kClearLine +
           "\u2713 c.jpg (2.0 KB) from iPhone\n" + kClearLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    RunningProgram wf = testing::start_program(WF_PROGRAM, {"receive"}, service.env());
    start_receive(service, wf);
    service.event(Event::WebReceive{server_state(true, {upload("a", UploadState::Active, 1024)})});
    service.missed(2000);
    auto asked = service.expect<Request::WebReceiveStatus>();
    if (asked) service.reply(asked->first, Reply::WebReceive{c.now});
    for (const Event& e : c.after) service.event(e);
    // A command that asked nothing would wait for ever: it sees the end.
    if (::testing::Test::HasFailure()) service.close();
    ProgramRun run = wf.wait(kCommandEnds);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, a_running + c.tail);
  }
}

TEST(ReceiveCommand, RefusesToRunWithoutAnAddressAndNoticesAServiceThatGoesAway) {
  {
    FakeService service;
    RunningProgram wf = testing::start_program(WF_PROGRAM, {"receive"}, service.env());
    service.accept();
    service.answer_hello(state_with_beta());
    auto start = service.expect<Request::WebReceiveStart>();
    ASSERT_TRUE(start);
    WebReceiveState none = server_state(true, {});
    none.urls.clear();
    service.reply(start->first, Reply::WebReceive{none});
    expect_stop(service, true);
    ProgramRun run = wf.wait(kCommandEnds);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "wf: this computer isn't connected to a network\n");
  }
  {
    FakeService service;
    RunningProgram wf = testing::start_program(WF_PROGRAM, {"receive"}, service.env());
    start_receive(service, wf);
    service.close();
    ProgramRun run = wf.wait(kCommandEnds);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "\nwf: the service went away\n");
  }
}

}  // namespace
}  // namespace wf
