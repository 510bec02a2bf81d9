#include "ipc/reply.h"

#include <cstdint>

#include "ipc/record_codecs.h"
#include "json/fields.h"

namespace wf {

namespace {

constexpr json::TaggedSpec kReplySpec = {"internally tagged enum Reply", "type", kReplyTags};

// A count of things: any unsigned 64-bit integer, named as a size.
constexpr auto kUsize =
    json::codec([](const json::Value& v) { return json::read_unsigned(v, UINT64_MAX, "usize"); },
                [](json::Writer& w, std::uint64_t n) { w.u64(n); });

}  // namespace

// The kinds of reply, each after its tag.

template <>
struct json::Fields<Reply::Ok> : json::NoFields {
  static constexpr std::string_view kExpecting = "unit variant Reply::Ok";
};

template <>
struct json::Fields<Reply::Snapshot> {
  static constexpr std::string_view kExpecting = "struct variant Reply::Snapshot";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("snapshot", r.snapshot, record_codecs::kSnapshot);
  }
};

template <>
struct json::Fields<Reply::History> {
  static constexpr std::string_view kExpecting = "struct variant Reply::History";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("entries", r.entries, record_codecs::kChatEntry);
  }
};

template <>
struct json::Fields<Reply::Entry> {
  static constexpr std::string_view kExpecting = "struct variant Reply::Entry";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("entry", r.entry, record_codecs::kChatEntry);
  }
};

template <>
struct json::Fields<Reply::Transfer> {
  static constexpr std::string_view kExpecting = "struct variant Reply::Transfer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
  }
};

template <>
struct json::Fields<Reply::Config> {
  static constexpr std::string_view kExpecting = "struct variant Reply::Config";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("restart_required", r.restart_required);
  }
};

template <>
struct json::Fields<Reply::Link> {
  static constexpr std::string_view kExpecting = "struct variant Reply::Link";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("link", r.link);
  }
};

template <>
struct json::Fields<Reply::Peer> {
  static constexpr std::string_view kExpecting = "struct variant Reply::Peer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("peer", r.peer, record_codecs::kPeerInfo);
  }
};

template <>
struct json::Fields<Reply::WebReceive> {
  static constexpr std::string_view kExpecting = "struct variant Reply::WebReceive";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("state", r.state, record_codecs::kWebReceiveState);
  }
};

template <>
struct json::Fields<Reply::Count> {
  static constexpr std::string_view kExpecting = "struct variant Reply::Count";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("count", r.count, kUsize);
  }
};

Result<std::size_t> reply_tag_from_key(std::string_view key) {
  return json::variant_from_name(key, kReplyTags);
}

Result<std::size_t> reply_tag_from_content(const json::Value& v) {
  return json::read_variant_tag(v, kReplyTags);
}

Result<Reply> reply_from_content(const json::Value& v) {
  return json::read_tagged_as<Reply, Reply::Kind>(v, kReplySpec);
}

void write_reply(json::Writer& w, const Reply& r) {
  json::write_tagged(w, "type", reply_tag(r), r.kind);
}

}  // namespace wf
