#include "ipc/update_status.h"

#include "json/record.h"

namespace wf {

namespace {

using json::Presence;

constexpr json::FieldSpec kUpdateStatusFields[] = {
    {"available", Presence::Optional}, {"checking", Presence::Defaulted},
    {"checked_at", Presence::Optional}, {"downloaded", Presence::Optional},
    {"installing", Presence::Defaulted}, {"error", Presence::Optional},
};
constexpr json::RecordSpec kUpdateStatusSpec = {"struct UpdateStatus", kUpdateStatusFields};

constexpr json::FieldSpec kUpdateInfoFields[] = {
    {"version", Presence::Defaulted}, {"date", Presence::Defaulted},
    {"notes", Presence::Defaulted},   {"size", Presence::Defaulted},
    {"manual", Presence::Optional},   {"page", Presence::Defaulted},
};
constexpr json::RecordSpec kUpdateInfoSpec = {"struct UpdateInfo", kUpdateInfoFields};

}  // namespace

std::optional<std::size_t> update_status_field_from_key(std::string_view key) {
  return json::field_index(kUpdateStatusSpec, key);
}

std::optional<std::size_t> update_info_field_from_key(std::string_view key) {
  return json::field_index(kUpdateInfoSpec, key);
}

Result<UpdateInfo> update_info_from_content(const json::Value& v) {
  UpdateInfo u;
  WF_TRY(json::read_record(v, kUpdateInfoSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), u.version);
      case 1: return json::assign(json::read_string(f), u.date);
      case 2: return json::assign(json::read_string(f), u.notes);
      case 3: return json::assign(json::read_u64(f), u.size);
      case 4: return json::assign(json::read_optional<std::string>(f, json::read_string), u.manual);
      default: return json::assign(json::read_string(f), u.page);
    }
  }));
  return u;
}

Result<UpdateStatus> update_status_from_content(const json::Value& v) {
  UpdateStatus s;
  WF_TRY(json::read_record(v, kUpdateStatusSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0:
        return json::assign(json::read_optional<UpdateInfo>(f, update_info_from_content),
                            s.available);
      case 1: return json::assign(json::read_bool(f), s.checking);
      case 2: return json::assign(json::read_optional<std::int64_t>(f, json::read_i64), s.checked_at);
      case 3:
        return json::assign(json::read_optional<std::uint64_t>(f, json::read_u64), s.downloaded);
      case 4: return json::assign(json::read_bool(f), s.installing);
      default: return json::assign(json::read_optional<std::string>(f, json::read_string), s.error);
    }
  }));
  return s;
}

void write_update_info(json::Writer& w, const UpdateInfo& u) {
  w.begin_object();
  w.field("version", u.version);
  w.field("date", u.date);
  w.field("notes", u.notes);
  w.field_u64("size", u.size);
  w.key("manual");
  w.optional_string(u.manual);
  w.field("page", u.page);
  w.end_object();
}

void write_update_status(json::Writer& w, const UpdateStatus& s) {
  w.begin_object();
  w.key("available");
  json::write_optional(w, s.available, write_update_info);
  w.field("checking", s.checking);
  w.key("checked_at");
  json::write_optional(w, s.checked_at, [](json::Writer& out, std::int64_t t) { out.i64(t); });
  w.key("downloaded");
  json::write_optional(w, s.downloaded, [](json::Writer& out, std::uint64_t n) { out.u64(n); });
  w.field("installing", s.installing);
  w.key("error");
  w.optional_string(s.error);
  w.end_object();
}

}  // namespace wf
