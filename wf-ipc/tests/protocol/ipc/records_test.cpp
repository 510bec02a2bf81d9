// Reading the records that service lines carry, against exact texts: the
// object and array forms, defaults and optional fields, repeated and
// unknown keys, wrong types and out-of-range numbers.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "ipc/peer_info.h"
#include "ipc/pending_offer.h"
#include "ipc/snapshot.h"
#include "ipc/transfer_snapshot.h"
#include "ipc/update_status.h"
#include "ipc/web_receive.h"
#include "json/reader.h"

namespace wf {
namespace {

// A non-empty `error` turns the case into one that must be refused. Such a case can leave out
// `value`, which is then value-initialised and not compared.
template <class T>
struct Case {
  std::string json;
  std::string error;  // "" when it reads as `value`
  T value = {};
};

// Callers name T, as in check<PeerInfo>(...), because it can be deduced neither from a braced list
// of cases nor from a plain function that has yet to become a std::function.
template <class T>
void check(const std::vector<Case<T>>& cases,
           const std::function<Result<T>(const json::Value&)>& read) {
  for (const auto& c : cases) {
    // Even a case that expects an error must hold well-formed JSON, so the expected messages come
    // from reading the record and not from parsing the text. A failed ASSERT leaves this function
    // and skips the remaining cases of the list, while a failed EXPECT lets the loop go on.
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.error().message();
    auto r = read(*v);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    // A mismatch prints the JSON text of the case, which is what identifies it in the list; the
    // two records themselves are not printed.
    EXPECT_TRUE(*r == c.value) << c.json;
  }
}

// An object text built from members in order, so that a case can replace,
// drop or add one member of a complete record.
class Members {
 public:
  Members(std::initializer_list<std::pair<std::string, std::string>> m) : m_(m) {}
  // Replaces the value of the first member with this key and keeps its place, so the array form
  // still has each value at the right position. A key that is not there is added at the end
  // instead, so a misspelt key gives an unknown extra member, not an error.
  Members with(const std::string& key, const std::string& value) const {
    Members copy = *this;
    for (auto& [k, v] : copy.m_) {
      if (k == key) {
        v = value;
        return copy;
      }
    }
    copy.m_.emplace_back(key, value);
    return copy;
  }
  // Drops the member altogether. In the array form every later value would then move up one place,
  // so the cases use this for object texts and shorten arrays through the count given to array().
  Members without(const std::string& key) const {
    Members copy = *this;
    std::erase_if(copy.m_, [&](const auto& kv) { return kv.first == key; });
    return copy;
  }
  // Adds at the end without looking for the key, unlike with(). That is how a text with a repeated
  // key is made: kPeer.plus("id", "\"d1\"") holds `id` twice.
  Members plus(const std::string& key, const std::string& value) const {
    Members copy = *this;
    copy.m_.emplace_back(key, value);
    return copy;
  }
  std::string object() const {
    std::string s = "{";
    // Values are inserted as raw JSON, so a string must bring its own quotes. The size is 1 only
    // while the text is just the opening brace, which is why the first member gets no comma before
    // it.
    for (const auto& [k, v] : m_) s += (s.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
    return s + "}";
  }
  // Writes the first n values without their keys. It stops at the last member when n is larger, so
  // a text with too many elements needs plus() first: kPeer has 14 members, and array(15) alone
  // would still give 14 elements.
  std::string array(std::size_t n) const {
    std::string s = "[";
    for (std::size_t i = 0; i < n && i < m_.size(); ++i) s += (i ? "," : "") + m_[i].second;
    return s + "]";
  }
  // Implicit, so that a case can name a Members value directly where its JSON text is expected;
  // the object form is the one used.
  operator std::string() const { return object(); }

 private:
  std::vector<std::pair<std::string, std::string>> m_;
};

// The order of the members is the order of the array form, so a member moved here would break the
// array cases although the object cases still passed. The four that may be absent are
// `device_name`, `pinned`, `blocked` and `files`, and the last three stand at the end.
const Members kPeer = {{"id", "\"d1\""},    {"name", "\"Ann\""},        {"device_name", "\"Mac\""},
                       {"tech", "\"mac\""}, {"os", "\"macOS\""},        {"kind", "\"phone\""},
                       {"ver", "\"2.0\""},  {"host", "\"10.0.0.2\""},   {"port", "47821"},
                       {"online", "true"},  {"last_seen", "-5"},        {"pinned", "true"},
                       {"blocked", "true"}, {"files", "\"always_ask\""}};
// Filled by position, so it depends on the order in which PeerInfo declares its fields. The values
// behind the optional members differ from their defaults, which lets a test tell a value that was
// read from one that was filled in.
const PeerInfo kPeerValue = {
    "d1",  "Ann", "Mac", "mac", "macOS", DeviceKind::Phone,    "2.0", "10.0.0.2",
    47821, true,  -5,    true,  true,    FilePolicy::AlwaysAsk};

// What a peer reads as when its four optional members are missing: an empty device name, both
// flags false and the file policy that follows the settings.
PeerInfo peer_with_defaults() {
  PeerInfo p = kPeerValue;
  p.device_name.clear();
  p.pinned = p.blocked = false;
  p.files = FilePolicy::FollowSettings;
  return p;
}

TEST(ServiceRecords, PeerInfo) {
  const Members minimal =
      kPeer.without("device_name").without("pinned").without("blocked").without("files");
  // An array of eleven values ends after `last_seen`. The device name is the third value and so is
  // still read, while `pinned`, `blocked` and `files` take their defaults.
  PeerInfo eleven = peer_with_defaults();
  eleven.device_name = "Mac";
  // An optional member may be absent but not null: null is refused for `pinned`, `files` and
  // `device_name`. Keys must match exactly, so "Id" does not stand in for `id`, and "id " with a
  // space is an unknown key that is passed over without counting as a repeat. An array may stop
  // early only where the rest has defaults: 11 values are enough, but 10 leave out `last_seen`.
  // Extra elements are refused, unlike extra keys.
  check<PeerInfo>(
      {
          {kPeer, "", kPeerValue},
          {minimal, "", peer_with_defaults()},
          {kPeer.without("kind"), "missing field `kind`"},
          {kPeer.with("pinned", "null"), "invalid type: null, expected a boolean"},
          {kPeer.with("files", "null"), "invalid type: null, expected string or map"},
          {kPeer.with("device_name", "null"), "invalid type: null, expected a string"},
          {kPeer.with("kind", R"({"phone":{}})").with("files", R"({"always_ask":null})"), "",
           kPeerValue},
          {kPeer.with("kind", R"("Phone")"),
           "unknown variant `Phone`, expected `computer` or `phone`"},
          {kPeer.with("port", "70000"), "invalid value: integer `70000`, expected u16"},
          {kPeer.with("last_seen", "9223372036854775808"),
           "invalid value: integer `9223372036854775808`, expected i64"},
          {kPeer.plus("id", "\"d1\""), "duplicate field `id`"},
          {kPeer.plus("x", R"([[[{"y":null}]]])").plus("id ", "5"), "", kPeerValue},
          {kPeer.without("id").plus("Id", "\"d1\""), "missing field `id`"},
          {kPeer.array(14), "", kPeerValue},
          {kPeer.array(11), "", eleven},
          {kPeer.array(10), "invalid length 10, expected struct PeerInfo with 14 elements"},
          {kPeer.plus("extra", "1").array(15),
           "invalid length 15, expected 14 elements in sequence"},
          {"null", "invalid type: null, expected struct PeerInfo"},
          {"\"d1\"", "invalid type: string \"d1\", expected struct PeerInfo"},
      },
      peer_info_from_content);
}

// `total_bytes` and `file_count` hold the largest values of their types, 2^64 - 1 and 2^32 - 1, so
// a reader that went through a signed or a narrower type, or through a double, would not give back
// the expected record.
const Members kTransfer = {{"tid", "\"t1\""},
                           {"dir", "\"in\""},
                           {"peer_id", "\"d1\""},
                           {"peer_name", "\"Ann\""},
                           {"label", "\"a.txt\""},
                           {"total_bytes", "18446744073709551615"},
                           {"done_bytes", "5"},
                           {"file_count", "4294967295"},
                           {"files_done", "1"},
                           {"current_file", "\"\""},
                           {"bps", "0"},
                           {"state", "\"interrupted\""},
                           {"error", "\"broken\""},
                           {"paths", R"(["/x/a.txt"])"},
                           {"started_at", "1733000000000"}};
// The last field, `retry_at`, has no member in kTransfer, so the complete text above also covers
// its absence.
const TransferSnapshot kTransferValue = {"t1",
                                         Direction::In,
                                         "d1",
                                         "Ann",
                                         "a.txt",
                                         UINT64_MAX,
                                         5,
                                         UINT32_MAX,
                                         1,
                                         "",
                                         0,
                                         TransferState::Interrupted,
                                         "broken",
                                         {"/x/a.txt"},
                                         1733000000000,
                                         std::nullopt};

TransferSnapshot transfer_with(TransferState state) {
  TransferSnapshot t = kTransferValue;
  t.state = state;
  return t;
}

TEST(ServiceRecords, TransferSnapshot) {
  // `error` and `paths` may both be missing and then read as no error and an empty list.
  // `no_error` differs from `bare` in keeping its paths, for the array case where only the error
  // is null.
  TransferSnapshot bare = kTransferValue;
  bare.error.reset();
  bare.paths.clear();
  TransferSnapshot no_error = kTransferValue;
  no_error.error.reset();
  TransferSnapshot outgoing = kTransferValue;
  outgoing.dir = Direction::Out;
  TransferSnapshot retried = kTransferValue;
  retried.retry_at = 1733000020000;
  // The expected names are listed in full, so a state that is added, renamed or moved changes this
  // message and the similar one written out below. The wrong spelling has two l's; `canceled` with
  // one is accepted.
  const std::string not_a_state =
      "unknown variant `cancelled`, expected one of `queued`, "
      "`connecting`, `waiting`, `active`, `interrupted`, `done`, "
      "`failed`, `rejected`, `canceled`";
  // A state may be a plain name or a map with that name as its single key and null or {} as the
  // value; {"done":1} is refused because the name carries no data. Null means "none" for `error`
  // and `retry_at` but is an error for `paths`. The array of 12 ends before `error`: that value
  // and `paths` take defaults, and the first one truly missing is `started_at` at index 14, hence
  // the reported length 14. A sixteenth element, `retry_at`, may follow.
  check<TransferSnapshot>(
      {
          {kTransfer, "", kTransferValue},
          {kTransfer.without("error").without("paths"), "", bare},
          {kTransfer.with("error", "null").without("paths"), "", bare},
          {kTransfer.with("paths", "null"), "invalid type: null, expected a sequence"},
          {kTransfer.with("paths", "[1]"), "invalid type: integer `1`, expected a string"},
          {kTransfer.without("started_at"), "missing field `started_at`"},
          {kTransfer.with("file_count", "4294967296"),
           "invalid value: integer `4294967296`, expected u32"},
          {kTransfer.with("bps", "-1"), "invalid value: integer `-1`, expected u64"},
          {kTransfer.with("bps", "2.5"), "invalid type: floating point `2.5`, expected u64"},
          {kTransfer.with("dir", R"({"out":{}})"), "", outgoing},
          {kTransfer.with("dir", R"("sideways")"),
           "unknown variant `sideways`, expected `in` or `out`"},
          {kTransfer.with("state", R"("done")"), "", transfer_with(TransferState::Done)},
          {kTransfer.with("state", R"({"done":null})"), "", transfer_with(TransferState::Done)},
          {kTransfer.with("state", R"({"done":{}})"), "", transfer_with(TransferState::Done)},
          {kTransfer.with("state", R"("canceled")"), "", transfer_with(TransferState::Canceled)},
          {kTransfer.with("state", R"("Done")"),
           "unknown variant `Done`, expected one of `queued`, "
           "`connecting`, `waiting`, `active`, `interrupted`, "
           "`done`, `failed`, `rejected`, `canceled`"},
          {kTransfer.with("state", R"("cancelled")"), not_a_state},
          {kTransfer.with("state", R"({"done":1})"), "invalid type: integer `1`, expected unit"},
          {kTransfer.with("state", "{}"), "invalid value: map, expected map with a single key"},
          {kTransfer.with("state", R"({"done":null,"failed":null})"),
           "invalid value: map, expected map with a single key"},
          {kTransfer.with("state", "5"), "invalid type: integer `5`, expected string or map"},
          {kTransfer.plus("tid", "\"t1\""), "duplicate field `tid`"},
          {kTransfer.array(15), "", kTransferValue},
          {kTransfer.with("error", "null").array(15), "", no_error},
          {kTransfer.plus("retry_at", "1733000020000"), "", retried},
          {kTransfer.plus("retry_at", "null"), "", kTransferValue},
          {kTransfer.plus("retry_at", "1733000020000").array(16), "", retried},
          {kTransfer.plus("retry_at", "\"soon\""), "invalid type: string \"soon\", expected i64"},
          {kTransfer.plus("retry_at", "null").plus("x", "1").array(17),
           "invalid length 17, expected 16 elements in sequence"},
          {kTransfer.array(14),
           "invalid length 14, expected struct TransferSnapshot with 15 elements"},
          {kTransfer.array(12),
           "invalid length 14, expected struct TransferSnapshot with 15 elements"},
      },
      transfer_snapshot_from_content);
}

// All six members are required, so in contrast to the peer and the transfer no shortened form
// reads. The zero in `total_bytes` shows that an offer without any bytes is still valid.
const Members kOffer = {{"tid", "\"t1\""},        {"peer_id", "\"d1\""},
                        {"peer_name", "\"Ann\""}, {"label", "\"2 items (3 files)\""},
                        {"total_bytes", "0"},     {"file_count", "3"}};
const PendingOffer kOfferValue = {"t1", "d1", "Ann", "2 items (3 files)", 0, 3};

TEST(ServiceRecords, PendingOffer) {
  // The third text lacks `peer_id`, `peer_name` and `total_bytes`, and the message names only the
  // first of them in field order. The array of 5 is refused because its missing sixth value,
  // `file_count`, has no default.
  check<PendingOffer>(
      {
          {kOffer, "", kOfferValue},
          {kOffer.plus("tid", "\"t1\""), "duplicate field `tid`"},
          {R"({"tid":"t","label":"l","file_count":1})", "missing field `peer_id`"},
          {kOffer.without("tid").plus("Tid", "\"t1\""), "missing field `tid`"},
          {kOffer.with("file_count", "-1"), "invalid value: integer `-1`, expected u32"},
          {kOffer.with("file_count", "1.5"), "invalid type: floating point `1.5`, expected u32"},
          {kOffer.array(6), "", kOfferValue},
          {kOffer.array(5), "invalid length 5, expected struct PendingOffer with 6 elements"},
          {kOffer.plus("x", "null").array(7), "invalid length 7, expected 6 elements in sequence"},
      },
      pending_offer_from_content);
}

// The optional `path` and `error` stand before the required `from`. An array can therefore not
// leave them off the end and has to carry null in their places.
const Members kUpload = {
    {"id", "\"u1\""},           {"name", "\"photo.jpg\""}, {"size", "10"},
    {"received", "4"},          {"state", "\"failed\""},   {"path", "\"/d/p.jpg\""},
    {"error", "\"disk full\""}, {"from", "\"iPhone\""}};
const WebUpload kUploadValue = {"u1",       "photo.jpg", 10,      4, UploadState::Failed,
                                "/d/p.jpg", "disk full", "iPhone"};

// An upload as the state that carries it reads it.
Result<WebUpload> upload_in_state(const json::Value& upload) {
  // The other four fields are fixed and valid, so the outcome depends on the upload alone. The
  // state is built as a value and not as text, since check() has already parsed the upload.
  const json::Value state(json::Object{{"running", true},
                                       {"draining", false},
                                       {"port", json::Value::from_u64(8080)},
                                       {"urls", json::Array{}},
                                       {"uploads", json::Array{upload}}});
  // A refused upload makes the whole state fail, and its error is returned from here unchanged.
  // The cases can thus expect the upload's own message, with nothing added about the list around
  // it.
  WF_TRY_ASSIGN(WebReceiveState read, web_receive_state_from_content(state));
  // The list was built with exactly one element, so index 0 exists whenever the state was read.
  return std::move(read.uploads.at(0));
}

// Shared by three cases, since absent members, null members and nulls in an array must all give
// the same upload.
WebUpload upload_without_path_and_error() {
  WebUpload u = kUploadValue;
  u.path.reset();
  u.error.reset();
  return u;
}

TEST(ServiceRecords, WebUpload) {
  WebUpload canceled = kUploadValue;
  canceled.state = UploadState::Canceled;
  WebUpload largest = kUploadValue;
  largest.size = UINT64_MAX;
  // Null and absence mean the same for `path` and `error`. The number 1e3 is refused although it
  // is whole: an exponent makes it a floating point value, and the message shows it as 1000.0 and
  // not as it was written. The array of 7 lacks `from`, which is required.
  check<WebUpload>(
      {
          {kUpload, "", kUploadValue},
          {kUpload.without("path").without("error"), "", upload_without_path_and_error()},
          {kUpload.with("path", "null").with("error", "null"), "", upload_without_path_and_error()},
          {kUpload.without("from"), "missing field `from`"},
          {kUpload.with("state", R"("canceled")"), "", canceled},
          {kUpload.with("state", R"({"canceled":null})"), "", canceled},
          {kUpload.with("state", R"("cancelled")"),
           "unknown variant `cancelled`, expected one of `active`, `done`, `failed`, `canceled`"},
          {kUpload.with("size", "18446744073709551615"), "", largest},
          {kUpload.with("size", "-1"), "invalid value: integer `-1`, expected u64"},
          {kUpload.with("size", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
          {kUpload.with("path", "null").with("error", "null").array(8), "",
           upload_without_path_and_error()},
          {kUpload.array(7), "invalid length 7, expected struct WebUpload with 8 elements"},
          {kUpload.plus("x", "1").array(9), "invalid length 9, expected 8 elements in sequence"},
          {"true", "invalid type: boolean `true`, expected struct WebUpload"},
      },
      upload_in_state);
}

TEST(ServiceRecords, WebReceiveState) {
  // The upload's object text is nested as it stands, so a change to kUpload also changes the text
  // and, through kUploadValue, has to be made in the expected state.
  const Members state = {{"running", "true"},
                         {"draining", "false"},
                         {"port", "8080"},
                         {"urls", R"(["http://10.0.0.5:8080/abcde"])"},
                         {"uploads", "[" + kUpload.object() + "]"}};
  const WebReceiveState value = {true, false, 8080, {"http://10.0.0.5:8080/abcde"}, {kUploadValue}};
  // All five fields are required, but both lists may be empty; null does not count as an empty
  // list. One bad upload is enough to refuse the state, even as the second element after a good
  // one.
  check<WebReceiveState>(
      {
          {state, "", value},
          {state.array(5), "", value},
          {state.with("urls", "[]").with("uploads", "[]"), "", {true, false, 8080, {}, {}}},
          {state.without("draining"), "missing field `draining`"},
          {state.with("uploads", "null"), "invalid type: null, expected a sequence"},
          {state.with("urls", "null"), "invalid type: null, expected a sequence"},
          {state.with("uploads", "[" + kUpload.object() + "," +
                                     kUpload.with("state", R"("Canceled")").object() + "]"),
           "unknown variant `Canceled`, expected one of `active`, `done`, `failed`, `canceled`"},
          {state.with("uploads", "[" + kUpload.without("from").object() + "]"),
           "missing field `from`"},
          {state.with("uploads", "[5]"), "invalid type: integer `5`, expected struct WebUpload"},
          {state.array(4), "invalid length 4, expected struct WebReceiveState with 5 elements"},
      },
      web_receive_state_from_content);
}

TEST(ServiceRecords, UpdateStatus) {
  UpdateStatus checking;
  checking.checking = true;
  UpdateStatus half;
  // Only version and size are given in the text. The missing strings read as empty and the missing
  // `manual` as no value, which is not the same as an empty string.
  half.available = UpdateInfo{"2.1", "", "", 1048576, std::nullopt, ""};
  half.downloaded = 524288;
  // Sets each field to something other than its default, except that `downloaded` is a present 0,
  // which must stay distinct from no value. The -3 shows that `checked_at` is signed.
  UpdateStatus full = {UpdateInfo{"2.1", "2025-01-02", "a\nb", 7, "drag it", "https://x"},
                       true,
                       -3,
                       0,
                       true,
                       "offline"};
  UpdateStatus empty_offer;
  // An offer whose fields are all defaults is still an offer. {"available":{}} must give this,
  // while {"available":null} must leave the optional empty.
  empty_offer.available = UpdateInfo{};
  UpdateStatus installing;
  installing.installing = true;
  // Every field has a default, so {} and [] both read as an idle status, and [null,true] sets only
  // the first two fields. Null is accepted where a field is optional, such as `error` or `manual`,
  // but not for a flag or for the version text. In the raw strings `\n` stays an escape of two
  // characters until the JSON is parsed, and then matches the newline in `full`.
  check<UpdateStatus>(
      {
          {"{}", "", {}},
          {"[]", "", {}},
          {R"({"available":null,"checking":true})", "", checking},
          {R"({"available":{"version":"2.1","size":1048576},"downloaded":524288})", "", half},
          {R"({"available":{"version":"2.1","date":"2025-01-02","notes":"a\nb","size":7,)"
           R"("manual":"drag it","page":"https://x"},"checking":true,"checked_at":-3,)"
           R"("downloaded":0,"installing":true,"error":"offline"})",
           "", full},
          {R"({"available":{}})", "", empty_offer},
          {R"({"available":{"manual":null}})", "", empty_offer},
          {R"({"checking":true,"checking":true})", "duplicate field `checking`"},
          {R"({"checking":null})", "invalid type: null, expected a boolean"},
          {R"({"error":null})", "", {}},
          {R"({"downloaded":-1})", "invalid value: integer `-1`, expected u64"},
          {R"({"available":{"size":1.5}})", "invalid type: floating point `1.5`, expected u64"},
          {R"({"available":{"version":null}})", "invalid type: null, expected a string"},
          {R"({"checked_at":9223372036854775808})",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {R"({"installing":true,"x":[1,{"y":[]}]})", "", installing},
          {"[null,true]", "", checking},
          {"[null,false,null,null,false,null,null]",
           "invalid length 7, expected 6 elements in sequence"},
          {"null", "invalid type: null, expected struct UpdateStatus"},
          {"\"x\"", "invalid type: string \"x\", expected struct UpdateStatus"},
      },
      update_status_from_content);
}

// Built from the texts of kPeer, kTransfer and kOffer, so it must stay below them: objects at
// namespace scope in one source file are initialised in the order they are defined, and an earlier
// place would read members not yet constructed. The port of the snapshot, 47821, differs from the
// 1 and 2 inside the config, so a mix-up of the ports would show.
const Members kSnapshot = {
    {"device_id", "\"abcdefghijklmnopqrstuvwxyz\""},
    {"fingerprint", "\"abcd-efgh-ijkl\""},
    {"version", "\"2.0.0\""},
    {"tcp_port", "47821"},
    {"config", R"({"display_name":"Mac","technical_name":"mac","download_dir":"/d",)"
               R"("auto_accept":false,"play_sounds":false,"show_notifications":false,)"
               R"("start_at_login":false,"tcp_port":1,"udp_port":2,"manual_peers":["h"],)"
               R"("beacon_targets":["10.0.0.255"],"photo_format":{"compatible":{}},)"
               R"("check_for_updates":false,"chat_style":"irc"})"},
    {"peers", "[" + kPeer.object() + "]"},
    {"transfers", "[" + kTransfer.object() + "]"},
    {"offers", "[" + kOffer.object() + "]"},
    {"unread", R"({"everyone":3,"d1":0})"},
    {"update", R"({"checking":true})"}};

// The value that kSnapshot must read as. It uses the same expected peer, transfer and offer as the
// tests of those records, so a change to one of them reaches this test as well.
Snapshot snapshot_value() {
  Snapshot s;
  s.device_id = "abcdefghijklmnopqrstuvwxyz";
  s.fingerprint = "abcd-efgh-ijkl";
  s.version = "2.0.0";
  s.tcp_port = 47821;
  // Filled by position: three texts, four flags, the TCP and UDP ports, the two lists, then photo
  // format, update check and chat style. Two neighbours of the same type could be swapped without
  // a compile error.
  s.config = {"Mac", "mac",         "/d",           false,
              false, false,         false,          1,
              2,     {"h"},         {"10.0.0.255"}, PhotoFormat::Compatible,
              false, ChatStyle::Irc};
  s.peers = {kPeerValue};
  s.transfers = {kTransferValue};
  s.offers = {kOfferValue};
  s.unread = {{"everyone", 3}, {"d1", 0}};
  s.update.checking = true;
  return s;
}

TEST(ServiceRecords, Snapshot) {
  const Snapshot full = snapshot_value();
  Snapshot no_update = full;
  no_update.update = {};
  Snapshot no_unread = full;
  no_unread.unread.clear();
  Snapshot five = full;
  // Expected from a text that gives "everyone" first 3 and then 5: in this map a repeated key is
  // no error and the last value counts, unlike a repeated record field. The empty string is
  // accepted as a key.
  five.unread = {{"everyone", 5}, {"", 1}};
  Snapshot port0 = full;
  port0.tcp_port = 0;
  Snapshot no_peers = full;
  no_peers.peers.clear();
  Snapshot default_config = full;
  // The namespace is needed because the local snapshot of the same name hides the function.
  default_config.config = wf::default_config();
  // `update` may be absent but not null, and `unread` is required even when it is empty. That
  // decides the short arrays: 9 values leave out only `update`, whereas 8 also lack `unread`. An
  // empty config object reads as the default config. Errors inside a peer or an offer come out
  // with their own message, such as the missing `kind`. Counts in `unread` must be integers from 0
  // to 4294967295, so even 2.0 is refused.
  check<Snapshot>(
      {
          {kSnapshot, "", full},
          {kSnapshot.without("update"), "", no_update},
          {kSnapshot.with("update", "{}"), "", no_update},
          {kSnapshot.with("update", "null"), "invalid type: null, expected struct UpdateStatus"},
          {kSnapshot.without("unread"), "missing field `unread`"},
          {kSnapshot.with("unread", "{}"), "", no_unread},
          {kSnapshot.with("unread", R"({"everyone":3,"":1,"everyone":5})"), "", five},
          {kSnapshot.with("unread", R"({"everyone":-1})"),
           "invalid value: integer `-1`, expected u32"},
          {kSnapshot.with("unread", R"({"everyone":4294967296})"),
           "invalid value: integer `4294967296`, expected u32"},
          {kSnapshot.with("unread", R"({"everyone":2.0})"),
           "invalid type: floating point `2.0`, expected u32"},
          {kSnapshot.with("unread", "[]"), "invalid type: sequence, expected a map"},
          {kSnapshot.with("tcp_port", "0"), "", port0},
          {kSnapshot.with("tcp_port", "65536"), "invalid value: integer `65536`, expected u16"},
          {kSnapshot.plus("device_id", "\"x\""), "duplicate field `device_id`"},
          {kSnapshot.plus("extra", R"({"a":[null,{}]})"), "", full},
          {kSnapshot.array(10), "", full},
          {kSnapshot.array(9), "", no_update},
          {kSnapshot.array(8), "invalid length 8, expected struct Snapshot with 10 elements"},
          {kSnapshot.plus("a", "1").plus("b", "2").array(12),
           "invalid length 12, expected 10 elements in sequence"},
          {kSnapshot.with("peers", "[]"), "", no_peers},
          {kSnapshot.with("peers", "null"), "invalid type: null, expected a sequence"},
          {kSnapshot.with("peers", "[" + kPeer.without("kind").object() + "]"),
           "missing field `kind`"},
          {kSnapshot.with("transfers", "{}"), "invalid type: map, expected a sequence"},
          {kSnapshot.with("offers", R"([{"tid":"t"}])"), "missing field `peer_id`"},
          {kSnapshot.with("config", "{}"), "", default_config},
          {kSnapshot.with("config", "null"), "invalid type: null, expected struct Config"},
      },
      snapshot_from_content);
}

TEST(ServiceRecords, TransferStateDisplayNames) {
  // These names start with a capital and are separate from the lower-case ones in the records,
  // where "Done" is refused as a state.
  EXPECT_EQ(transfer_state_display_name(TransferState::Interrupted), "Interrupted");
  EXPECT_EQ(transfer_state_display_name(TransferState::Canceled), "Canceled");
}

}  // namespace
}  // namespace wf
