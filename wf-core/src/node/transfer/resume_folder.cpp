#include "transfer/resume_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "json/record.h"
#include "json/writer.h"
#include "platform/files.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/record_file.h"
#include "transfer/outgoing_job.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr std::size_t kSenderPrefixChars = 16;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kDownloadMode = 0777;
constexpr mode_t kFileMode = 0666;  // before the umask, like any download
constexpr mode_t kRecordMode = 0600;

constexpr json::FieldSpec kMetaFields[] = {
    {"tid"}, {"sender_id"}, {"files"}, {"tops"}, {"created"}};
constexpr json::RecordSpec kMetaSpec = {"struct PartialMeta", kMetaFields};
constexpr std::string_view kPairExpecting = "a tuple of size 2";

bool is_real_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` a private folder, or accepts the real folder already there.
Status make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) return {};
  if (errno != EEXIST) return Error::last_os_error();
  if (!is_real_folder(path)) return Error(path + " is not a folder", ErrorKind::AlreadyExists);
  return {};
}

// Both halves of a pair of a record's list.
Result<std::pair<json::Value, json::Value>> read_pair(const json::Value& v) {
  if (!v.is_array()) return json::invalid_type(v, kPairExpecting);
  const json::Array& a = v.as_array();
  if (a.size() != 2) return json::invalid_length(a.size(), kPairExpecting);
  return std::pair(a[0], a[1]);
}

Result<std::pair<std::string, std::uint64_t>> read_file_pair(const json::Value& v) {
  WF_TRY_ASSIGN(const auto pair, read_pair(v));
  WF_TRY_ASSIGN(std::string rel, json::read_string(pair.first));
  WF_TRY_ASSIGN(const std::uint64_t size, json::read_u64(pair.second));
  return std::pair(std::move(rel), size);
}

Result<std::pair<std::string, std::string>> read_top_pair(const json::Value& v) {
  WF_TRY_ASSIGN(const auto pair, read_pair(v));
  WF_TRY_ASSIGN(std::string offered, json::read_string(pair.first));
  WF_TRY_ASSIGN(std::string local, json::read_string(pair.second));
  if (!is_safe_local_name(local)) {
    return Error("unsafe local name " + json::quote_for_message(local), ErrorKind::InvalidData);
  }
  return std::pair(std::move(offered), std::move(local));
}

std::optional<std::uint32_t> parse_index(std::string_view line) {
  if (line.starts_with('+')) line.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return n;
}

// Positions a partial file at `offset` for more data, cutting what lies
// beyond; a file that is not regular or holds fewer bytes cannot continue.
Status continue_at(int fd, std::uint64_t offset) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < offset) {
    return Error("the partial file holds fewer bytes than the offset", ErrorKind::InvalidData);
  }
  const auto at = static_cast<off_t>(offset);
  if (::ftruncate(fd, at) != 0 || ::lseek(fd, at, SEEK_SET) != at) return Error::last_os_error();
  return {};
}

// A file of the resume folder read whole; nothing for anything but a regular
// file (a planted pipe would otherwise block the reader for good).
std::optional<std::string> read_private_file(const std::string& path) {
  auto fd = platform::open_no_follow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  std::string text;
  const Status read = ::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)
                          ? read_to_end(*fd, text)
                          : Status(Error("not a regular file", ErrorKind::InvalidData));
  ::close(*fd);
  if (!read) return std::nullopt;
  return text;
}

}  // namespace

std::string partial_dir(std::string_view download_dir) {
  return join_path(download_dir, kPartialFolderName);
}

std::string resume_folder_name(std::string_view sender_id, std::string_view tid) {
  // Device ids are ASCII, so 16 bytes are 16 characters.
  std::string name(sender_id.substr(0, kSenderPrefixChars));
  name += '-';
  name += tid;
  return name;
}

std::string resume_folder_path(std::string_view download_dir, std::string_view sender_id,
                               std::string_view tid) {
  return join_path(partial_dir(download_dir), resume_folder_name(sender_id, tid));
}

Result<std::string> ensure_partial_dir(std::string_view download_dir) {
  WF_TRY(create_dir_all(std::string(download_dir), kDownloadMode));
  std::string partial = partial_dir(download_dir);
  WF_TRY(make_private_folder(partial));
  return partial;
}

Result<std::string> create_resume_folder(std::string_view download_dir, std::string_view name) {
  WF_TRY_ASSIGN(const std::string partial, ensure_partial_dir(download_dir));
  std::string folder = join_path(partial, name);
  WF_TRY(make_private_folder(folder));
  return folder;
}

bool is_safe_local_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (!is_valid_utf8(name)) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string partial_meta_json(const PartialMeta& meta) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.field("tid", meta.tid);
  w.field("sender_id", meta.sender_id);
  w.key("files");
  json::write_array(w, meta.files, [](json::Writer& w, const auto& file) {
    w.begin_array();
    w.string(file.first);
    w.u64(file.second);
    w.end_array();
  });
  w.key("tops");
  json::write_array(w, meta.tops, [](json::Writer& w, const auto& top) {
    w.begin_array();
    w.string(top.first);
    w.string(top.second);
    w.end_array();
  });
  write_created_field(w, meta.created);
  w.end_object();
  return out;
}

Result<PartialMeta> parse_partial_meta(std::string_view text) {
  WF_TRY_ASSIGN(const json::Value v, parse_record_text(text));
  PartialMeta meta;
  WF_TRY(json::read_record(v, kMetaSpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), meta.tid);
      case 1: return json::assign(json::read_string(f), meta.sender_id);
      case 2:
        return json::assign(
            json::read_list<std::pair<std::string, std::uint64_t>>(f, read_file_pair), meta.files);
      case 3:
        return json::assign(
            json::read_list<std::pair<std::string, std::string>>(f, read_top_pair), meta.tops);
      default: return json::assign(json::read_i64(f), meta.created);
    }
  }));
  return meta;
}

Status write_partial_meta(const std::string& folder, const PartialMeta& meta) {
  const std::string target = join_path(folder, kMetaFileName);
  const std::string temp = temp_path_for(target);
  ::unlink(temp.c_str());
  WF_TRY(write_synced_file(temp, O_EXCL | O_NOFOLLOW, partial_meta_json(meta), kRecordMode));
  if (::rename(temp.c_str(), target.c_str()) != 0) return Error::last_os_error();
  return {};
}

std::optional<PartialMeta> read_partial_meta(const std::string& folder) {
  if (!is_real_folder(folder)) return std::nullopt;
  auto text = read_private_file(join_path(folder, kMetaFileName));
  if (!text) return std::nullopt;
  auto meta = parse_partial_meta(*text);
  if (!meta) return std::nullopt;
  return std::move(meta).value();
}

bool meta_matches_offer(const PartialMeta& meta, std::string_view sender_id, const Offer& offer) {
  if (meta.sender_id != sender_id || meta.files.size() != offer.files.size()) return false;
  for (std::size_t i = 0; i < meta.files.size(); ++i) {
    if (meta.files[i].first != offer.files[i].rel || meta.files[i].second != offer.files[i].size) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> resumed_top_names(const PartialMeta& meta,
                                                          const Offer& offer) {
  std::map<std::string_view, std::string_view> local;
  for (const auto& [offered, name] : meta.tops) local[offered] = name;
  std::vector<std::string> names;
  names.reserve(offer.tops.size());
  for (const OfferTop& top : offer.tops) {
    const auto it = local.find(top.name);
    if (it == local.end()) return std::nullopt;
    names.emplace_back(it->second);
  }
  return names;
}

std::set<std::uint32_t> parse_done_log(std::string_view text) {
  std::set<std::uint32_t> done;
  if (!is_valid_utf8(text)) return done;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trim_unicode_white_space(text.substr(0, end));
    if (auto idx = parse_index(line)) done.insert(*idx);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return done;
}

std::set<std::uint32_t> read_done_log(const std::string& folder, std::size_t file_count) {
  auto text = read_private_file(join_path(folder, kDoneLogName));
  if (!text) return {};
  std::set<std::uint32_t> done = parse_done_log(*text);
  // An index the offer does not have would count bytes that never arrived.
  if (file_count <= UINT32_MAX) {
    done.erase(done.lower_bound(static_cast<std::uint32_t>(file_count)), done.end());
  }
  return done;
}

Status append_done_log(const std::string& folder, std::uint32_t idx) {
  // Non-blocking open: a pipe planted as done.log fails instead of hanging.
  WF_TRY_ASSIGN(const int fd,
                platform::open_no_follow(join_path(folder, kDoneLogName),
                                         O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, kFileMode));
  const Status st = write_all(fd, std::to_string(idx) + "\n");
  ::close(fd);
  return st;
}

std::string partial_file_path(const std::string& folder, std::uint32_t idx) {
  return join_path(folder, std::to_string(idx) + ".part");
}

std::uint64_t partial_file_length(const std::string& folder, std::uint32_t idx) {
  struct stat st {};
  if (::lstat(partial_file_path(folder, idx).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<int> open_partial_file(const std::string& folder, std::uint32_t idx, std::uint64_t offset) {
  const std::string path = partial_file_path(folder, idx);
  if (offset == 0) {
    ::unlink(path.c_str());
    return platform::open_no_follow(path, O_RDWR | O_CREAT | O_EXCL, kFileMode);
  }
  WF_TRY_ASSIGN(const int fd, platform::open_no_follow(path, O_RDWR));
  const Status st = continue_at(fd, offset);
  if (!st) {
    ::close(fd);
    return st.error();
  }
  return fd;
}

}  // namespace wf
