// The service's self-update as front ends see it: `UpdateStatus`, with the
// update on offer (`UpdateInfo`). Carried by the snapshot and by the
// service's update lines; a node in process always reports the default.
//
// Every field of both records has a default, so an empty object (or an
// empty array) reads as the default record; readers and writers otherwise
// follow the rules of every service record (see ipc/peer_info.h). All
// functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace wf {

struct UpdateInfo {
  std::string version;
  std::string date;                   // in the service's form
  std::string notes;                  // one or more lines
  std::uint64_t size = 0;             // bytes
  std::optional<std::string> manual;  // how to install it by hand
  std::string page;                   // a page about the release

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct UpdateStatus {
  std::optional<UpdateInfo> available;  // none: up to date
  bool checking = false;
  std::optional<std::int64_t> checked_at;
  std::optional<std::uint64_t> downloaded;  // bytes so far, while downloading
  bool installing = false;
  std::optional<std::string> error;  // the last failure

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// null is accepted exactly for available, checked_at, downloaded, error and
// manual; the array form holds at most six values.
Result<UpdateStatus> update_status_from_content(const json::Value& v);

void write_update_status(json::Writer& w, const UpdateStatus& status);

}  // namespace wf
