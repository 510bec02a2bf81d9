// Reading service lines against exact texts: the six shapes and their order
// of trial, every reply and event kind, tags as names, indices and arrays,
// defaults, repeated keys, wrong types, nesting depth and trailing text.
#include "ipc/server_msg.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace wf {
namespace {

// The one error for a line that is valid JSON but fits no shape, whatever was wrong inside it.
// Errors in the JSON text itself keep their own message with line and column.
constexpr char kNoMatch[] = "data did not match any variant of untagged enum ServerMsg";

using SM = ServerMsg;

// Lets a case name just the kind, as in reply(7, Reply::Ok{}), and puts the id and the outer shape
// around it.
ServerMsg reply(std::uint64_t id, Reply r) { return SM::Reply{id, std::move(r)}; }
ServerMsg event(Event e) { return SM::Event{std::move(e)}; }

// A record and its JSON text, for the kinds that carry one.
constexpr char kPeerJson[] =
    R"({"id":"d1","name":"Ann","tech":"ann","os":"iOS","kind":"phone","ver":"2.0",)"
    R"("host":"10.0.0.9","port":47821,"online":false,"last_seen":1733000000000})";
// The JSON above has no "device_name", "pinned", "blocked" or "files". The value therefore has an
// empty device name and stops after `last_seen`, leaving the rest at their defaults: a peer line
// without these keys must still be read.
PeerInfo peer() {
  return {"d1",  "Ann",      "",    "ann", "iOS",        DeviceKind::Phone,
          "2.0", "10.0.0.9", 47821, false, 1733000000000};
}

// Leaves out "file" and "delivered", which must then read as no file and the default flag.
constexpr char kEntryJson[] =
    R"({"kind":"msg","dir":"out","conv":"d1","sender_id":"me","sender_name":"Me",)"
    R"("text":"hi","ts":5,"mid":"m1"})";
// `kind` is not set because a text message is the default; `dir` is, because the default is In.
ChatEntry entry() {
  ChatEntry e;
  e.dir = Direction::Out;
  e.conv = "d1";
  e.sender_id = "me";
  e.sender_name = "Me";
  e.text = "hi";
  e.ts = 5;
  e.mid = "m1";
  return e;
}
// Here "text" is an explicit null, where the message above leaves "file" out: both forms must give
// an empty optional.
constexpr char kFileEntryJson[] =
    R"({"kind":"file","dir":"in","conv":"d1","sender_id":"d1","sender_name":"Ann",)"
    R"("text":null,"file":{"label":"a.txt","bytes":3,"count":1,"paths":[]},"ts":6,)"
    R"("mid":"t1","delivered":true})";
// `dir` stays at its default, which matches the "in" of the text; `text` stays empty to match the
// null.
ChatEntry file_entry() {
  ChatEntry e;
  e.kind = EntryKind::File;
  e.conv = "d1";
  e.sender_id = "d1";
  e.sender_name = "Ann";
  e.file = FileSummary{"a.txt", 3, 1, {}};
  e.ts = 6;
  e.mid = "t1";
  e.delivered = true;
  return e;
}

// "error", "paths" and "retry_at" are missing, so each must read as empty rather than fail the
// transfer. A transfer with nothing but "tid" does fail, as one of the cases shows.
constexpr char kTransferJson[] =
    R"({"tid":"t1","dir":"out","peer_id":"d1","peer_name":"Ann","label":"a.txt",)"
    R"("total_bytes":3,"done_bytes":1,"file_count":1,"files_done":0,"current_file":"a.txt",)"
    R"("bps":100,"state":"active","started_at":7})";
// The empty error, the empty path list and the empty retry time stand for the keys left out above;
// the 7 between them is `started_at`.
TransferSnapshot transfer() {
  return {"t1", Direction::Out,        "d1",         "Ann", "a.txt", 3,           1, 1, 0, "a.txt",
          100,  TransferState::Active, std::nullopt, {},    7,       std::nullopt};
}

constexpr char kOfferJson[] =
    R"({"tid":"t2","peer_id":"d1","peer_name":"Ann","label":"b","total_bytes":9,"file_count":2})";
// By position: 9 is the total in bytes and 2 the number of files.
PendingOffer offer() { return {"t2", "d1", "Ann", "b", 9, 2}; }

constexpr char kWebJson[] =
    R"({"running":true,"draining":true,"port":80,"urls":["http://10.0.0.5/abcde"],"uploads":[]})";
// Both flags are true and the upload list is empty, in the order of the keys above.
WebReceiveState web() { return {true, true, 80, {"http://10.0.0.5/abcde"}, {}}; }

// Spells out every setting, unlike the peer and transfer texts. All but the first three carry the
// default value.
constexpr char kConfigJson[] =
    R"({"display_name":"Mac","technical_name":"mac","download_dir":"/d","auto_accept":true,)"
    R"("play_sounds":true,"show_notifications":true,"start_at_login":true,"tcp_port":47821,)"
    R"("udp_port":47820,"manual_peers":[],"beacon_targets":[],"photo_format":"automatic",)"
    R"("check_for_updates":true,"chat_style":"slack"})";
// Sets only the three strings that differ from the defaults. If a default in Config changes, the
// text above no longer matches this value and the config and snapshot cases fail.
Config config() {
  Config c;
  c.display_name = "Mac";
  c.technical_name = "mac";
  c.download_dir = "/d";
  return c;
}

// Built from the peer and config texts, so it can't drift from the values that peer() and config()
// give. The first part is made a std::string because two character arrays can't be joined with +.
// The "update" key is left out on purpose of the reading: a snapshot without it is still accepted.
const std::string kSnapshotJson =
    std::string(R"({"device_id":"abc","fingerprint":"abc","version":"2.0.0","tcp_port":5,)") +
    R"("config":)" + kConfigJson + R"(,"peers":[)" + kPeerJson + R"(],"transfers":[],)" +
    R"("offers":[],"unread":{"d1":2}})";
// `update` is left at its default, which is what the missing key must read as. The "unread" object
// {"d1":2} becomes one pair of conversation and count.
Snapshot snapshot() {
  Snapshot s;
  s.device_id = "abc";
  s.fingerprint = "abc";
  s.version = "2.0.0";
  s.tcp_port = 5;
  s.config = config();
  s.peers = {peer()};
  s.unread = {{"d1", 2}};
  return s;
}

// Two levels give "[[]]". The result is valid JSON at any depth, so only the limit on nesting can
// make the reader refuse it.
std::string nested_arrays(int levels) {
  // The round brackets matter: with braces, std::string would take the two arguments as a list of
  // characters instead of a count and a character.
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// A case with `msg` must read as that value, and its `error` is not looked at. A case without one
// must fail, by default with kNoMatch, so only errors in the text itself need the third value.
struct Case {
  std::string line;
  std::optional<ServerMsg> msg;  // nullopt: fails with `error`
  std::string error = kNoMatch;
};

// The trial runs reply, error, event, window command, update, missed. A shape that fails for any
// reason just passes the line on: in {"err":"boom","ok":{"type":"no_such_kind"},"id":7} the reply
// fails on its tag, then the error shape finds "id" and "err" and gives Error{7, "boom"}. A key
// repeated within the shape being tried fails that shape only, so a line with two "event" keys and
// an "update" reads as the update.
std::vector<Case> cases() {
  // Set by name, so that the case below differs from a default status in this one flag.
  UpdateStatus checking;
  checking.checking = true;
  // A numeric tag counts from 0 in the order of the kinds: reply 9 is "count" and 10
  // "transfer_status", event 5 is "offer_closed" and 7 "log". In array form the tag comes first
  // and the fields follow by position. Columns count from 1: {"ui":"raise"} has 14 characters, so
  // the x after a space is at 16. In the last case five characters precede the brackets, and the
  // outer object is level one, so the 127th bracket opens level 128 at column 132.
  return {
      // The five shapes.
      {R"({"id":7,"ok":{"type":"ok"}})", reply(7, Reply::Ok{})},
      {R"({"id":8,"err":"message is empty"})", SM::Error{8, "message is empty"}},
      {R"({"event":{"type":"delivered","conv":"c","mid":"m"}})", event(Event::Delivered{"c", "m"})},
      {R"({"ui":"raise"})", SM::Ui{UiCommand::Raise}},
      {R"({"update":{"checking":true}})", SM::Update{checking}},
      // The order of trial: the first shape that reads wins; the others'
      // keys are ignored.
      {R"({"id":7,"ok":{"type":"ok"},"err":"boom"})", reply(7, Reply::Ok{})},
      {R"({"err":"boom","ok":{"type":"no_such_kind"},"id":7})", SM::Error{7, "boom"}},
      {R"({"id":7,"ok":{"type":"no_such_kind"}})", std::nullopt},
      {R"({"id":5,"ok":{"type":"ok"},"event":{"type":"log","message":"m"}})",
       reply(5, Reply::Ok{})},
      {R"({"id":5,"err":"x","event":{"type":"log","message":"m"}})", SM::Error{5, "x"}},
      {R"({"id":5,"event":{"type":"log","message":"m"}})", event(Event::Log{"m"})},
      {R"({"event":{"type":"log"},"ui":"show_connect"})", SM::Ui{UiCommand::ShowConnect}},
      {R"({"event":{"type":"log","message":"a"},"event":{"type":"log","message":"b"},)"
       R"("update":{}})",
       SM::Update{}},
      {R"({"ui":"nope","update":{"error":"x"}})",
       SM::Update{{std::nullopt, false, {}, {}, false, "x"}}},
      // Missed events: tried last, so a line of any other shape that also
      // holds "missed" reads as that shape, as it did before there was one.
      {R"({"missed":1025})", SM::Missed{1025}},
      {R"({"missed":18446744073709551615,"x":[1]})", SM::Missed{UINT64_MAX}},
      {R"({"missed":0})", SM::Missed{0}},
      {R"({"id":7,"ok":{"type":"ok"},"missed":3})", reply(7, Reply::Ok{})},
      {R"({"missed":3,"id":7,"err":"boom"})", SM::Error{7, "boom"}},
      {R"({"missed":3,"event":{"type":"log","message":"m"}})", event(Event::Log{"m"})},
      {R"({"ui":"raise","missed":3})", SM::Ui{UiCommand::Raise}},
      {R"({"update":{},"missed":3})", SM::Update{}},
      {R"({"id":7,"ok":{"type":"bye"},"missed":3})", SM::Missed{3}},
      {R"({"missed":-1})", std::nullopt},
      {R"({"missed":1.5})", std::nullopt},
      {R"({"missed":"3"})", std::nullopt},
      {R"({"missed":null})", std::nullopt},
      {R"({"missed":18446744073709551616})", std::nullopt},
      {R"({"missed":1,"missed":2})", std::nullopt},
      {R"([{"missed":1}])", std::nullopt},
      // Ids and error texts.
      {R"({"id":7,"id":8,"err":"x"})", std::nullopt},
      {R"({"err":"x"})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"({"id":-1,"ok":{"type":"ok"}})", std::nullopt},
      {R"({"id":7.0,"ok":{"type":"ok"}})", std::nullopt},
      {R"({"id":1.5,"err":"x"})", std::nullopt},
      {R"({"id":"7","err":"x"})", std::nullopt},
      {R"({"id":18446744073709551615,"err":""})", SM::Error{UINT64_MAX, ""}},
      {R"({"id":18446744073709551616,"err":"x"})", std::nullopt},
      {R"({"id":1,"err":null})", std::nullopt},
      // No shape accepts anything but an object.
      {R"([7,{"type":"ok"}])", std::nullopt},
      {"5", std::nullopt},
      {"null", std::nullopt},
      {R"("raise")", std::nullopt},
      {"{}", std::nullopt},
      // Window commands.
      {R"({"ui":{"show_receive":null}})", SM::Ui{UiCommand::ShowReceive}},
      {R"({"ui":{"show_connect":{}}})", SM::Ui{UiCommand::ShowConnect}},
      {R"({"ui":"Raise"})", std::nullopt},
      {R"({"ui":{"raise":1}})", std::nullopt},
      {R"({"ui":{}})", std::nullopt},
      {R"({"ui":{"raise":null,"show_connect":null}})", std::nullopt},
      {R"({"ui":0})", std::nullopt},
      {R"({"ui":"raise","ui":"raise"})", std::nullopt},
      // Update status.
      {R"({"update":{}})", SM::Update{}},
      {R"({"update":[]})", SM::Update{}},
      {R"({"update":null})", std::nullopt},
      {R"({"update":{"checking":null}})", std::nullopt},
      // Every reply kind, as an object and with other tag forms.
      {R"({"id":3,"ok":{"type":"snapshot","snapshot":)" + kSnapshotJson + "}}",
       reply(3, Reply::Snapshot{snapshot()})},
      {R"({"id":3,"ok":{"entries":[],"type":"history"}})", reply(3, Reply::History{})},
      {std::string(R"({"id":3,"ok":{"type":"history","entries":[)") + kEntryJson + "," +
           kFileEntryJson + "]}}",
       reply(3, Reply::History{{entry(), file_entry()}})},
      {std::string(R"({"id":3,"ok":{"type":"history","entries":[)") + kEntryJson + ",{}]}}",
       std::nullopt},
      {R"({"id":3,"ok":{"type":"history","entries":null}})", std::nullopt},
      {std::string(R"({"id":3,"ok":{"type":"entry","entry":)") + kEntryJson + "}}",
       reply(3, Reply::Entry{entry()})},
      {R"({"id":3,"ok":{"type":"transfer","tid":""}})", reply(3, Reply::Transfer{""})},
      {R"({"id":3,"ok":{"type":"config","restart_required":true}})", reply(3, Reply::Config{true})},
      {R"({"id":3,"ok":{"type":"link","link":"wobblefern://add?id=x"}})",
       reply(3, Reply::Link{"wobblefern://add?id=x"})},
      {std::string(R"({"id":3,"ok":{"type":"peer","peer":)") + kPeerJson + "}}",
       reply(3, Reply::Peer{peer()})},
      {std::string(R"({"id":3,"ok":{"type":"web_receive","state":)") + kWebJson + "}}",
       reply(3, Reply::WebReceive{web()})},
      {R"({"id":3,"ok":{"type":"count","count":18446744073709551615}})",
       reply(3, Reply::Count{UINT64_MAX})},
      {R"({"id":3,"ok":["count",5]})", reply(3, Reply::Count{5})},
      {R"({"id":3,"ok":{"type":9,"count":5}})", reply(3, Reply::Count{5})},
      {std::string(R"({"id":3,"ok":{"type":"transfer_status","transfer":)") + kTransferJson + "}}",
       reply(3, Reply::TransferStatus{transfer()})},
      {R"({"id":3,"ok":{"type":"transfer_status","transfer":null}})",
       reply(3, Reply::TransferStatus{})},
      {std::string(R"({"id":3,"ok":[10,)") + kTransferJson + "]}",
       reply(3, Reply::TransferStatus{transfer()})},
      {R"({"id":3,"ok":{"type":"transfer_status"}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"transfer_status","transfer":{"tid":"t1"}}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"transfer_status","transfer":[]}})", std::nullopt},
      {R"({"id":3,"ok":[0]})", reply(3, Reply::Ok{})},
      {R"({"id":3,"ok":[6,"l"]})", reply(3, Reply::Link{"l"})},
      {R"({"id":3,"ok":{"type":"ok","extra":[1,2]}})", reply(3, Reply::Ok{})},
      {R"({"id":3,"ok":{"type":"ok","type":"ok"}})", std::nullopt},
      {R"({"id":3,"ok":{"count":5}})", std::nullopt},
      {R"({"id":3,"ok":["count",5,6]})", std::nullopt},
      {R"({"id":3,"ok":["count"]})", std::nullopt},
      {R"({"id":3,"ok":["ok",1]})", std::nullopt},
      {R"({"id":3,"ok":[]})", std::nullopt},
      {R"({"id":3,"ok":"ok"})", std::nullopt},
      {R"({"id":3,"ok":{"type":11}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"Count","count":5}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"count","count":5,"count":6}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"count","count":-1}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"count","count":5.0}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"config"}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"config","restart_required":null}})", std::nullopt},
      {R"({"id":3,"ok":{"type":"snapshot","snapshot":{}}})", std::nullopt},
      // Every event kind.
      {std::string(R"({"event":{"type":"peers","peers":[)") + kPeerJson + "]}}",
       event(Event::Peers{{peer()}})},
      {R"({"event":{"type":"peers","peers":[]}})", event(Event::Peers{})},
      {std::string(R"({"event":{"type":"entry","entry":)") + kFileEntryJson + "}}",
       event(Event::Entry{file_entry()})},
      {std::string(R"({"event":{"type":"transfer","transfer":)") + kTransferJson + "}}",
       event(Event::Transfer{transfer()})},
      {std::string(R"({"event":{"type":"offer","offer":)") + kOfferJson + "}}",
       event(Event::Offer{offer()})},
      {R"({"event":{"type":"offer_closed","tid":"t2"}})", event(Event::OfferClosed{"t2"})},
      {R"({"event":{"type":5,"tid":"t2"}})", event(Event::OfferClosed{"t2"})},
      {std::string(R"({"event":{"type":"config","config":)") + kConfigJson + "}}",
       event(Event::Config{config()})},
      {R"({"event":{"type":7,"message":"m"}})", event(Event::Log{"m"})},
      {R"({"event":["log","m"]})", event(Event::Log{"m"})},
      {std::string(R"({"event":{"state":)") + kWebJson + R"(,"type":"web_receive"}})",
       event(Event::WebReceive{web()})},
      {R"({"event":["delivered","c","m"]})", event(Event::Delivered{"c", "m"})},
      {R"({"event":{"type":"delivered","conv":"c"}})", std::nullopt},
      {R"({"event":["delivered","c"]})", std::nullopt},
      {R"({"event":["delivered","c","m","x"]})", std::nullopt},
      {R"({"event":{"type":"log","type":"log","message":"m"}})", std::nullopt},
      {R"({"event":{"message":"m"}})", std::nullopt},
      {R"({"event":{"type":"log","message":"m","message":"m"}})", std::nullopt},
      {R"({"event":{"type":9,"tid":"t"}})", std::nullopt},
      {R"({"event":{"type":-1,"tid":"t"}})", std::nullopt},
      {R"({"event":{"type":"Offer_closed","tid":"t"}})", std::nullopt},
      {R"({"event":{"type":"bye"}})", std::nullopt},
      {R"({"event":{"type":"config","config":null}})", std::nullopt},
      {R"({"event":{"type":"peers","peers":[{"id":"d1"}]}})", std::nullopt},
      {R"({"event":[]})", std::nullopt},
      // The text around the value.
      {R"({"ui":"raise"}   )", SM::Ui{UiCommand::Raise}},
      {"{\"ui\":\"raise\"}\t\r\n", SM::Ui{UiCommand::Raise}},
      {R"({"ui":"raise"} x)", std::nullopt, "trailing characters at line 1 column 16"},
      {R"({"ui":"raise"}})", std::nullopt, "trailing characters at line 1 column 15"},
      {R"({"ui":"nope"} x)", std::nullopt},
      {R"({"id":)", std::nullopt, "EOF while parsing a value at line 1 column 6"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      // Nesting: 127 levels in all, the outer object counted, read; one more
      // fails even under a key that every shape ignores.
      {R"({"x":)" + nested_arrays(126) + R"(,"ui":"raise"})", SM::Ui{UiCommand::Raise}},
      {R"({"x":)" + nested_arrays(127) + R"(,"ui":"raise"})", std::nullopt,
       "recursion limit exceeded at line 1 column 132"},
  };
}

TEST(ServerMsg, Lines) {
  for (const Case& c : cases()) {
    auto r = server_msg_from_json(c.line);
    // An empty `msg` marks a case that must fail. The exact message is compared too, which tells a
    // line that fits no shape from one that is broken JSON or has text after its end.
    if (!c.msg) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().message(), c.error) << c.line;
      // Needed before the checks below, which read `*c.msg`; there is no value in it for a failing
      // case.
      continue;
    }
    // Prints the reader's message and stops, because a failed result has no value to compare.
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message();
    EXPECT_TRUE(*r == *c.msg) << c.line;
  }
}

// A reply written while it is taken apart reads as the same line.
TEST(ServerMsg, AReplyInPiecesWritesTheSameLine) {
  // Histories with several entries and with none, then two kinds that hold no list, so that the
  // pieces are checked both where the reply can be divided by entry and where it can't.
  const Reply replies[] = {
      Reply::History{{entry(), file_entry(), entry()}},
      Reply::History{},
      Reply::Entry{entry()},
      Reply::Count{7},
  };
  // One entry a piece, and the whole history in one piece.
  for (const std::size_t piece_bytes : {std::size_t{1}, ReplyLinePieces::kPieceBytes}) {
    for (const Reply& reply : replies) {
      std::string whole;
      // The whole line from the ordinary writer is the measure; the pieces are never compared with
      // a text of their own.
      append_reply_line(whole, 5, reply);
      // Given a copy, because the pieces take their reply apart while `reply` is still needed for
      // the count below and for the second piece size.
      ReplyLinePieces pieces(5, Reply(reply));
      std::string joined;
      std::size_t count = 0;
      // An empty piece means the end, so no piece before it may be empty or the joined text would
      // stop short.
      for (std::string_view piece = pieces.next(piece_bytes); !piece.empty();
           piece = pieces.next(piece_bytes)) {
        // Each piece is copied into `joined` before next() is called again, so the test doesn't
        // depend on a view staying valid past that call.
        joined += piece;
        ++count;
      }
      EXPECT_EQ(joined, whole);
      // `written()` must agree with the bytes handed out, once all of them have been taken.
      EXPECT_EQ(pieces.written(), whole.size());
      // Asking again after the end must give nothing more, rather than start over or repeat the
      // last piece.
      EXPECT_TRUE(pieces.next().empty());
      const auto* history = std::get_if<Reply::History>(&reply.kind);
      // With a limit of one byte a piece still holds a whole entry, so the number of pieces shows
      // how the history was divided. With the normal piece size the number isn't checked.
      if (piece_bytes == 1 && history != nullptr) {
        // Three entries give three pieces: the text before the first and after the last travels
        // with an entry. An empty history still has that text to write, hence at least one piece.
        EXPECT_EQ(count, std::max<std::size_t>(history->entries.size(), 1));
      }
    }
  }
}

// The errors of the shapes themselves, which the line reader drops.
TEST(ServerMsg, ShapeAndTagErrors) {
  struct ShapeCase {
    std::string json;
    std::string error;
  };
  // These go to the reply shape alone, where the reason is still visible; through
  // server_msg_from_json() each would end as kNoMatch or as another shape. Lengths count the
  // elements after the tag: ["link"] has 0 of the 1 it needs, ["count",1,2] has 2 where 1 is
  // taken. The bound 11 and the list of tags depend on the number and order of the reply kinds, so
  // a new kind changes both texts.
  const ShapeCase reply_cases[] = {
      {R"({"id":1,"ok":{"type":11}})",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"({"id":1,"ok":{"type":"bye"}})",
       "unknown variant `bye`, expected one of `ok`, `snapshot`, `history`, `entry`, `transfer`, "
       "`config`, `link`, `peer`, `web_receive`, `count`, `transfer_status`"},
      {R"({"id":1,"ok":{"type":"transfer_status"}})", "missing field `transfer`"},
      {R"({"id":1,"ok":{"type":true}})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"id":1,"ok":{}})", "missing field `type`"},
      {R"({"id":1,"ok":[]})", "missing field `type`"},
      {R"({"id":1,"ok":["link"]})",
       "invalid length 0, expected struct variant Reply::Link with 1 element"},
      {R"({"id":1,"ok":["count",1,2]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"id":1,"ok":{"type":"count","count":1.0}})",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"id":1,"ok":"ok"})",
       "invalid type: string \"ok\", expected internally tagged enum Reply"},
      {R"({"ok":{"type":"ok"}})", "missing field `id`"},
      {R"({"id":1,"id":1,"ok":{"type":"ok"}})", "duplicate field `id`"},
      {R"([1,{"type":"ok"}])", "invalid type: sequence, expected struct variant ServerMsg::Reply"},
  };
  for (const auto& c : reply_cases) {
    auto v = json::parse(c.json);
    // The text must be valid JSON, so that the error compared below comes from the shape and not
    // from the parser.
    ASSERT_TRUE(v.ok());
    auto r = reply_msg_from_content(*v);
    // Checked before error() is read, and fatal: the remaining rows are not tried after a row that
    // reads.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // The same for events, with 9 kinds and so 8 as the last index. Tags are compared with their
  // case, so "Log" is unknown. ["delivered","c"] has 1 of its 2 elements after the tag. In the row
  // with two "type" keys the message is missing as well, but the repeated tag is what gets
  // reported.
  const ShapeCase event_cases[] = {
      {R"({"event":{"type":9}})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {R"({"event":{"type":"Log","message":"m"}})",
       "unknown variant `Log`, expected one of `peers`, `entry`, `delivered`, `transfer`, "
       "`offer`, `offer_closed`, `config`, `log`, `web_receive`"},
      {R"({"event":["delivered","c"]})",
       "invalid length 1, expected struct variant Event::Delivered with 2 elements"},
      {R"({"event":["log","m","x"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"event":{"type":"log","type":"log"}})", "duplicate field `type`"},
      {R"({"event":{"type":"delivered","conv":"c"}})", "missing field `mid`"},
  };
  for (const auto& c : event_cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.ok());
    // Called directly, so no later shape gets a chance at the line and the event's own error comes
    // back.
    auto r = event_msg_from_content(*v);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // A command in map form is one key that names it, so an empty map fails on the number of keys
  // before any name is looked at.
  EXPECT_EQ(ui_command_from_content(json::parse("{}").value()).error().message(),
            "invalid value: map, expected map with a single key");
  // A command has no numeric form, unlike the "type" tags of replies and events: 1 is refused for
  // its type and not looked up as an index.
  EXPECT_EQ(ui_command_from_content(json::parse("1").value()).error().message(),
            "invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace wf
