// The lines of the device list, of a send's progress and of a browser
// receive, and the absolute paths of a send.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "clear_line.h"
#include "cli/peers_command.h"
#include "cli/receive_command.h"
#include "cli/send_command.h"
#include "local_zone.h"

namespace wf {
namespace {

using testing::kClearLine;

std::string sp(std::size_t n) { return std::string(n, ' '); }

PeerInfo listed(std::string name, std::string device_name) {
  PeerInfo p;
  p.id = "abcdefghijklmnopqrstuvwxyz";
  p.name = std::move(name);
  p.device_name = std::move(device_name);
  p.tech = "annas_mac";
  p.os = "macos";
  p.host = "127.0.0.1";
  return p;
}

TEST(PeerLine, PadsTheColumnsAndShowsTheMarkers) {
  PeerInfo online = listed("Anna", "Anna");
  online.online = true;
  online.pinned = true;
  PeerInfo blocked = listed("Mum", "Anna's phone");
  blocked.online = true;
  blocked.blocked = true;
  blocked.kind = DeviceKind::Phone;
  PeerInfo offline = listed("A name much longer than the column", "");
  offline.tech = "a_technical_name_longer_than_20";
  offline.os = "linux";
  offline.host = "";
  struct Case {
    PeerInfo peer;
    std::string line;
  };
  const std::string fp = "abcd-efgh-ijkl\n";
  const Case cases[] = {
      {online, "\u25CF Anna \U0001F4CC" + sp(19) + "annas_mac" + sp(12) + "macos" + sp(4) +
                   "127.0.0.1" + sp(7) + fp},
      {blocked, "\u2298 Mum (Anna's phone)" + sp(7) + "annas_mac" + sp(12) + "phone" + sp(4) +
                    "127.0.0.1" + sp(7) + fp},
      // Longer texts are printed whole and push the next columns right.
      {offline,
       "\u25CB A name much longer than the column a_technical_name_longer_than_20 "
       "linux" +
           sp(4) + sp(16) + fp},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_line(c.peer), c.line);
}

TEST(PeerLine, PrintsNoEscapeSequenceFromTheDevice) {
  PeerInfo evil = listed("Eve\x1b]0;owned\x07\x1b[2J", "Eve\x1b[1A");
  evil.tech = "eve";
  evil.os = "mac\x1b[8m";
  EXPECT_EQ(peer_line(evil), "\u25CB Eve (Eve)" + sp(16) + "eve" + sp(18) + "mac" + sp(6) +
                                 "127.0.0.1" + sp(7) + "abcd-efgh-ijkl\n");
}

// A window title and a screen clear slipped into `text` after its first
// character.
std::string with_escapes(const std::string& text) {
  const std::size_t at = text.empty() ? 0 : 1;
  return text.substr(0, at) + "\x1b]0;owned\x07\x1b[2J" + text.substr(at);
}

// Every text a device announces, each in turn carrying escape sequences,
// gives the same line as without them.
TEST(PeerLine, EveryAnnouncedTextIsMadeSafe) {
  PeerInfo clean = listed("Mum", "Anna's phone");
  std::string PeerInfo::*const texts[] = {&PeerInfo::name, &PeerInfo::device_name, &PeerInfo::tech,
                                          &PeerInfo::os, &PeerInfo::host};
  for (bool pinned : {false, true}) {
    clean.pinned = pinned;
    for (std::string PeerInfo::*text : texts) {
      PeerInfo evil = clean;
      evil.*text = with_escapes(evil.*text);
      EXPECT_EQ(peer_line(evil), peer_line(clean)) << evil.*text;
    }
  }
}

TransferSnapshot transfer(TransferState state, std::uint64_t done, std::uint64_t total,
                          std::optional<std::string> error = std::nullopt) {
  TransferSnapshot t;
  t.tid = "t1";
  t.label = "photos";
  t.state = state;
  t.done_bytes = done;
  t.total_bytes = total;
  t.bps = 2048;
  t.error = std::move(error);
  return t;
}

TEST(SendStep, ShowsProgressUntilTheTransferEnds) {
  testing::LocalZone zone("CET-1");
  TransferSnapshot retried = transfer(TransferState::Interrupted, 10, 1000, "connection reset");
  retried.retry_at = testing::kNow + 20'500;  // 13:00:20 in the local zone
  const std::string head = kClearLine + "\u2B06 photos \u2192 Anna  ";
  struct Case {
    TransferSnapshot t;
    std::string text;
    std::optional<int> status;
  };
  const Case cases[] = {
      {transfer(TransferState::Waiting, 0, 1000),
       head + "  0%  waiting for the other side to accept", std::nullopt},
      {transfer(TransferState::Active, 999, 1000), head + " 99%  999 B / 1000 B \u00B7 2.0 KB/s",
       std::nullopt},
      {transfer(TransferState::Active, 0, 0), head + "100%  0 B / 0 B \u00B7 2.0 KB/s",
       std::nullopt},
      {transfer(TransferState::Interrupted, 10, 1000, "connection reset"),
       head + "  1%  interrupted (connection reset), will resume", std::nullopt},
      {transfer(TransferState::Interrupted, 10, 1000), head + "  1%  interrupted (), will resume",
       std::nullopt},
      // The time of the next attempt, when the node knows it.
      {retried, head + "  1%  interrupted (connection reset), will resume; next try at 13:00:20",
       std::nullopt},
      {transfer(TransferState::Done, 1000, 1000),
       head + "100%  1000 B / 1000 B \u00B7 2.0 KB/s" + kClearLine +
           "\u2713 Sent photos to Anna (1000 B)\n",
       0},
      {transfer(TransferState::Rejected, 0, 1000, "declined\x1b[2J"),
       head + "  0%  0 B / 1000 B \u00B7 2.0 KB/s" + kClearLine + "\u2717 Rejected: declined\n", 1},
      {transfer(TransferState::Failed, 5, 1000, "disk full"),
       head + "  0%  5 B / 1000 B \u00B7 2.0 KB/s" + kClearLine + "\u2717 Failed: disk full\n", 1},
      {transfer(TransferState::Canceled, 5, 1000),
       head + "  0%  5 B / 1000 B \u00B7 2.0 KB/s" + kClearLine + "\u2717 Canceled: \n", 1},
  };
  for (const Case& c : cases) {
    SendStep step = send_step(c.t, "Anna");
    EXPECT_EQ(step.text, c.text);
    EXPECT_EQ(step.status, c.status) << c.text;
  }
}

// The device's name, the transfer's label and the error text (an
// interruption's cause, a refusal's reason) come from outside: in every
// state, each of them carrying escape sequences gives the same text as
// without them.
TEST(SendStep, EveryTextFromOutsideIsMadeSafe) {
  const TransferState states[] = {TransferState::Waiting,     TransferState::Active,
                                  TransferState::Interrupted, TransferState::Done,
                                  TransferState::Failed,      TransferState::Rejected,
                                  TransferState::Canceled};
  for (TransferState state : states) {
    const TransferSnapshot clean = transfer(state, 10, 1000, "connection reset");
    const std::string clean_text = send_step(clean, "Anna").text;
    TransferSnapshot evil_label = clean;
    evil_label.label = with_escapes(clean.label);
    TransferSnapshot evil_error = clean;
    evil_error.error = with_escapes(*clean.error);
    SCOPED_TRACE(clean_text);
    EXPECT_EQ(send_step(clean, with_escapes("Anna")).text, clean_text);
    EXPECT_EQ(send_step(evil_label, "Anna").text, clean_text);
    EXPECT_EQ(send_step(evil_error, "Anna").text, clean_text);
  }
}

// Ctrl+C while a send is followed: where the transfer went, and how to
// cancel it, in one line that replaces the progress line.
TEST(InterruptedSendText, SaysWhereTheTransferWentAndHowToCancelIt) {
  EXPECT_EQ(interrupted_send_text("photos", "Anna", true),
            kClearLine +
                "\u2B06 photos \u2192 Anna goes on in the background service. To cancel it: run "
                "wf, select Anna and type /cancel\n");
  EXPECT_EQ(interrupted_send_text("photos", "Anna", false),
            kClearLine +
                "\u2B06 photos \u2192 Anna waits in the outbox and goes on the next time wf runs "
                "(or start the service: wf service start). To cancel it: run wf, select Anna and "
                "type /cancel\n");
  EXPECT_TRUE(interrupted_send_text("", "Anna", true)
                  .starts_with(kClearLine + "\u2B06 the files \u2192 Anna goes on"));
  EXPECT_EQ(interrupted_send_text(with_escapes("photos"), with_escapes("Anna"), false),
            interrupted_send_text("photos", "Anna", false));
}

// A send whose outcome nobody knows any more: it says so, and where to look
// before sending again, in one line with the device's name and the label
// made safe.
TEST(UnknownOutcomeText, SaysTheOutcomeIsUnknownAndWhereToLook) {
  EXPECT_EQ(unknown_outcome_text("photos", "Anna"),
            kClearLine +
                "? Unknown: photos \u2192 Anna ended while wf was held up, and the node no longer "
                "tells how. Before sending it again, look in the conversation with Anna (run wf): "
                "files that arrived are listed there\n");
  EXPECT_EQ(unknown_outcome_text(with_escapes("photos"), with_escapes("Anna")),
            unknown_outcome_text("photos", "Anna"));
}

// The lines of a send whose service went away: while it waits for the
// service, and when the outcome is unknown after a restart or because the
// service did not come back; the device's name and the label made safe.
TEST(ServiceGoneTexts, SayWhatTheCommandWaitsForAndWhereToLook) {
  TransferSnapshot t;
  t.label = "photos";
  t.total_bytes = 2048;
  t.done_bytes = 1024;
  TransferSnapshot evil = t;
  evil.label = with_escapes("photos");
  EXPECT_EQ(
      waiting_for_service_text(t, "Anna"),
      kClearLine +
          "\u2B06 photos \u2192 Anna   50%  the service went away; waiting for it to come back");
  EXPECT_EQ(waiting_for_service_text(evil, with_escapes("Anna")),
            waiting_for_service_text(t, "Anna"));
  const std::string look =
      " Before sending it again, look in the conversation with Anna (run wf): files that arrived "
      "are listed there\n";
  EXPECT_EQ(unknown_after_restart_text("photos", "Anna"),
            kClearLine +
                "? Unknown: photos \u2192 Anna: the service was restarted meanwhile and no longer "
                "tells how it ended." +
                look);
  EXPECT_EQ(unknown_after_restart_text(with_escapes("photos"), with_escapes("Anna")),
            unknown_after_restart_text("photos", "Anna"));
  EXPECT_EQ(service_not_back_text("photos", "Anna", std::chrono::seconds(60)),
            kClearLine +
                "? Unknown: photos \u2192 Anna: the service went away and did not come back "
                "within 60 s. Unless the transfer had ended, it goes on once the service is back "
                "(wf service start)." +
                look);
  EXPECT_EQ(
      service_not_back_text(with_escapes("photos"), with_escapes("Anna"), std::chrono::seconds(60)),
      service_not_back_text("photos", "Anna", std::chrono::seconds(60)));
}

TEST(AbsolutePathTexts, JoinsTheWorkingDirectoryWithoutTouchingFiles) {
  const std::string cwd = std::filesystem::current_path().string();
  auto made = absolute_path_texts({"/a//b/./c/", "rel/../x", ".", "/", "bad\xFF"});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, (std::vector<std::string>{"/a/b/c", cwd + "/rel/../x", cwd, "/",
                                             cwd + "/bad\xEF\xBF\xBD"}));
  auto empty = absolute_path_texts({"/fine", ""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().full_text(), "cannot make an empty path absolute");
}

WebUpload upload(std::string id, UploadState state, std::uint64_t received = 0,
                 std::optional<std::string> error = std::nullopt) {
  WebUpload u;
  u.id = id;
  u.name = id + ".jpg";
  u.size = 2048;
  u.received = received;
  u.state = state;
  u.error = std::move(error);
  u.from = "iPhone";
  return u;
}

WebReceiveState server(std::vector<WebUpload> uploads) {
  WebReceiveState s;
  s.running = true;
  s.uploads = std::move(uploads);
  return s;
}

TEST(UploadReport, ReportsEachEndOnceAndShowsTheRunningUploads) {
  UploadReport report;
  EXPECT_EQ(report.update(server({upload("a", UploadState::Active, 1024)})),
            kClearLine + "\u2B07 a.jpg  1.0 KB / 2.0 KB");
  EXPECT_EQ(
      report.update(server({upload("a", UploadState::Active, 1024),
                            upload("b", UploadState::Active), upload("c", UploadState::Active)})),
      kClearLine + "\u2B07 a.jpg  1.0 KB / 2.0 KB (+2 more)");
  EXPECT_EQ(report.update(server({upload("a", UploadState::Done, 2048),
                                  upload("b", UploadState::Failed, 0, "too big\x1b[2J"),
                                  upload("c", UploadState::Active)})),
            kClearLine + "\u2713 a.jpg (2.0 KB) from iPhone\n" + kClearLine +
                "\u2717 b.jpg: too big\n" + kClearLine + "\u2B07 c.jpg  0 B / 2.0 KB");
  // a and b stay listed; only c's end is new.
  EXPECT_EQ(
      report.update(server({upload("a", UploadState::Done, 2048),
                            upload("b", UploadState::Failed, 0, "too big"),
                            upload("c", UploadState::Canceled), upload("d", UploadState::Failed)})),
      kClearLine + "\u2717 c.jpg: canceled\n" + kClearLine + "\u2717 d.jpg: failed\n" + kClearLine);
}

// The file name, the sender's label and the error text of an upload come
// from the browser: in every state, each of them carrying escape sequences
// gives the same text as without them, on the result lines and on the
// progress line.
TEST(UploadReport, EveryTextFromTheBrowserIsMadeSafe) {
  using Field = std::function<void(WebUpload&)>;
  const Field fields[] = {
      [](WebUpload& u) { u.name = with_escapes(u.name); },
      [](WebUpload& u) { u.from = with_escapes(u.from); },
      [](WebUpload& u) { u.error = with_escapes(u.error.value_or("")); },
  };
  for (UploadState state :
       {UploadState::Active, UploadState::Done, UploadState::Failed, UploadState::Canceled}) {
    const WebUpload clean = upload("a", state, 1024, "too big");
    const std::string clean_text = UploadReport().update(server({clean}));
    SCOPED_TRACE(clean_text);
    for (const Field& make_evil : fields) {
      WebUpload evil = clean;
      make_evil(evil);
      EXPECT_EQ(UploadReport().update(server({evil})), clean_text);
    }
  }
}

TEST(UploadReport, MakesBrowserChosenNamesSafe) {
  WebUpload evil = upload("e", UploadState::Done, 2048);
  evil.name = "e\x1b]0;owned\x07.jpg";
  evil.from = "Browser\x1b[1A";
  UploadReport report;
  EXPECT_EQ(report.update(server({evil})),
            kClearLine + "\u2713 e.jpg (2.0 KB) from Browser\n" + kClearLine);
}

}  // namespace
}  // namespace wf
