#include "ipc/request.h"

#include "ipc/service_line.h"
#include "json/fields.h"

namespace wf {

template <>
struct json::Fields<ConfigPatch> {
  static constexpr std::string_view kExpecting = "struct ConfigPatch";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("display_name", r.display_name, Presence::Optional);
    f("technical_name", r.technical_name, Presence::Optional);
    f("download_dir", r.download_dir, Presence::Optional);
    f("auto_accept", r.auto_accept, Presence::Optional);
    f("play_sounds", r.play_sounds, Presence::Optional);
    f("show_notifications", r.show_notifications, Presence::Optional);
    f("start_at_login", r.start_at_login, Presence::Optional);
    f("tcp_port", r.tcp_port, Presence::Optional);
    f("udp_port", r.udp_port, Presence::Optional);
    f("manual_peers", r.manual_peers, Presence::Optional);
    f("photo_format", r.photo_format, kPhotoFormatNames, Presence::Optional);
    f("check_for_updates", r.check_for_updates, Presence::Optional);
    f("chat_style", r.chat_style, kChatStyleNames, Presence::Optional);
  }
};

template <>
struct json::Fields<PeerPatch> {
  static constexpr std::string_view kExpecting = "struct PeerPatch";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("alias", r.alias, Presence::Optional);
    f("pinned", r.pinned, Presence::Optional);
    f("blocked", r.blocked, Presence::Optional);
    f("files", r.files, kFilePolicyNames, Presence::Optional);
  }
};

// The kinds of request, each after its tag.

template <>
struct json::Fields<Request::Hello> {
  static constexpr std::string_view kExpecting = "struct variant Request::Hello";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("role", r.role, kClientRoleNames);
  }
};

template <>
struct json::Fields<Request::History> {
  static constexpr std::string_view kExpecting = "struct variant Request::History";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("conv", r.conv);
    f("limit", r.limit);
  }
};

template <>
struct json::Fields<Request::SendMessage> {
  static constexpr std::string_view kExpecting = "struct variant Request::SendMessage";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("conv", r.conv);
    f("text", r.text);
  }
};

template <>
struct json::Fields<Request::SendFiles> {
  static constexpr std::string_view kExpecting = "struct variant Request::SendFiles";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("peer", r.peer);
    f("paths", r.paths);
  }
};

template <>
struct json::Fields<Request::CancelTransfer> {
  static constexpr std::string_view kExpecting = "struct variant Request::CancelTransfer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
  }
};

template <>
struct json::Fields<Request::RespondOffer> {
  static constexpr std::string_view kExpecting = "struct variant Request::RespondOffer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("tid", r.tid);
    f("accept", r.accept);
  }
};

template <>
struct json::Fields<Request::MarkRead> {
  static constexpr std::string_view kExpecting = "struct variant Request::MarkRead";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("conv", r.conv);
  }
};

template <>
struct json::Fields<Request::UpdateConfig> {
  static constexpr std::string_view kExpecting = "struct variant Request::UpdateConfig";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("patch", r.patch);
  }
};

template <>
struct json::Fields<Request::AddPeer> {
  static constexpr std::string_view kExpecting = "struct variant Request::AddPeer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("spec", r.spec);
  }
};

template <>
struct json::Fields<Request::AddFromLink> {
  static constexpr std::string_view kExpecting = "struct variant Request::AddFromLink";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("link", r.link);
  }
};

template <>
struct json::Fields<Request::UpdatePeer> {
  static constexpr std::string_view kExpecting = "struct variant Request::UpdatePeer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("id", r.id);
    f("patch", r.patch);
  }
};

template <>
struct json::Fields<Request::ForgetPeer> {
  static constexpr std::string_view kExpecting = "struct variant Request::ForgetPeer";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("id", r.id);
  }
};

template <>
struct json::Fields<Request::ForgetUnusedPeers> {
  static constexpr std::string_view kExpecting = "struct variant Request::ForgetUnusedPeers";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("dry_run", r.dry_run);
  }
};

template <>
struct json::Fields<Request::WebReceiveStop> {
  static constexpr std::string_view kExpecting = "struct variant Request::WebReceiveStop";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("cancel_uploads", r.cancel_uploads);
  }
};

template <>
struct json::Fields<Request::SetFocus> {
  static constexpr std::string_view kExpecting = "struct variant Request::SetFocus";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("focused", r.focused);
    f("conv", r.conv, Presence::Optional);
  }
};

// The kinds without fields: other members of their object are ignored;
// their array form holds the tag alone.
template <>
struct json::Fields<Request::ConnectLink> : json::NoFields {
  static constexpr std::string_view kExpecting = "unit variant Request::ConnectLink";
};

template <>
struct json::Fields<Request::WebReceiveStart> : json::NoFields {
  static constexpr std::string_view kExpecting = "unit variant Request::WebReceiveStart";
};

template <>
struct json::Fields<Request::OpenWindow> : json::NoFields {
  static constexpr std::string_view kExpecting = "unit variant Request::OpenWindow";
};

template <>
struct json::Fields<Request::CheckForUpdate> : json::NoFields {
  static constexpr std::string_view kExpecting = "unit variant Request::CheckForUpdate";
};

template <>
struct json::Fields<Request::InstallUpdate> : json::NoFields {
  static constexpr std::string_view kExpecting = "unit variant Request::InstallUpdate";
};

template <>
struct json::Fields<Request::Quit> : json::NoFields {
  static constexpr std::string_view kExpecting = "unit variant Request::Quit";
};

namespace {

constexpr json::TaggedSpec kRequestSpec = {"internally tagged enum Request", "type", kRequestTags};

constexpr auto kRequestCodec = json::codec(&request_from_content, &write_request);

}  // namespace

template <>
struct json::Fields<RequestLine> {
  static constexpr std::string_view kExpecting = "struct RequestLine";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("id", r.id);
    f("req", r.req, kRequestCodec);
  }
};

void write_config_patch(json::Writer& w, const ConfigPatch& p) { json::write_as(w, p); }

void write_peer_patch(json::Writer& w, const PeerPatch& p) { json::write_as(w, p); }

void write_request(json::Writer& w, const Request& r) {
  json::write_tagged(w, "type", request_tag(r), r.kind);
}

void request_to_json(const Request& request, std::string& out) {
  json::Writer w(out);
  write_request(w, request);
}

void append_request_line(std::string& out, std::uint64_t id, const Request& request) {
  json::Writer w(out);
  w.begin_object();
  json::write_members(w, RequestLine{id, request});
  w.end_object();
  out.push_back('\n');
}

Result<ClientRole> client_role_from_content(const json::Value& v) {
  return json::read_enum<ClientRole>(v, kClientRoleNames);
}

Result<ConfigPatch> config_patch_from_content(const json::Value& v) {
  return json::read_as<ConfigPatch>(v);
}

Result<PeerPatch> peer_patch_from_content(const json::Value& v) {
  return json::read_as<PeerPatch>(v);
}

Result<Request> request_from_content(const json::Value& v) {
  return json::read_tagged_as<Request, Request::Kind>(v, kRequestSpec);
}

Result<RequestLine> request_line_from_json(std::string_view text) {
  return read_service_line<RequestLine>(
      text, [](const json::Value& v) { return json::read_as<RequestLine>(v); });
}

}  // namespace wf
