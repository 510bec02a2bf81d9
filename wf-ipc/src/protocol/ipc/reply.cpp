/*
 * Maps each kind of reply to its JSON fields and reads or writes the whole as a tagged record. The
 * tag picks the kind, whose own table then handles the rest; nested records go through the shared
 * codecs. These tables must stand before the two functions at the end, whose templates use them.
 */
#include "ipc/reply.h"

#include <cstdint>

#include "ipc/record_codecs.h"
#include "json/fields.h"

namespace wf {

namespace {

// Reading finds a kind by its place in kReplyTags, so that list and the alternatives of
// Reply::Kind must keep the same order.
constexpr json::TaggedSpec kReplySpec = {"internally tagged enum Reply", "type", kReplyTags};

// A count of things: any unsigned 64-bit integer, named as a size.
constexpr auto kUsize =
    json::codec([](const json::Value& v) { return json::read_unsigned(v, UINT64_MAX, "usize"); },
                [](json::Writer& w, std::uint64_t n) { w.u64(n); });

}  // namespace

// The kinds of reply, each after its tag.

template <>
inline constexpr auto json::fields<Reply::Ok> = json::Record{"unit variant Reply::Ok"};

template <>
inline constexpr auto json::fields<Reply::Snapshot> =
    json::Record{"struct variant Reply::Snapshot",
                 field("snapshot", &Reply::Snapshot::snapshot, record_codecs::kSnapshot)};

// The codec is for a single entry, while the field is a vector of them.
template <>
inline constexpr auto json::fields<Reply::History> =
    json::Record{"struct variant Reply::History",
                 field("entries", &Reply::History::entries, record_codecs::kChatEntry)};

template <>
inline constexpr auto json::fields<Reply::Entry> = json::Record{
    "struct variant Reply::Entry", field("entry", &Reply::Entry::entry, record_codecs::kChatEntry)};

template <>
inline constexpr auto json::fields<Reply::Transfer> =
    json::Record{"struct variant Reply::Transfer", field("tid", &Reply::Transfer::tid)};

template <>
inline constexpr auto json::fields<Reply::Config> = json::Record{
    "struct variant Reply::Config", field("restart_required", &Reply::Config::restart_required)};

template <>
inline constexpr auto json::fields<Reply::Link> =
    json::Record{"struct variant Reply::Link", field("link", &Reply::Link::link)};

template <>
inline constexpr auto json::fields<Reply::Peer> = json::Record{
    "struct variant Reply::Peer", field("peer", &Reply::Peer::peer, record_codecs::kPeerInfo)};

template <>
inline constexpr auto json::fields<Reply::WebReceive> =
    json::Record{"struct variant Reply::WebReceive",
                 field("state", &Reply::WebReceive::state, record_codecs::kWebReceiveState)};

// The codec is named here so that the count is read as a "usize" over the full 64-bit range.
template <>
inline constexpr auto json::fields<Reply::Count> =
    json::Record{"struct variant Reply::Count", field("count", &Reply::Count::count, kUsize)};

// The codec handles the row itself; the field is optional because a transfer may be unknown.
template <>
inline constexpr auto json::fields<Reply::TransferStatus> = json::Record{
    "struct variant Reply::TransferStatus",
    field("transfer", &Reply::TransferStatus::transfer, record_codecs::kTransferSnapshot)};

Result<Reply> reply_from_content(const json::Value& v) {
  return json::read_tagged_as<Reply, Reply::Kind>(v, kReplySpec);
}

void write_reply(json::Writer& w, const Reply& r) {
  // The tag comes from the index of the variant: a Count has index 9 and is written as "count".
  json::write_tagged(w, "type", reply_tag(r), r.kind);
}

}  // namespace wf
