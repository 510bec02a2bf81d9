#include "ipc/update_status.h"

#include "json/fields.h"

namespace wf {

template <>
struct json::Fields<UpdateInfo> {
  static constexpr std::string_view kExpecting = "struct UpdateInfo";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("version", r.version, Presence::Defaulted);
    f("date", r.date, Presence::Defaulted);
    f("notes", r.notes, Presence::Defaulted);
    f("size", r.size, Presence::Defaulted);
    f("manual", r.manual, Presence::Optional);
    f("page", r.page, Presence::Defaulted);
  }
};

template <>
struct json::Fields<UpdateStatus> {
  static constexpr std::string_view kExpecting = "struct UpdateStatus";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("available", r.available, Presence::Optional);
    f("checking", r.checking, Presence::Defaulted);
    f("checked_at", r.checked_at, Presence::Optional);
    f("downloaded", r.downloaded, Presence::Optional);
    f("installing", r.installing, Presence::Defaulted);
    f("error", r.error, Presence::Optional);
  }
};

std::optional<std::size_t> update_status_field_from_key(std::string_view key) {
  return json::field_index(json::record_spec<UpdateStatus>(), key);
}

std::optional<std::size_t> update_info_field_from_key(std::string_view key) {
  return json::field_index(json::record_spec<UpdateInfo>(), key);
}

Result<UpdateInfo> update_info_from_content(const json::Value& v) {
  return json::read_as<UpdateInfo>(v);
}

Result<UpdateStatus> update_status_from_content(const json::Value& v) {
  return json::read_as<UpdateStatus>(v);
}

void write_update_info(json::Writer& w, const UpdateInfo& u) { json::write_as(w, u); }

void write_update_status(json::Writer& w, const UpdateStatus& s) { json::write_as(w, s); }

}  // namespace wf
