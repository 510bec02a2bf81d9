#include "ipc/request.h"

#include "ipc/service_line.h"
#include "json/record.h"
#include "json/tagged.h"

namespace wf {

namespace {

using json::FieldSpec;
using json::Presence;
using json::RecordSpec;

// --- Writing -----------------------------------------------------------------

template <class T, class F>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& v, F&& write) {
  w.key(key);
  json::write_optional(w, v, std::forward<F>(write));
}

void write_opt_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  w.optional_string(v);
}

void write_opt_bool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  write_optional(w, key, v, [](json::Writer& out, bool b) { out.boolean(b); });
}

void write_opt_port(json::Writer& w, std::string_view key, const std::optional<std::uint16_t>& v) {
  write_optional(w, key, v, [](json::Writer& out, std::uint16_t n) { out.u64(n); });
}

void write_fields(json::Writer& w, const Request::Hello& k) {
  w.field("role", client_role_name(k.role));
}
void write_fields(json::Writer& w, const Request::History& k) {
  w.field("conv", k.conv);
  w.field_u64("limit", k.limit);
}
void write_fields(json::Writer& w, const Request::SendMessage& k) {
  w.field("conv", k.conv);
  w.field("text", k.text);
}
void write_fields(json::Writer& w, const Request::SendFiles& k) {
  w.field("peer", k.peer);
  w.key("paths");
  w.strings(k.paths);
}
void write_fields(json::Writer& w, const Request::CancelTransfer& k) { w.field("tid", k.tid); }
void write_fields(json::Writer& w, const Request::RespondOffer& k) {
  w.field("tid", k.tid);
  w.field("accept", k.accept);
}
void write_fields(json::Writer& w, const Request::MarkRead& k) { w.field("conv", k.conv); }
void write_fields(json::Writer& w, const Request::UpdateConfig& k) {
  w.key("patch");
  write_config_patch(w, k.patch);
}
void write_fields(json::Writer& w, const Request::AddPeer& k) { w.field("spec", k.spec); }
void write_fields(json::Writer& w, const Request::AddFromLink& k) { w.field("link", k.link); }
void write_fields(json::Writer& w, const Request::UpdatePeer& k) {
  w.field("id", k.id);
  w.key("patch");
  write_peer_patch(w, k.patch);
}
void write_fields(json::Writer& w, const Request::ForgetPeer& k) { w.field("id", k.id); }
void write_fields(json::Writer& w, const Request::ForgetUnusedPeers& k) {
  w.field("dry_run", k.dry_run);
}
void write_fields(json::Writer& w, const Request::WebReceiveStop& k) {
  w.field("cancel_uploads", k.cancel_uploads);
}
void write_fields(json::Writer& w, const Request::SetFocus& k) {
  w.field("focused", k.focused);
  write_opt_string(w, "conv", k.conv);
}
// The kinds that carry nothing but their tag.
template <class K>
void write_fields(json::Writer&, const K&) {}

// --- Reading -----------------------------------------------------------------

constexpr FieldSpec kConfigPatchFields[] = {
    {"display_name", Presence::Optional},      {"technical_name", Presence::Optional},
    {"download_dir", Presence::Optional},      {"auto_accept", Presence::Optional},
    {"play_sounds", Presence::Optional},       {"show_notifications", Presence::Optional},
    {"start_at_login", Presence::Optional},    {"tcp_port", Presence::Optional},
    {"udp_port", Presence::Optional},          {"manual_peers", Presence::Optional},
    {"photo_format", Presence::Optional},      {"check_for_updates", Presence::Optional},
    {"chat_style", Presence::Optional},
};
constexpr RecordSpec kConfigPatchSpec = {"struct ConfigPatch", kConfigPatchFields};

constexpr FieldSpec kPeerPatchFields[] = {
    {"alias", Presence::Optional},
    {"pinned", Presence::Optional},
    {"blocked", Presence::Optional},
    {"files", Presence::Optional},
};
constexpr RecordSpec kPeerPatchSpec = {"struct PeerPatch", kPeerPatchFields};

constexpr json::TaggedSpec kRequestSpec = {"internally tagged enum Request", "type", kRequestTags};

constexpr FieldSpec kRoleFields[] = {{"role"}};
constexpr FieldSpec kHistoryFields[] = {{"conv"}, {"limit"}};
constexpr FieldSpec kSendMessageFields[] = {{"conv"}, {"text"}};
constexpr FieldSpec kSendFilesFields[] = {{"peer"}, {"paths"}};
constexpr FieldSpec kTidFields[] = {{"tid"}};
constexpr FieldSpec kRespondOfferFields[] = {{"tid"}, {"accept"}};
constexpr FieldSpec kConvFields[] = {{"conv"}};
constexpr FieldSpec kPatchFields[] = {{"patch"}};
constexpr FieldSpec kSpecFields[] = {{"spec"}};
constexpr FieldSpec kLinkFields[] = {{"link"}};
constexpr FieldSpec kUpdatePeerFields[] = {{"id"}, {"patch"}};
constexpr FieldSpec kIdFields[] = {{"id"}};
constexpr FieldSpec kDryRunFields[] = {{"dry_run"}};
constexpr FieldSpec kCancelUploadsFields[] = {{"cancel_uploads"}};
constexpr FieldSpec kSetFocusFields[] = {{"focused"}, {"conv", Presence::Optional}};

Status read_opt_string(const json::Value& f, std::optional<std::string>& out) {
  return json::assign(json::read_optional<std::string>(f, json::read_string), out);
}

Status read_opt_bool(const json::Value& f, std::optional<bool>& out) {
  return json::assign(json::read_optional<bool>(f, json::read_bool), out);
}

Status read_opt_port(const json::Value& f, std::optional<std::uint16_t>& out) {
  return json::assign(json::read_optional<std::uint16_t>(f, json::read_u16), out);
}

template <class K, class F>
Result<Request> read_kind(const json::TaggedContent& c, std::string_view expecting,
                          std::span<const FieldSpec> fields, F&& read) {
  return json::read_variant<Request, K>(c, RecordSpec{expecting, fields}, std::forward<F>(read));
}

// A kind without fields: other members of its object are ignored; its array
// form holds the tag alone.
template <class K>
Result<Request> read_unit_kind(const json::TaggedContent& c, std::string_view expecting) {
  return read_kind<K>(c, expecting, {}, [](K&, std::size_t, const json::Value&) { return Status(); });
}

}  // namespace

void write_config_patch(json::Writer& w, const ConfigPatch& p) {
  w.begin_object();
  write_opt_string(w, "display_name", p.display_name);
  write_opt_string(w, "technical_name", p.technical_name);
  write_opt_string(w, "download_dir", p.download_dir);
  write_opt_bool(w, "auto_accept", p.auto_accept);
  write_opt_bool(w, "play_sounds", p.play_sounds);
  write_opt_bool(w, "show_notifications", p.show_notifications);
  write_opt_bool(w, "start_at_login", p.start_at_login);
  write_opt_port(w, "tcp_port", p.tcp_port);
  write_opt_port(w, "udp_port", p.udp_port);
  write_optional(w, "manual_peers", p.manual_peers,
                 [](json::Writer& out, const std::vector<std::string>& list) { out.strings(list); });
  write_optional(w, "photo_format", p.photo_format,
                 [](json::Writer& out, PhotoFormat f) { out.string(photo_format_name(f)); });
  write_opt_bool(w, "check_for_updates", p.check_for_updates);
  write_optional(w, "chat_style", p.chat_style,
                 [](json::Writer& out, ChatStyle s) { out.string(chat_style_name(s)); });
  w.end_object();
}

void write_peer_patch(json::Writer& w, const PeerPatch& p) {
  w.begin_object();
  write_opt_string(w, "alias", p.alias);
  write_opt_bool(w, "pinned", p.pinned);
  write_opt_bool(w, "blocked", p.blocked);
  write_optional(w, "files", p.files,
                 [](json::Writer& out, FilePolicy f) { out.string(file_policy_name(f)); });
  w.end_object();
}

void write_request(json::Writer& w, const Request& r) {
  w.begin_object();
  w.field("type", request_tag(r));
  std::visit([&](const auto& kind) { write_fields(w, kind); }, r.kind);
  w.end_object();
}

void request_to_json(const Request& request, std::string& out) {
  json::Writer w(out);
  write_request(w, request);
}

void append_request_line(std::string& out, std::uint64_t id, const Request& request) {
  json::Writer w(out);
  w.begin_object();
  w.field_u64("id", id);
  w.key("req");
  write_request(w, request);
  w.end_object();
  out.push_back('\n');
}

Result<ClientRole> client_role_from_content(const json::Value& v) {
  WF_TRY_ASSIGN(std::size_t i, json::read_unit_variant(v, kClientRoleNames));
  return static_cast<ClientRole>(i);
}

Result<ConfigPatch> config_patch_from_content(const json::Value& v) {
  ConfigPatch p;
  constexpr auto kAccept = json::UnitValue::NullOrEmptyObject;
  auto photo_format = [&](const json::Value& f) { return read_photo_format(f, kAccept); };
  auto chat_style = [&](const json::Value& f) { return read_chat_style(f, kAccept); };
  WF_TRY(json::read_record(v, kConfigPatchSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return read_opt_string(f, p.display_name);
      case 1: return read_opt_string(f, p.technical_name);
      case 2: return read_opt_string(f, p.download_dir);
      case 3: return read_opt_bool(f, p.auto_accept);
      case 4: return read_opt_bool(f, p.play_sounds);
      case 5: return read_opt_bool(f, p.show_notifications);
      case 6: return read_opt_bool(f, p.start_at_login);
      case 7: return read_opt_port(f, p.tcp_port);
      case 8: return read_opt_port(f, p.udp_port);
      case 9:
        return json::assign(json::read_optional<std::vector<std::string>>(f, json::read_strings),
                            p.manual_peers);
      case 10: return json::assign(json::read_optional<PhotoFormat>(f, photo_format), p.photo_format);
      case 11: return read_opt_bool(f, p.check_for_updates);
      default: return json::assign(json::read_optional<ChatStyle>(f, chat_style), p.chat_style);
    }
  }));
  return p;
}

Result<PeerPatch> peer_patch_from_content(const json::Value& v) {
  PeerPatch p;
  auto files = [](const json::Value& f) {
    return read_file_policy(f, json::UnitValue::NullOrEmptyObject);
  };
  WF_TRY(json::read_record(v, kPeerPatchSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return read_opt_string(f, p.alias);
      case 1: return read_opt_bool(f, p.pinned);
      case 2: return read_opt_bool(f, p.blocked);
      default: return json::assign(json::read_optional<FilePolicy>(f, files), p.files);
    }
  }));
  return p;
}

Result<Request> request_from_content(const json::Value& v) {
  using R = Request;
  using json::Value;
  WF_TRY_ASSIGN(json::TaggedContent c, json::read_tagged(v, kRequestSpec));
  switch (c.tag()) {
    case 0:
      return read_kind<R::Hello>(c, "struct variant Request::Hello", kRoleFields,
                                 [](R::Hello& k, std::size_t, const Value& f) {
                                   return json::assign(client_role_from_content(f), k.role);
                                 });
    case 1:
      return read_kind<R::History>(c, "struct variant Request::History", kHistoryFields,
                                   [](R::History& k, std::size_t i, const Value& f) {
                                     return i == 0 ? json::assign(json::read_string(f), k.conv)
                                                   : json::assign(json::read_u64(f), k.limit);
                                   });
    case 2:
      return read_kind<R::SendMessage>(c, "struct variant Request::SendMessage", kSendMessageFields,
                                       [](R::SendMessage& k, std::size_t i, const Value& f) {
                                         return json::assign(json::read_string(f),
                                                             i == 0 ? k.conv : k.text);
                                       });
    case 3:
      return read_kind<R::SendFiles>(c, "struct variant Request::SendFiles", kSendFilesFields,
                                     [](R::SendFiles& k, std::size_t i, const Value& f) {
                                       return i == 0 ? json::assign(json::read_string(f), k.peer)
                                                     : json::assign(json::read_strings(f), k.paths);
                                     });
    case 4:
      return read_kind<R::CancelTransfer>(c, "struct variant Request::CancelTransfer", kTidFields,
                                          [](R::CancelTransfer& k, std::size_t, const Value& f) {
                                            return json::assign(json::read_string(f), k.tid);
                                          });
    case 5:
      return read_kind<R::RespondOffer>(c, "struct variant Request::RespondOffer",
                                        kRespondOfferFields,
                                        [](R::RespondOffer& k, std::size_t i, const Value& f) {
                                          return i == 0 ? json::assign(json::read_string(f), k.tid)
                                                        : json::assign(json::read_bool(f), k.accept);
                                        });
    case 6:
      return read_kind<R::MarkRead>(c, "struct variant Request::MarkRead", kConvFields,
                                    [](R::MarkRead& k, std::size_t, const Value& f) {
                                      return json::assign(json::read_string(f), k.conv);
                                    });
    case 7:
      return read_kind<R::UpdateConfig>(c, "struct variant Request::UpdateConfig", kPatchFields,
                                        [](R::UpdateConfig& k, std::size_t, const Value& f) {
                                          return json::assign(config_patch_from_content(f), k.patch);
                                        });
    case 8:
      return read_kind<R::AddPeer>(c, "struct variant Request::AddPeer", kSpecFields,
                                   [](R::AddPeer& k, std::size_t, const Value& f) {
                                     return json::assign(json::read_string(f), k.spec);
                                   });
    case 9:
      return read_kind<R::AddFromLink>(c, "struct variant Request::AddFromLink", kLinkFields,
                                       [](R::AddFromLink& k, std::size_t, const Value& f) {
                                         return json::assign(json::read_string(f), k.link);
                                       });
    case 10: return read_unit_kind<R::ConnectLink>(c, "unit variant Request::ConnectLink");
    case 11:
      return read_kind<R::UpdatePeer>(c, "struct variant Request::UpdatePeer", kUpdatePeerFields,
                                      [](R::UpdatePeer& k, std::size_t i, const Value& f) {
                                        return i == 0
                                                   ? json::assign(json::read_string(f), k.id)
                                                   : json::assign(peer_patch_from_content(f), k.patch);
                                      });
    case 12:
      return read_kind<R::ForgetPeer>(c, "struct variant Request::ForgetPeer", kIdFields,
                                      [](R::ForgetPeer& k, std::size_t, const Value& f) {
                                        return json::assign(json::read_string(f), k.id);
                                      });
    case 13:
      return read_kind<R::ForgetUnusedPeers>(
          c, "struct variant Request::ForgetUnusedPeers", kDryRunFields,
          [](R::ForgetUnusedPeers& k, std::size_t, const Value& f) {
            return json::assign(json::read_bool(f), k.dry_run);
          });
    case 14: return read_unit_kind<R::WebReceiveStart>(c, "unit variant Request::WebReceiveStart");
    case 15:
      return read_kind<R::WebReceiveStop>(c, "struct variant Request::WebReceiveStop",
                                          kCancelUploadsFields,
                                          [](R::WebReceiveStop& k, std::size_t, const Value& f) {
                                            return json::assign(json::read_bool(f), k.cancel_uploads);
                                          });
    case 16:
      return read_kind<R::SetFocus>(c, "struct variant Request::SetFocus", kSetFocusFields,
                                    [](R::SetFocus& k, std::size_t i, const Value& f) {
                                      return i == 0 ? json::assign(json::read_bool(f), k.focused)
                                                    : read_opt_string(f, k.conv);
                                    });
    case 17: return read_unit_kind<R::OpenWindow>(c, "unit variant Request::OpenWindow");
    case 18: return read_unit_kind<R::CheckForUpdate>(c, "unit variant Request::CheckForUpdate");
    case 19: return read_unit_kind<R::InstallUpdate>(c, "unit variant Request::InstallUpdate");
    default: return read_unit_kind<R::Quit>(c, "unit variant Request::Quit");
  }
}

namespace {

constexpr FieldSpec kRequestLineFields[] = {{"id"}, {"req"}};
constexpr RecordSpec kRequestLineSpec = {"struct RequestLine", kRequestLineFields};

}  // namespace

Result<RequestLine> request_line_from_json(std::string_view text) {
  return read_service_line<RequestLine>(text, [](const json::Value& v) -> Result<RequestLine> {
    RequestLine line;
    WF_TRY(json::read_record(v, kRequestLineSpec, [&](std::size_t i, const json::Value& f) {
      return i == 0 ? json::assign(json::read_u64(f), line.id)
                    : json::assign(request_from_content(f), line.req);
    }));
    return line;
  });
}

}  // namespace wf
