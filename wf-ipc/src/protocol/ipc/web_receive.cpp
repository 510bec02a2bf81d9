#include "ipc/web_receive.h"

#include "json/fields.h"

namespace wf {

template <>
struct json::Fields<WebUpload> {
  static constexpr std::string_view kExpecting = "struct WebUpload";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("size", r.size);
    f("received", r.received);
    f("state", r.state, kUploadStateNames);
    f("path", r.path, Presence::Optional);
    f("error", r.error, Presence::Optional);
    f("from", r.from);
  }
};

template <>
struct json::Fields<WebReceiveState> {
  static constexpr std::string_view kExpecting = "struct WebReceiveState";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("running", r.running);
    f("draining", r.draining);
    f("port", r.port);
    f("urls", r.urls);
    f("uploads", r.uploads);
  }
};

Result<UploadState> upload_state_from_str(std::string_view text) {
  return json::enum_from_name<UploadState>(text, kUploadStateNames);
}

Result<UploadState> upload_state_from_content(const json::Value& v) {
  return json::read_enum<UploadState>(v, kUploadStateNames);
}

std::optional<std::size_t> web_upload_field_from_key(std::string_view key) {
  return json::field_index(json::record_spec<WebUpload>(), key);
}

std::optional<std::size_t> web_receive_state_field_from_key(std::string_view key) {
  return json::field_index(json::record_spec<WebReceiveState>(), key);
}

Result<WebUpload> web_upload_from_content(const json::Value& v) {
  return json::read_as<WebUpload>(v);
}

Result<std::vector<WebUpload>> web_uploads_from_content(const json::Value& v) {
  return json::read_as<std::vector<WebUpload>>(v);
}

Result<WebReceiveState> web_receive_state_from_content(const json::Value& v) {
  return json::read_as<WebReceiveState>(v);
}

void write_web_upload(json::Writer& w, const WebUpload& u) { json::write_as(w, u); }

void write_web_receive_state(json::Writer& w, const WebReceiveState& s) { json::write_as(w, s); }

}  // namespace wf
