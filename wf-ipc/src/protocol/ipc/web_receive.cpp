#include "ipc/web_receive.h"

#include "json/record.h"

namespace wf {

namespace {

using json::Presence;

constexpr json::FieldSpec kWebUploadFields[] = {
    {"id"},    {"name"},  {"size"}, {"received"}, {"state"}, {"path", Presence::Optional},
    {"error", Presence::Optional}, {"from"},
};
constexpr json::RecordSpec kWebUploadSpec = {"struct WebUpload", kWebUploadFields};

constexpr json::FieldSpec kWebReceiveStateFields[] = {
    {"running"}, {"draining"}, {"port"}, {"urls"}, {"uploads"},
};
constexpr json::RecordSpec kWebReceiveStateSpec = {"struct WebReceiveState",
                                                   kWebReceiveStateFields};

}  // namespace

Result<UploadState> upload_state_from_str(std::string_view text) {
  return json::enum_from_name<UploadState>(text, kUploadStateNames);
}

Result<UploadState> upload_state_from_content(const json::Value& v) {
  return json::read_enum<UploadState>(v, kUploadStateNames);
}

std::optional<std::size_t> web_upload_field_from_key(std::string_view key) {
  return json::field_index(kWebUploadSpec, key);
}

std::optional<std::size_t> web_receive_state_field_from_key(std::string_view key) {
  return json::field_index(kWebReceiveStateSpec, key);
}

Result<WebUpload> web_upload_from_content(const json::Value& v) {
  WebUpload u;
  WF_TRY(json::read_record(v, kWebUploadSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), u.id);
      case 1: return json::assign(json::read_string(f), u.name);
      case 2: return json::assign(json::read_u64(f), u.size);
      case 3: return json::assign(json::read_u64(f), u.received);
      case 4: return json::assign(upload_state_from_content(f), u.state);
      case 5: return json::assign(json::read_optional<std::string>(f, json::read_string), u.path);
      case 6: return json::assign(json::read_optional<std::string>(f, json::read_string), u.error);
      default: return json::assign(json::read_string(f), u.from);
    }
  }));
  return u;
}

Result<std::vector<WebUpload>> web_uploads_from_content(const json::Value& v) {
  return json::read_list<WebUpload>(v, web_upload_from_content);
}

Result<WebReceiveState> web_receive_state_from_content(const json::Value& v) {
  WebReceiveState s;
  WF_TRY(json::read_record(v, kWebReceiveStateSpec,
                           [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_bool(f), s.running);
      case 1: return json::assign(json::read_bool(f), s.draining);
      case 2: return json::assign(json::read_u16(f), s.port);
      case 3: return json::assign(json::read_strings(f), s.urls);
      default: return json::assign(web_uploads_from_content(f), s.uploads);
    }
  }));
  return s;
}

void write_web_upload(json::Writer& w, const WebUpload& u) {
  w.begin_object();
  w.field("id", u.id);
  w.field("name", u.name);
  w.field_u64("size", u.size);
  w.field_u64("received", u.received);
  w.field("state", upload_state_name(u.state));
  w.key("path");
  w.optional_string(u.path);
  w.key("error");
  w.optional_string(u.error);
  w.field("from", u.from);
  w.end_object();
}

void write_web_receive_state(json::Writer& w, const WebReceiveState& s) {
  w.begin_object();
  w.field("running", s.running);
  w.field("draining", s.draining);
  w.field_u64("port", s.port);
  w.key("urls");
  w.strings(s.urls);
  w.key("uploads");
  json::write_array(w, s.uploads, write_web_upload);
  w.end_object();
}

}  // namespace wf
