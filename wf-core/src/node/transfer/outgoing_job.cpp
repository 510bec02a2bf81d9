#include "transfer/outgoing_job.h"

#include <unistd.h>

#include "json/record.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/folder_list.h"
#include "store/record_file.h"
#include "transfer/offer_checks.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr json::FieldSpec kTopFields[] = {{"name"}, {"dir"}, {"abs"}};
constexpr json::RecordSpec kTopSpec = {"struct ScannedTop", kTopFields};
constexpr json::FieldSpec kFileFields[] = {{"rel"}, {"abs"}, {"size"}};
constexpr json::RecordSpec kFileSpec = {"struct ScannedFile", kFileFields};
constexpr json::FieldSpec kJobFields[] = {{"tid"},  {"peer_id"}, {"peer_name"},
                                          {"tops"}, {"files"},   {"dirs"},
                                          {"total"}, {"label"},  {"created"}};
constexpr json::RecordSpec kJobSpec = {"struct OutgoingJob", kJobFields};

constexpr std::string_view kJobExtension = ".json";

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

void write_top(json::Writer& w, const ScannedTop& top) {
  w.begin_object();
  w.field("name", top.name);
  w.field("dir", top.dir);
  w.field("abs", top.abs);
  w.end_object();
}

void write_file(json::Writer& w, const ScannedFile& file) {
  w.begin_object();
  w.field("rel", file.rel);
  w.field("abs", file.abs);
  w.field_u64("size", file.size);
  w.end_object();
}

// The transfer id of an entry named like a job file, or nothing.
std::optional<std::string_view> job_file_tid(std::string_view name) {
  if (!name.ends_with(kJobExtension)) return std::nullopt;
  name.remove_suffix(kJobExtension.size());
  if (!is_transfer_id(name)) return std::nullopt;
  return name;
}

// The job kept at start from one entry of the outbox; the entry is deleted
// when it holds none.
std::optional<OutgoingJob> load_entry(const std::string& dir, std::string_view name,
                                      std::int64_t now_ms) {
  const std::string path = join_path(dir, name);
  std::optional<OutgoingJob> job;
  if (auto tid = job_file_tid(name)) {
    auto text = read_file(path);
    auto parsed = text ? read_outgoing_job(*text) : Result<OutgoingJob>(text.error());
    std::int64_t age = 0;
    if (parsed && parsed->tid == *tid &&
        !__builtin_sub_overflow(now_ms, parsed->created, &age) && age < kJobMaxAgeMs) {
      job = std::move(parsed).value();
    }
  }
  if (!job) ::unlink(path.c_str());
  return job;
}

}  // namespace

Result<ScannedTop> read_scanned_top(const json::Value& v) {
  ScannedTop top;
  WF_TRY(json::read_record(v, kTopSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), top.name);
      case 1: return json::assign(json::read_bool(f), top.dir);
      default: return json::assign(json::read_string(f), top.abs);
    }
  }));
  return top;
}

Result<ScannedFile> read_scanned_file(const json::Value& v) {
  ScannedFile file;
  WF_TRY(json::read_record(v, kFileSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), file.rel);
      case 1: return json::assign(json::read_string(f), file.abs);
      default: return json::assign(json::read_u64(f), file.size);
    }
  }));
  return file;
}

void write_created_field(json::Writer& w, std::int64_t created) { w.field_i64("created", created); }

Result<std::string> outgoing_job_json(const OutgoingJob& job) {
  if (!job_is_utf8(job)) {
    return Error("path contains invalid UTF-8 characters", ErrorKind::InvalidData);
  }
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.field("tid", job.tid);
  w.field("peer_id", job.peer_id);
  w.field("peer_name", job.peer_name);
  w.key("tops");
  json::write_array(w, job.tops, write_top);
  w.key("files");
  json::write_array(w, job.files, write_file);
  w.key("dirs");
  w.strings(job.dirs);
  w.field_u64("total", job.total);
  w.field("label", job.label);
  write_created_field(w, job.created);
  w.end_object();
  return out;
}

Result<OutgoingJob> read_outgoing_job(std::string_view text) {
  WF_TRY_ASSIGN(const json::Value v, parse_record_text(text));
  OutgoingJob job;
  WF_TRY(json::read_record(v, kJobSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), job.tid);
      case 1: return json::assign(json::read_string(f), job.peer_id);
      case 2: return json::assign(json::read_string(f), job.peer_name);
      case 3: return json::assign(json::read_list<ScannedTop>(f, read_scanned_top), job.tops);
      case 4: return json::assign(json::read_list<ScannedFile>(f, read_scanned_file), job.files);
      case 5: return json::assign(json::read_strings(f), job.dirs);
      case 6: return json::assign(json::read_u64(f), job.total);
      case 7: return json::assign(json::read_string(f), job.label);
      default: return json::assign(json::read_i64(f), job.created);
    }
  }));
  return job;
}

std::string outbox_dir(std::string_view data_dir) { return join_path(data_dir, "outbox"); }

std::string outbox_job_path(std::string_view data_dir, std::string_view tid) {
  std::string name(tid);
  name += kJobExtension;
  return join_path(outbox_dir(data_dir), name);
}

Status save_outgoing_job(std::string_view data_dir, const OutgoingJob& job) {
  WF_TRY_ASSIGN(const std::string text, outgoing_job_json(job));
  return write_file_atomically(outbox_job_path(data_dir, job.tid), text);
}

void delete_outgoing_job(std::string_view data_dir, std::string_view tid) {
  ::unlink(outbox_job_path(data_dir, tid).c_str());
}

std::vector<OutgoingJob> load_outbox(std::string_view data_dir, std::int64_t now_ms) {
  const std::string dir = outbox_dir(data_dir);
  std::vector<OutgoingJob> jobs;
  auto entries = list_folder(dir);
  if (!entries) return jobs;
  for (const FolderEntry& entry : *entries) {
    if (auto job = load_entry(dir, entry.name, now_ms)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

}  // namespace wf
