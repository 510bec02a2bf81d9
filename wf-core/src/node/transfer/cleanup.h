// Resume folders left stale at start: older than one day, or without a
// readable record. (Those of a transfer the user cancels, or of a device
// forgotten, go with their row: node/transfer_cancel.h.)
#pragma once

#include <cstdint>
#include <string>

namespace wf {

// A resume folder is stale once its record is older than this.
inline constexpr std::int64_t kPartialMaxAgeMs = 86'400'000;

// Deletes every entry of the download folder's partial folder whose record
// is missing, unreadable or more than a day old at `now_ms` (a folder with
// all it holds; a link itself, never what it points to; a plain file
// stays), then the partial folder when that left it empty. Blocking; run
// on the blocking pool.
void clean_stale_partials(const std::string& download_dir, std::int64_t now_ms);

}  // namespace wf
