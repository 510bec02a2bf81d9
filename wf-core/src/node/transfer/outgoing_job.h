// A saved send job: what the user chose to send to one device, as the scan
// found it, kept in the data folder's "outbox" until the transfer ends for
// good so that a node that stops with unsent transfers resumes them when it
// starts again.
//
// The job file is "outbox/<tid>.json", pretty JSON with the keys in the
// order of the fields below. Records are plain values; the file functions
// use blocking calls and are safe for concurrent use on different jobs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace wf {

// One chosen item.
struct ScannedTop {
  std::string name;  // last component of `abs`, invalid UTF-8 replaced
  bool dir = false;
  std::string abs;  // absolute path, as bytes
  friend bool operator==(const ScannedTop&, const ScannedTop&) = default;
};

// One file to send.
struct ScannedFile {
  std::string rel;         // "/"-separated, starting with a top-level item's name
  std::string abs;         // where to read it
  std::uint64_t size = 0;  // exactly this many bytes are sent
  friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
};

struct OutgoingJob {
  std::string tid;  // 32 lower-case hex digits; names the job file
  std::string peer_id;
  std::string peer_name;           // the device's display name when the job was made
  std::vector<ScannedTop> tops;    // distinct names, in the order chosen
  std::vector<ScannedFile> files;  // in sending order; an index is a file's idx
  std::vector<std::string> dirs;   // every folder to create, chosen ones included
  std::uint64_t total = 0;         // sum of the sizes
  std::string label;
  std::int64_t created = 0;  // Unix milliseconds at the end of the scan
  friend bool operator==(const OutgoingJob&, const OutgoingJob&) = default;
};

// A job is dropped at start once it is this old (24 hours).
inline constexpr std::int64_t kJobMaxAgeMs = 86'400'000;

// The job file's text. Fails with "path contains invalid UTF-8 characters"
// (kind InvalidData) when a text or path is not UTF-8.
Result<std::string> outgoing_job_json(const OutgoingJob& job);

// A job file's bytes: one object with every key (any order, unknown keys
// skipped, none twice) or an array of the nine values, each top and file
// likewise (an object with its three keys or an array of the three values,
// "struct ScannedTop with 3 elements" when short); nothing but white space
// after it.
Result<OutgoingJob> read_outgoing_job(std::string_view text);

// <data folder>/outbox
std::string outbox_dir(std::string_view data_dir);
// <data folder>/outbox/<tid>.json
std::string outbox_job_path(std::string_view data_dir, std::string_view tid);

// Writes the job file through "<tid>.tmp-<pid>" and a rename (the
// temporary file is removed when a step fails).
Status save_outgoing_job(std::string_view data_dir, const OutgoingJob& job);

// Removes the job file; a failure is ignored.
void delete_outgoing_job(std::string_view data_dir, std::string_view tid);

// What the notice of a job file that does not read says follows from it.
inline constexpr std::string_view kDamagedJobConsequence = "the transfer it held is not sent";

// The jobs to resume at start, in no particular order. Only an entry named
// "<tid>.json" (a transfer id's form) is read as a job. One that cannot be
// read or parsed, or whose tid inside differs from its name, is moved aside
// to "<tid>.damaged.json" (store/record_file.h), never listed, tried or
// deleted, and gives a line in `notices` that names it; a job 24 hours old
// or more at `now_ms` is deleted. A job file kept aside is left alone;
// entries of any other name (a temporary file left by an interrupted save)
// are deleted unread. A folder that cannot be listed gives no job.
std::vector<OutgoingJob> load_outbox(std::string_view data_dir, std::int64_t now_ms,
                                     std::vector<std::string>& notices);

}  // namespace wf
