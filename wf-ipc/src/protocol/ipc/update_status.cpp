/*
 * Reads and writes UpdateStatus, and the UpdateInfo nested in it, through two field tables that
 * serve both directions.
 */
#include "ipc/update_status.h"

#include "json/fields.h"

namespace wf {

// Only manual is Optional, so null there means no instructions; the Defaulted fields take their
// default when absent but refuse null.
template <>
inline constexpr auto json::fields<UpdateInfo> = json::Record{
    "struct UpdateInfo",
    field("version", &UpdateInfo::version, Presence::Defaulted),
    field("date", &UpdateInfo::date, Presence::Defaulted),
    field("notes", &UpdateInfo::notes, Presence::Defaulted),
    field("size", &UpdateInfo::size, Presence::Defaulted),
    field("manual", &UpdateInfo::manual, Presence::Optional),
    field("page", &UpdateInfo::page, Presence::Defaulted),
};

// available names no codec, so its value goes through the UpdateInfo table above. An empty object
// there still gives an offer, with empty texts and size 0; null or a missing key gives none.
template <>
inline constexpr auto json::fields<UpdateStatus> = json::Record{
    "struct UpdateStatus",
    field("available", &UpdateStatus::available, Presence::Optional),
    field("checking", &UpdateStatus::checking, Presence::Defaulted),
    field("checked_at", &UpdateStatus::checked_at, Presence::Optional),
    field("downloaded", &UpdateStatus::downloaded, Presence::Optional),
    field("installing", &UpdateStatus::installing, Presence::Defaulted),
    field("error", &UpdateStatus::error, Presence::Optional),
};

Result<UpdateStatus> update_status_from_content(const json::Value& v) {
  return json::read_as<UpdateStatus>(v);
}

void write_update_status(json::Writer& w, const UpdateStatus& s) { json::write_as(w, s); }

}  // namespace wf
