#include "ipc/reply.h"

#include <cstdint>
#include <utility>

#include "json/record.h"
#include "json/tagged.h"

namespace wf {

namespace {

using json::FieldSpec;
using json::RecordSpec;
using json::Value;

constexpr json::TaggedSpec kReplySpec = {"internally tagged enum Reply", "type", kReplyTags};

constexpr FieldSpec kSnapshotField[] = {{"snapshot"}};
constexpr FieldSpec kEntriesField[] = {{"entries"}};
constexpr FieldSpec kEntryField[] = {{"entry"}};
constexpr FieldSpec kTidField[] = {{"tid"}};
constexpr FieldSpec kRestartField[] = {{"restart_required"}};
constexpr FieldSpec kLinkField[] = {{"link"}};
constexpr FieldSpec kPeerField[] = {{"peer"}};
constexpr FieldSpec kStateField[] = {{"state"}};
constexpr FieldSpec kCountField[] = {{"count"}};

// Reads kind K, whose one field is read by `read`.
template <class K, class F>
Result<Reply> read_kind(const json::TaggedContent& c, std::string_view expecting,
                        std::span<const FieldSpec> field, F&& read) {
  return json::read_variant<Reply, K>(
      c, RecordSpec{expecting, field},
      [&](K& kind, std::size_t, const Value& v) { return read(kind, v); });
}

void write_fields(json::Writer&, const Reply::Ok&) {}
void write_fields(json::Writer& w, const Reply::Snapshot& k) {
  w.key("snapshot");
  write_snapshot(w, k.snapshot);
}
void write_fields(json::Writer& w, const Reply::History& k) {
  w.key("entries");
  json::write_array(w, k.entries, [](json::Writer& out, const ChatEntry& e) {
    write_chat_entry(out, e, EntryForm::Message);
  });
}
void write_fields(json::Writer& w, const Reply::Entry& k) {
  w.key("entry");
  write_chat_entry(w, k.entry, EntryForm::Message);
}
void write_fields(json::Writer& w, const Reply::Transfer& k) { w.field("tid", k.tid); }
void write_fields(json::Writer& w, const Reply::Config& k) {
  w.field("restart_required", k.restart_required);
}
void write_fields(json::Writer& w, const Reply::Link& k) { w.field("link", k.link); }
void write_fields(json::Writer& w, const Reply::Peer& k) {
  w.key("peer");
  write_peer_info(w, k.peer);
}
void write_fields(json::Writer& w, const Reply::WebReceive& k) {
  w.key("state");
  write_web_receive_state(w, k.state);
}
void write_fields(json::Writer& w, const Reply::Count& k) { w.field_u64("count", k.count); }

}  // namespace

Result<std::size_t> reply_tag_from_key(std::string_view key) {
  return json::variant_from_name(key, kReplyTags);
}

Result<std::size_t> reply_tag_from_content(const json::Value& v) {
  return json::read_variant_tag(v, kReplyTags);
}

Result<Reply> reply_from_content(const json::Value& v) {
  using R = Reply;
  WF_TRY_ASSIGN(json::TaggedContent c, json::read_tagged(v, kReplySpec));
  switch (c.tag()) {
    case 0:
      return json::read_variant<Reply, R::Ok>(
          c, RecordSpec{"unit variant Reply::Ok", {}},
          [](R::Ok&, std::size_t, const Value&) { return Status(); });
    case 1:
      return read_kind<R::Snapshot>(c, "struct variant Reply::Snapshot", kSnapshotField,
                                    [](R::Snapshot& k, const Value& f) {
                                      return json::assign(snapshot_from_content(f), k.snapshot);
                                    });
    case 2:
      return read_kind<R::History>(c, "struct variant Reply::History", kEntriesField,
                                   [](R::History& k, const Value& f) {
                                     return json::assign(
                                         json::read_list<ChatEntry>(f, read_chat_entry), k.entries);
                                   });
    case 3:
      return read_kind<R::Entry>(c, "struct variant Reply::Entry", kEntryField,
                                 [](R::Entry& k, const Value& f) {
                                   return json::assign(read_chat_entry(f), k.entry);
                                 });
    case 4:
      return read_kind<R::Transfer>(c, "struct variant Reply::Transfer", kTidField,
                                    [](R::Transfer& k, const Value& f) {
                                      return json::assign(json::read_string(f), k.tid);
                                    });
    case 5:
      return read_kind<R::Config>(c, "struct variant Reply::Config", kRestartField,
                                  [](R::Config& k, const Value& f) {
                                    return json::assign(json::read_bool(f), k.restart_required);
                                  });
    case 6:
      return read_kind<R::Link>(c, "struct variant Reply::Link", kLinkField,
                                [](R::Link& k, const Value& f) {
                                  return json::assign(json::read_string(f), k.link);
                                });
    case 7:
      return read_kind<R::Peer>(c, "struct variant Reply::Peer", kPeerField,
                                [](R::Peer& k, const Value& f) {
                                  return json::assign(peer_info_from_content(f), k.peer);
                                });
    case 8:
      return read_kind<R::WebReceive>(c, "struct variant Reply::WebReceive", kStateField,
                                      [](R::WebReceive& k, const Value& f) {
                                        return json::assign(web_receive_state_from_content(f),
                                                            k.state);
                                      });
    default:
      return read_kind<R::Count>(c, "struct variant Reply::Count", kCountField,
                                 [](R::Count& k, const Value& f) {
                                   return json::assign(
                                       json::read_unsigned(f, UINT64_MAX, "usize"), k.count);
                                 });
  }
}

void write_reply(json::Writer& w, const Reply& r) {
  w.begin_object();
  w.field("type", reply_tag(r));
  std::visit([&](const auto& kind) { write_fields(w, kind); }, r.kind);
  w.end_object();
}

}  // namespace wf
