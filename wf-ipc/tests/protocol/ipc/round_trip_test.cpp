// The writers of service lines: their exact texts, and every message kind
// read back as the value that was written.
#include <gtest/gtest.h>

#include "ipc/server_msg.h"

namespace wf {
namespace {

using SM = ServerMsg;

// The values stand by position, in the order of the keys in the "peers" case of ExactTexts, so a
// new field in the middle of PeerInfo shifts all that follow. The quotes in the device name force
// escaping, 65535 is the highest port and INT64_MIN the lowest time. The blocked flag takes the
// opposite of `pinned`: with peers of both kinds, a writer or reader that swaps the two flags
// can't pass.
PeerInfo peer(std::string id, bool pinned) {
  return {std::move(id),
          "Alias",
          "Device \"name\"",
          "tech_1",
          "macOS 14",
          DeviceKind::Phone,
          "2.0.1",
          "fe80::1",
          65535,
          true,
          INT64_MIN,
          pinned,
          !pinned,
          FilePolicy::AlwaysAccept};
}

// The sizes sit at the top of their ranges, so a reader that goes through a signed or floating
// type would lose digits: UINT64_MAX must come out as 18446744073709551615. The label holds
// commas-free text with brackets, the file name a non-ASCII letter that is written as it stands.
// `retry_at` is set here whatever `error` is; use without_retry() for a transfer without it.
TransferSnapshot transfer(std::optional<std::string> error) {
  return {"0123456789abcdef0123456789abcdef",
          Direction::In,
          "d1",
          "Ann",
          "3 items (7 files)",
          UINT64_MAX,
          12,
          UINT32_MAX,
          3,
          "dir/ä.txt",
          1 << 20,
          TransferState::Failed,
          std::move(error),
          {"/a", "/b c"},
          -1,
          1733000020000};
}

// Takes its own copy, so the caller's transfer keeps its time. An empty `retry_at` is special in
// the written text: its key is left out, while an empty `error` is written as null.
TransferSnapshot without_retry(TransferSnapshot t) {
  t.retry_at.reset();
  return t;
}

WebReceiveState web() {
  // The two uploads mirror each other: the finished one has a path and no error, the failed one an
  // error and no path, so both optional fields are seen set and null.
  WebUpload done = {"u1", "a.jpg", 5, 5, UploadState::Done, "/d/a.jpg", std::nullopt, "iPhone"};
  // The line feed in the error must be written as the two characters \n; a raw one would end the
  // service line early. The empty last field must stay an empty string and not turn into null.
  WebUpload failed = {"u2", "b", 0, 0, UploadState::Failed, std::nullopt, "disk\nfull", ""};
  return {true, false, 47822, {"http://10.0.0.5:47822/abcde", "http://[::1]/x"}, {done, failed}};
}

UpdateStatus update(bool full) {
  // A default status still writes all its keys: the optional ones as null and the flags as false,
  // as the Update case in ExactTexts spells out.
  if (!full) return {};
  return {UpdateInfo{"2.1.0", "2025-02-03", "line 1\nline 2", 123, "Drag it", "https://p"},
          true,
          INT64_MAX,
          UINT64_MAX,
          true,
          "no network"};
}

// `with_text` also sets `delivered`, so the two variants differ in both. Kind and direction keep
// their defaults, which are written as "msg" and "in".
ChatEntry message(bool with_text) {
  ChatEntry e;
  e.conv = "everyone";
  e.sender_id = "d1";
  e.sender_name = "Ann";
  // A tab and an escape character are control characters that JSON allows only in escaped form,
  // while the accented letter may stay as UTF-8. Keep \x1b last: a hex escape takes in every hex
  // digit that follows it.
  if (with_text) e.text = "a\tb \u00e9\x1b";
  e.ts = -7;
  e.mid = "m";
  e.delivered = with_text;
  return e;
}

ChatEntry file_record(std::vector<std::string> paths) {
  // Starting from the message without text leaves `text` empty, so a file record is written with
  // "text":null and a filled "file", the reverse of a text message.
  ChatEntry e = message(false);
  e.kind = EntryKind::File;
  e.dir = Direction::Out;
  e.file = FileSummary{"a.txt", 3, 1, std::move(paths)};
  return e;
}

// Several values differ from the defaults on purpose of the comparison: `auto_accept` is false
// where the default is true, the port 1 where it is 47821, the chat style Irc where it is "slack".
// If one of these keys were lost on the way, the reader's default would show up as a difference.
Config config() {
  Config c;
  c.display_name = "Kitchen";
  c.technical_name = "kitchen";
  c.download_dir = "/Users/k/Downloads/Wobblefern";
  c.auto_accept = false;
  c.tcp_port = 1;
  c.manual_peers = {"10.0.0.2:47821"};
  c.beacon_targets = {"10.0.0.255"};
  c.photo_format = PhotoFormat::Compatible;
  c.chat_style = ChatStyle::Irc;
  return c;
}

Snapshot snapshot() {
  Snapshot s;
  s.device_id = "abcdefghijklmnopqrstuvwxyz";
  s.fingerprint = "abcd-efgh-ijkl";
  s.version = "2.0.0";
  s.tcp_port = 47821;
  s.config = config();
  s.peers = {peer("d1", true), peer("d2", false)};
  // One transfer without an error and one with, so the list holds both forms of the optional
  // field.
  s.transfers = {transfer(std::nullopt), transfer("boom")};
  s.offers = {{"t", "d1", "Ann", "x", 1, 1}};
  // A count of 0 and an empty conversation name are entries like the others and must come back,
  // not be dropped as empty.
  s.unread = {{"everyone", UINT32_MAX}, {"d1", 0}, {"", 1}};
  s.update = update(true);
  return s;
}

// EveryKindReadsBackAsWritten fails unless each alternative of Reply and Event occurs here, so a
// new kind needs a row. The other shapes and the window commands are not counted there; add their
// rows by hand. Kinds with optional or list content come more than once, empty and filled, and the
// ids include both ends of the range, 0 and UINT64_MAX.
std::vector<ServerMsg> every_kind() {
  return {
      SM::Reply{0, Reply::Ok{}},
      SM::Reply{1, Reply::Snapshot{snapshot()}},
      SM::Reply{2, Reply::Snapshot{Snapshot{}}},
      SM::Reply{3, Reply::History{}},
      SM::Reply{
          4, Reply::History{{message(true), message(false), file_record({}), file_record({"/x"})}}},
      SM::Reply{5, Reply::Entry{message(true)}},
      SM::Reply{6, Reply::Transfer{"t"}},
      SM::Reply{7, Reply::Config{true}},
      SM::Reply{8, Reply::Link{"wobblefern://add?id=a&p=1&h=10.0.0.2&n=K%C3%BC"}},
      SM::Reply{9, Reply::Peer{peer("d", false)}},
      SM::Reply{10, Reply::WebReceive{web()}},
      SM::Reply{UINT64_MAX, Reply::Count{UINT64_MAX}},
      SM::Reply{13, Reply::TransferStatus{}},
      SM::Reply{14, Reply::TransferStatus{transfer("disk full")}},
      SM::Reply{15, Reply::TransferStatus{without_retry(transfer(std::nullopt))}},
      SM::Error{12, "Wobblefern is running but \"not\" answering\n"},
      SM::Event{Event::Peers{}},
      SM::Event{Event::Peers{{peer("a", true), peer("b", false)}}},
      SM::Event{Event::Entry{file_record({"/p"})}},
      SM::Event{Event::Delivered{"d1", "m1"}},
      SM::Event{Event::Transfer{transfer("x")}},
      SM::Event{Event::Offer{{"t", "d", "n", "l", UINT64_MAX, UINT32_MAX}}},
      SM::Event{Event::OfferClosed{"t"}},
      SM::Event{Event::Config{config()}},
      SM::Event{Event::Log{"Could not save state: disk full (os error 28)"}},
      SM::Event{Event::WebReceive{WebReceiveState{}}},
      SM::Event{Event::WebReceive{web()}},
      SM::Ui{UiCommand::Raise},
      SM::Ui{UiCommand::ShowConnect},
      SM::Ui{UiCommand::ShowReceive},
      SM::Update{update(false)},
      SM::Update{update(true)},
      SM::Missed{1},
      SM::Missed{UINT64_MAX},
  };
}

TEST(ServiceLines, EveryKindReadsBackAsWritten) {
  // One flag for each alternative, all false at first. The size comes from the variant itself, so
  // a kind added there lengthens the list and fails the test until every_kind() has a row for it.
  std::vector<bool> replies(std::variant_size_v<Reply::Kind>);
  std::vector<bool> events(std::variant_size_v<Event::Kind>);
  for (const ServerMsg& msg : every_kind()) {
    std::string line;
    append_server_line(line, msg);
    // Must hold before pop_back() below, which would otherwise cut off a character of the JSON and
    // make the reader's error misleading.
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    // A line feed is the only mark between two messages, so one inside the text would split this
    // message in two. The update notes and the failed upload bring line feeds that have to be
    // escaped.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = server_msg_from_json(line);
    // Stops the whole test, since `back` holds no value to compare after a failure; the coverage
    // checks below are then not reached.
    ASSERT_TRUE(back.ok()) << line << ": " << back.error().message();
    EXPECT_TRUE(*back == msg) << line;
    // The index of the alternative in the variant marks the kind as seen; other shapes give a null
    // pointer and mark nothing.
    if (auto* r = std::get_if<SM::Reply>(&msg.kind)) replies[r->ok.kind.index()] = true;
    if (auto* e = std::get_if<SM::Event>(&msg.kind)) events[e->event.kind.index()] = true;
  }
  // A gap is reported by its tag, which relies on kReplyTags standing in the order of the
  // variant's alternatives.
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(replies[i]) << kReplyTags[i];
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_TRUE(events[i]) << kEventTags[i];
}

// Only the writer runs here, since the round trip can't notice a key renamed or moved on both
// sides at once. The texts fix key order, the absence of spaces, and which empty values are
// written as null.
TEST(ServiceLines, ExactTexts) {
  struct Case {
    ServerMsg msg;
    std::string line;
  };
  // Pieces with the label "3 items (7 files)" use the delimiter x, because its closing bracket and
  // quote would end a plain raw string. In raw strings a backslash stands for itself, so \" and \n
  // are the two characters expected on the line.
  const Case cases[] = {
      {SM::Reply{7, Reply::Count{2}}, R"({"id":7,"ok":{"type":"count","count":2}})"},
      {SM::Reply{7, Reply::Ok{}}, R"({"id":7,"ok":{"type":"ok"}})"},
      {SM::Error{8, "message is empty"}, R"({"id":8,"err":"message is empty"})"},
      {SM::Event{Event::Delivered{"c", "m"}},
       R"({"event":{"type":"delivered","conv":"c","mid":"m"}})"},
      {SM::Ui{UiCommand::ShowReceive}, R"({"ui":"show_receive"})"},
      {SM::Reply{7, Reply::TransferStatus{}},
       R"({"id":7,"ok":{"type":"transfer_status","transfer":null}})"},
      {SM::Reply{7, Reply::TransferStatus{without_retry(transfer("x"))}},
       R"({"id":7,"ok":{"type":"transfer_status","transfer":{)"
       R"("tid":"0123456789abcdef0123456789abcdef",)"
       R"x("dir":"in","peer_id":"d1","peer_name":"Ann","label":"3 items (7 files)",)x"
       R"("total_bytes":18446744073709551615,"done_bytes":12,"file_count":4294967295,)"
       R"("files_done":3,"current_file":"dir/ä.txt","bps":1048576,"state":"failed",)"
       R"("error":"x","paths":["/a","/b c"],"started_at":-1}}})"},
      {SM::Missed{1025}, R"({"missed":1025})"},
      {SM::Update{{}},
       R"({"update":{"available":null,"checking":false,"checked_at":null,"downloaded":null,)"
       R"("installing":false,"error":null}})"},
      {SM::Reply{1, Reply::Entry{message(false)}},
       R"({"id":1,"ok":{"type":"entry","entry":{"kind":"msg","dir":"in","conv":"everyone",)"
       R"("sender_id":"d1","sender_name":"Ann","text":null,"file":null,"ts":-7,"mid":"m",)"
       R"("delivered":false}}})"},
      {SM::Event{Event::Entry{file_record({})}},
       R"({"event":{"type":"entry","entry":{"kind":"file","dir":"out","conv":"everyone",)"
       R"("sender_id":"d1","sender_name":"Ann","text":null,"file":{"label":"a.txt","bytes":3,)"
       R"("count":1,"paths":[]},"ts":-7,"mid":"m","delivered":false}}})"},
      {SM::Event{Event::Peers{{peer("d", true)}}},
       R"({"event":{"type":"peers","peers":[{"id":"d","name":"Alias",)"
       R"("device_name":"Device \"name\"","tech":"tech_1","os":"macOS 14","kind":"phone",)"
       R"("ver":"2.0.1","host":"fe80::1","port":65535,"online":true,)"
       R"("last_seen":-9223372036854775808,"pinned":true,"blocked":false,)"
       R"("files":"always_accept"}]}})"},
      {SM::Event{Event::Transfer{transfer(std::nullopt)}},
       R"({"event":{"type":"transfer","transfer":{"tid":"0123456789abcdef0123456789abcdef",)"
       R"x("dir":"in","peer_id":"d1","peer_name":"Ann","label":"3 items (7 files)",)x"
       R"("total_bytes":18446744073709551615,"done_bytes":12,"file_count":4294967295,)"
       R"("files_done":3,"current_file":"dir/ä.txt","bps":1048576,"state":"failed",)"
       R"("error":null,"paths":["/a","/b c"],"started_at":-1,"retry_at":1733000020000}}})"},
      // A transfer that waits for no retry is written without the key.
      {SM::Event{Event::Transfer{without_retry(transfer("x"))}},
       R"({"event":{"type":"transfer","transfer":{"tid":"0123456789abcdef0123456789abcdef",)"
       R"x("dir":"in","peer_id":"d1","peer_name":"Ann","label":"3 items (7 files)",)x"
       R"("total_bytes":18446744073709551615,"done_bytes":12,"file_count":4294967295,)"
       R"("files_done":3,"current_file":"dir/ä.txt","bps":1048576,"state":"failed",)"
       R"("error":"x","paths":["/a","/b c"],"started_at":-1}}})"},
      {SM::Event{Event::WebReceive{web()}},
       R"({"event":{"type":"web_receive","state":{"running":true,"draining":false,"port":47822,)"
       R"("urls":["http://10.0.0.5:47822/abcde","http://[::1]/x"],"uploads":[{"id":"u1",)"
       R"("name":"a.jpg","size":5,"received":5,"state":"done","path":"/d/a.jpg","error":null,)"
       R"("from":"iPhone"},{"id":"u2","name":"b","size":0,"received":0,"state":"failed",)"
       R"("path":null,"error":"disk\nfull","from":""}]}}})"},
      {SM::Reply{2, Reply::Snapshot{Snapshot{}}},
       R"({"id":2,"ok":{"type":"snapshot","snapshot":{"device_id":"","fingerprint":"",)"
       R"("version":"","tcp_port":0,"config":{"display_name":"","technical_name":"",)"
       R"("download_dir":"","auto_accept":true,"play_sounds":true,"show_notifications":true,)"
       R"("start_at_login":true,"tcp_port":47821,"udp_port":47820,"manual_peers":[],)"
       R"("beacon_targets":[],"photo_format":"automatic","check_for_updates":true,)"
       R"("chat_style":"slack"},"peers":[],"transfers":[],"offers":[],"unread":{},)"
       R"("update":{"available":null,"checking":false,"checked_at":null,"downloaded":null,)"
       R"("installing":false,"error":null}}}})"},
  };
  for (const auto& c : cases) {
    // The writer appends, so each case starts with an empty string; otherwise the earlier lines
    // would be part of the comparison.
    std::string out;
    append_server_line(out, c.msg);
    EXPECT_EQ(out, c.line + "\n");
  }
}

}  // namespace
}  // namespace wf
