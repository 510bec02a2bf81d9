/*
 * Requests are checked in both directions: written to a line of JSON with an id, and read back
 * from such a line. One table pairs requests with their exact text; each is written, compared,
 * read again and compared with the original, and a tally makes sure that no kind is left out. A
 * second table holds lines the writer would not produce, either accepted in a looser form or
 * refused with an exact message. A text with every patch key set to null serves both ways, as
 * expected output and as input.
 */
#include "ipc/request.h"

#include <gtest/gtest.h>

namespace wf {
namespace {

using R = Request;

// The writer puts out all 13 keys of a config patch, also the unset ones, in this order. A field
// added to ConfigPatch has to be added here and to the texts in every_kind() that spell the patch
// out.
constexpr char kNullConfigPatch[] =
    R"({"display_name":null,"technical_name":null,"download_dir":null,"auto_accept":null,)"
    R"("play_sounds":null,"show_notifications":null,"start_at_login":null,"tcp_port":null,)"
    R"("udp_port":null,"manual_peers":null,"photo_format":null,"check_for_updates":null,)"
    R"("chat_style":null})";

// Sets every field, with the flags partly false and the ports at both ends of their range, 0 and
// 65535. A writer that took false or 0 for "not set" would put null in the text and fail.
ConfigPatch full_config_patch() {
  ConfigPatch p;
  p.display_name = "Kitchen Mac";
  p.technical_name = "kitchen_mac";
  p.download_dir = "/Users/ann/Downloads/Wobblefern";
  p.auto_accept = false;
  p.play_sounds = true;
  p.show_notifications = false;
  p.start_at_login = true;
  p.tcp_port = 0;
  p.udp_port = 65535;
  p.manual_peers = std::vector<std::string>{"10.0.0.2", "host:47821"};
  p.photo_format = PhotoFormat::Original;
  p.check_for_updates = false;
  p.chat_style = ChatStyle::Irc;
  return p;
}

// One request of every kind, with the exact text it is written as.
struct Case {
  Request request;
  std::string text;
};

// A new kind of request needs an entry here, or the tally in the test below fails.
std::vector<Case> every_kind() {
  PeerPatch pin;
  pin.pinned = true;
  PeerPatch all{"Ann's \"phone\"", false, true, FilePolicy::AlwaysAsk};
  ConfigPatch udp_only;
  udp_only.udp_port = 47820;
  ConfigPatch empty_peers;
  // An empty list is a value, namely "no manual peers", and is written as []. It must not turn
  // into null, which leaves the list as it is.
  empty_peers.manual_peers = std::vector<std::string>{};
  return {
      {R::Hello{ClientRole::Cli}, R"({"type":"hello","role":"cli"})"},
      {R::Hello{ClientRole::Gui}, R"({"type":"hello","role":"gui"})"},
      {R::History{"everyone", 500}, R"({"type":"history","conv":"everyone","limit":500})"},
      {R::History{"x", UINT64_MAX},
       R"({"type":"history","conv":"x","limit":18446744073709551615})"},
      {R::SendMessage{"abc", "a\nb\tc\"d\\e\x1b/\u00e9\x01"},
       "{\"type\":\"send_message\",\"conv\":\"abc\",\"text\":"
       "\"a\\nb\\tc\\\"d\\\\e\\u001b/\u00e9\\u0001\"}"},
      {R::SendFiles{"p", {}}, R"({"type":"send_files","peer":"p","paths":[]})"},
      {R::SendFiles{"p", {"/a b", "c"}},
       R"({"type":"send_files","peer":"p","paths":["/a b","c"]})"},
      {R::CancelTransfer{"t1"}, R"({"type":"cancel_transfer","tid":"t1"})"},
      {R::RespondOffer{"t1", true}, R"({"type":"respond_offer","tid":"t1","accept":true})"},
      {R::MarkRead{"c"}, R"({"type":"mark_read","conv":"c"})"},
      {R::UpdateConfig{},
       std::string(R"({"type":"update_config","patch":)") + kNullConfigPatch + "}"},
      {R::UpdateConfig{udp_only},
       R"({"type":"update_config","patch":{"display_name":null,"technical_name":null,)"
       R"("download_dir":null,"auto_accept":null,"play_sounds":null,"show_notifications":null,)"
       R"("start_at_login":null,"tcp_port":null,"udp_port":47820,"manual_peers":null,)"
       R"("photo_format":null,"check_for_updates":null,"chat_style":null}})"},
      {R::UpdateConfig{empty_peers},
       R"({"type":"update_config","patch":{"display_name":null,"technical_name":null,)"
       R"("download_dir":null,"auto_accept":null,"play_sounds":null,"show_notifications":null,)"
       R"("start_at_login":null,"tcp_port":null,"udp_port":null,"manual_peers":[],)"
       R"("photo_format":null,"check_for_updates":null,"chat_style":null}})"},
      {R::UpdateConfig{full_config_patch()},
       R"({"type":"update_config","patch":{"display_name":"Kitchen Mac",)"
       R"("technical_name":"kitchen_mac","download_dir":"/Users/ann/Downloads/Wobblefern",)"
       R"("auto_accept":false,"play_sounds":true,"show_notifications":false,)"
       R"("start_at_login":true,"tcp_port":0,"udp_port":65535,)"
       R"("manual_peers":["10.0.0.2","host:47821"],"photo_format":"original",)"
       R"("check_for_updates":false,"chat_style":"irc"}})"},
      {R::AddPeer{"10.0.0.2:47821"}, R"({"type":"add_peer","spec":"10.0.0.2:47821"})"},
      {R::AddFromLink{"wobblefern://add?id=x"},
       R"({"type":"add_from_link","link":"wobblefern://add?id=x"})"},
      {R::ConnectLink{}, R"({"type":"connect_link"})"},
      {R::UpdatePeer{"d", {}},
       R"({"type":"update_peer","id":"d","patch":{"alias":null,"pinned":null,"blocked":null,"files":null}})"},
      {R::UpdatePeer{"d", pin},
       R"({"type":"update_peer","id":"d","patch":{"alias":null,"pinned":true,"blocked":null,"files":null}})"},
      {R::UpdatePeer{"d", all},
       R"({"type":"update_peer","id":"d","patch":{"alias":"Ann's \"phone\"","pinned":false,)"
       R"("blocked":true,"files":"always_ask"}})"},
      {R::ForgetPeer{"d"}, R"({"type":"forget_peer","id":"d"})"},
      {R::ForgetUnusedPeers{true}, R"({"type":"forget_unused_peers","dry_run":true})"},
      {R::WebReceiveStart{}, R"({"type":"web_receive_start"})"},
      {R::WebReceiveStop{false}, R"({"type":"web_receive_stop","cancel_uploads":false})"},
      {R::SetFocus{true, std::nullopt}, R"({"type":"set_focus","focused":true,"conv":null})"},
      {R::SetFocus{false, "everyone"}, R"({"type":"set_focus","focused":false,"conv":"everyone"})"},
      {R::OpenWindow{}, R"({"type":"open_window"})"},
      {R::CheckForUpdate{}, R"({"type":"check_for_update"})"},
      {R::InstallUpdate{}, R"({"type":"install_update"})"},
      {R::Quit{}, R"({"type":"quit"})"},
      {R::WebReceiveStatus{}, R"({"type":"web_receive_status"})"},
      {R::TransferStatus{"t1", Direction::Out},
       R"({"type":"transfer_status","tid":"t1","dir":"out"})"},
      {R::TransferStatus{"", Direction::In}, R"({"type":"transfer_status","tid":"","dir":"in"})"},
  };
}

TEST(Request, EveryKindIsWrittenExactlyAndReadsBackFromItsLine) {
  // One flag for each alternative of the variant, so the size follows the request type when a kind
  // is added.
  std::vector<bool> kinds_seen(std::variant_size_v<Request::Kind>);
  std::uint64_t id = 0;
  for (const auto& c : every_kind()) {
    kinds_seen[c.request.kind.index()] = true;
    std::string line;
    // The line starts empty on each pass because the writer appends to what is there.
    append_request_line(line, id, c.request);
    EXPECT_EQ(line, "{\"id\":" + std::to_string(id) + ",\"req\":" + c.text + "}\n");
    // The newline only marks the end of the line, so it is taken off before the text is read as
    // JSON.
    line.pop_back();
    auto back = request_line_from_json(line);
    ASSERT_TRUE(back.ok()) << line << ": " << back.error().message();
    EXPECT_EQ(back->id, id);
    EXPECT_EQ(back->req, c.request) << line;
    // Gives a different id each time, 0, 7, 28, 91 and so on, so that ids of many lengths are
    // written and read and a fixed or forgotten id would be noticed.
    id = id * 3 + 7;
  }
  // The tag list is indexed like the variant, so a failure names the kind that has no entry in the
  // table.
  for (std::size_t i = 0; i < kinds_seen.size(); ++i) EXPECT_TRUE(kinds_seen[i]) << kRequestTags[i];
  std::string line;
  // The largest id must be written with all its digits, which a signed type or a double could not
  // do. The request has no role given, and its default is written as "cli".
  append_request_line(line, UINT64_MAX, R::Hello{});
  EXPECT_EQ(line, "{\"id\":18446744073709551615,\"req\":{\"type\":\"hello\",\"role\":\"cli\"}}\n");
}

TEST(Request, AppendsToTheBuffer) {
  // The "x" stands for earlier content: it has to survive in front of the new line, so several
  // requests can be collected in one buffer.
  std::string out = "x";
  append_request_line(out, 1, R::Quit{});
  EXPECT_EQ(out, "x{\"id\":1,\"req\":{\"type\":\"quit\"}}\n");
}

// The lenient forms a service program accepts, and what it refuses.
TEST(Request, ReadingLines) {
  struct LineCase {
    std::string line;
    std::string error;  // "" when it reads as `request`
    // Only a filler in the cases that expect an error, where it is not compared.
    Request request = R::Quit{};
  };
  // `type` need not come first, and it may be a number: the kind's place in the list counted from
  // 0, so 6 is mark_read, 22 is transfer_status and 23 is out of range. A kind inserted in the
  // middle would shift these numbers. In the array form the tag comes first and lengths count only
  // the fields after it, so ["transfer_status","t"] has length 1. Unknown keys are passed over,
  // repeated ones refused. Columns count from 1: the object ends at 30, a space follows, and the
  // stray x is at 32.
  const LineCase cases[] = {
      {R"({"req":{"conv":"c","type":"mark_read"},"id":1,"x":[{}]})", "", R::MarkRead{"c"}},
      {R"({"id":1,"req":{"type":6,"conv":"c"}})", "", R::MarkRead{"c"}},
      {R"({"id":1,"req":["history","c",5]})", "", R::History{"c", 5}},
      {R"([1,["quit"]])", "", R::Quit{}},
      {R"({"id":1,"req":{"type":"quit","why":1}})", "", R::Quit{}},
      {R"({"id":1,"req":{"type":"set_focus","focused":true}})", "", R::SetFocus{true, {}}},
      {R"({"id":1,"req":{"type":"update_peer","id":"d","patch":{}}})", "", R::UpdatePeer{"d", {}}},
      {R"({"id":1,"req":{"type":"update_peer","id":"d","patch":{"files":{"always_ask":{}}}}})", "",
       R::UpdatePeer{"d", {std::nullopt, std::nullopt, std::nullopt, FilePolicy::AlwaysAsk}}},
      {R"({"id":1,"req":{"type":"hello","role":{"cli":null}}})", "", R::Hello{ClientRole::Cli}},
      {R"({"id":1,"req":{"type":"hello","role":"CLI"}})",
       "unknown variant `CLI`, expected `gui` or `cli`"},
      {R"({"id":1,"req":{"type":"quit"}} x)", "trailing characters at line 1 column 32"},
      {R"({"id":1,"req":{"type":"quit","type":"quit"}})", "duplicate field `type`"},
      {R"({"id":1,"req":{"type":"history","conv":"c"}})", "missing field `limit`"},
      {R"({"id":1,"req":{"type":"history","conv":"c","limit":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":1,"req":{"type":21}})", "", R::WebReceiveStatus{}},
      {R"({"id":1,"req":{"type":22,"dir":"in","tid":"t"}})", "",
       R::TransferStatus{"t", Direction::In}},
      {R"({"id":1,"req":["transfer_status","t","out"]})", "",
       R::TransferStatus{"t", Direction::Out}},
      {R"({"id":1,"req":{"type":"transfer_status","tid":"t","dir":{"out":null}}})", "",
       R::TransferStatus{"t", Direction::Out}},
      {R"({"id":1,"req":{"type":"transfer_status","tid":"t"}})", "missing field `dir`"},
      {R"({"id":1,"req":{"type":"transfer_status","dir":"out"}})", "missing field `tid`"},
      {R"({"id":1,"req":{"type":"transfer_status","tid":"t","dir":"Out"}})",
       "unknown variant `Out`, expected `in` or `out`"},
      {R"({"id":1,"req":{"type":"transfer_status","tid":null,"dir":"out"}})",
       "invalid type: null, expected a string"},
      {R"({"id":1,"req":["transfer_status","t"]})",
       "invalid length 1, expected struct variant Request::TransferStatus with 2 elements"},
      {R"({"id":1,"req":{"type":23}})",
       "invalid value: integer `23`, expected variant index 0 <= i < 23"},
      {R"({"id":1,"req":["quit",1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"id":1,"req":["respond_offer","t"]})",
       "invalid length 1, expected struct variant Request::RespondOffer with 2 elements"},
      {R"({"id":1,"req":{"type":"update_config","patch":{"tcp_port":65536}}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"id":1,"req":{"type":"update_config","patch":{"tcp_port":1,"tcp_port":2}}})",
       "duplicate field `tcp_port`"},
      {R"({"id":1.0,"req":{"type":"quit"}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"req":{"type":"quit"}})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto r = request_line_from_json(c.line);
    // The complete message is compared, so a change in its wording shows up here.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().message(), c.error) << c.line;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message();
    // Only the request is compared; the id is covered by the test that writes and reads every
    // kind.
    EXPECT_EQ(r->req, c.request) << c.line;
  }
}

// Null in a patch means "unchanged", so it reads the same as an absent key.
TEST(Request, PatchNullsReadAsAbsent) {
  // The first part opens the line, the request and its patch member, so two closing braces must
  // follow the null patch to finish the request and the line.
  auto r = request_line_from_json(std::string(R"({"id":1,"req":{"type":"update_config","patch":)") +
                                  kNullConfigPatch + "}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Compared with a patch in which nothing is set, so one null read as a value, such as false or
  // an empty text, would make the two differ.
  EXPECT_EQ(r->req, Request(R::UpdateConfig{}));
}

}  // namespace
}  // namespace wf
