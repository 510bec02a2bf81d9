/*
 * Turns send jobs into JSON text and back, and keeps one file per job in the outbox folder. Saving
 * builds and checks the whole text in memory before it goes to disk; loading at start walks the
 * folder, and load_entry decides whether an entry is resumed, moved aside, deleted or left alone.
 * Both directions share the field tables below, and a job is only resumed when the tid inside it
 * agrees with its file name.
 */
#include "transfer/outgoing_job.h"

#include <unistd.h>

#include "json/fields.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/folder_list.h"
#include "store/record_file.h"
#include "transfer/offer_checks.h"
#include "util/utf8.h"

namespace wf {

template <>
inline constexpr auto json::fields<ScannedTop> = json::Record{
    "struct ScannedTop",
    field("name", &ScannedTop::name),
    field("dir", &ScannedTop::dir),
    field("abs", &ScannedTop::abs),
};

template <>
inline constexpr auto json::fields<ScannedFile> = json::Record{
    "struct ScannedFile",
    field("rel", &ScannedFile::rel),
    field("abs", &ScannedFile::abs),
    field("size", &ScannedFile::size),
};

// Job files outlive the process, so these keys are a disk format: with a key renamed or added,
// files saved before no longer read, since every key is required, and load_outbox moves them
// aside.
template <>
inline constexpr auto json::fields<OutgoingJob> = json::Record{
    "struct OutgoingJob",
    field("tid", &OutgoingJob::tid),
    field("peer_id", &OutgoingJob::peer_id),
    field("peer_name", &OutgoingJob::peer_name),
    field("tops", &OutgoingJob::tops),
    field("files", &OutgoingJob::files),
    field("dirs", &OutgoingJob::dirs),
    field("total", &OutgoingJob::total),
    field("label", &OutgoingJob::label),
    field("created", &OutgoingJob::created),
};

namespace {

constexpr std::string_view kJobExtension = ".json";

// An `abs` path is kept as raw bytes, so it can hold a sequence that is not UTF-8 even where the
// shown name had such bytes replaced.
bool job_is_utf8(const OutgoingJob& job) {
  auto ok = [](std::string_view s) { return is_valid_utf8(s); };
  if (!ok(job.tid) || !ok(job.peer_id) || !ok(job.peer_name) || !ok(job.label)) return false;
  for (const ScannedTop& t : job.tops) {
    if (!ok(t.name) || !ok(t.abs)) return false;
  }
  for (const ScannedFile& f : job.files) {
    if (!ok(f.rel) || !ok(f.abs)) return false;
  }
  for (const std::string& d : job.dirs) {
    if (!ok(d)) return false;
  }
  return true;
}

// The transfer id of an entry named like a job file, or nothing.
std::optional<std::string_view> job_file_tid(std::string_view name) {
  if (!name.ends_with(kJobExtension)) return std::nullopt;
  name.remove_suffix(kJobExtension.size());
  if (!is_transfer_id(name)) return std::nullopt;
  return name;
}

// The job file at `path` for transfer `tid`, or why it is no such file.
Result<OutgoingJob> read_job_file(const std::string& path, std::string_view tid,
                                  std::optional<std::string>& bytes) {
  // Set before the parse, so that on an error the caller can tell a failed read (`bytes` has no
  // value) from text that does not parse.
  WF_TRY_ASSIGN(bytes, read_file(path));
  WF_TRY_ASSIGN(OutgoingJob job, read_outgoing_job(*bytes));
  // A job resumed from a file with another transfer's name would outlive its end, since
  // delete_outgoing_job finds the file by tid.
  if (job.tid != tid) {
    return Error("it holds the job of transfer " + job.tid, ErrorKind::InvalidData);
  }
  return job;
}

// The job kept at start from one entry of the outbox. A job file that does
// not read is moved aside, with a notice; a job too old, and an entry that
// is no job file (a temporary file of an interrupted save), are deleted;
// a job file kept aside before is left alone.
std::optional<OutgoingJob> load_entry(const std::string& dir, std::string_view name,
                                      std::int64_t now_ms, std::vector<std::string>& notices) {
  const std::string path = join_path(dir, name);
  // Must come before the name test: "<tid>.damaged" is no transfer id once ".json" is cut off, so
  // the entry would fall through to the unlink.
  if (is_damaged_name(name)) return std::nullopt;
  if (auto tid = job_file_tid(name)) {
    std::optional<std::string> bytes;
    Result<OutgoingJob> job = read_job_file(path, *tid, bytes);
    if (!job) {
      if (job.error().kind() == ErrorKind::NotFound && !bytes) return std::nullopt;  // gone
      notices.push_back(damaged_file_notice(path, job.error(), kDamagedJobConsequence,
                                            move_damaged_file(path, bytes ? &*bytes : nullptr)));
      return std::nullopt;
    }
    std::int64_t age = 0;
    // A creation time in the future gives a negative age and keeps the job; a difference that
    // overflows counts as too old. With now_ms 100'000'000, a job created at 13'600'000 is exactly
    // 86'400'000 old and goes, one created at 13'600'001 stays.
    if (!__builtin_sub_overflow(now_ms, job->created, &age) && age < kJobMaxAgeMs) {
      return std::move(job).value();
    }
  }
  ::unlink(path.c_str());
  return std::nullopt;
}

}  // namespace

Result<std::string> outgoing_job_json(const OutgoingJob& job) {
  if (!job_is_utf8(job)) {
    return Error("path contains invalid UTF-8 characters", ErrorKind::InvalidData);
  }
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  json::write_as(w, job);
  return out;
}

Result<OutgoingJob> read_outgoing_job(std::string_view text) {
  WF_TRY_ASSIGN(const json::Value v, parse_record_text(text));
  return json::read_as<OutgoingJob>(v);
}

std::string outbox_dir(std::string_view data_dir) { return join_path(data_dir, "outbox"); }

std::string outbox_job_path(std::string_view data_dir, std::string_view tid) {
  std::string name(tid);
  name += kJobExtension;
  return join_path(outbox_dir(data_dir), name);
}

Status save_outgoing_job(std::string_view data_dir, const OutgoingJob& job) {
  // A job that fails the UTF-8 check returns here, so an earlier file of the same tid stays as it
  // was.
  WF_TRY_ASSIGN(const std::string text, outgoing_job_json(job));
  return write_file_atomically(outbox_job_path(data_dir, job.tid), text);
}

void delete_outgoing_job(std::string_view data_dir, std::string_view tid) {
  ::unlink(outbox_job_path(data_dir, tid).c_str());
}

std::vector<OutgoingJob> load_outbox(std::string_view data_dir, std::int64_t now_ms,
                                     std::vector<std::string>& notices) {
  const std::string dir = outbox_dir(data_dir);
  std::vector<OutgoingJob> jobs;
  auto entries = list_folder(dir);
  if (!entries) return jobs;
  for (const FolderEntry& entry : *entries) {
    if (auto job = load_entry(dir, entry.name, now_ms, notices)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

}  // namespace wf
