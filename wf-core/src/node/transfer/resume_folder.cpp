#include "transfer/resume_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <span>

#include "filenames/sanitize.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/record_file.h"
#include "util/function_ref.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr std::size_t kSenderPrefixChars = 16;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kFileMode = 0666;  // before the umask, like any download
constexpr mode_t kRecordMode = 0600;

constexpr std::string_view kPairExpecting = "a tuple of size 2";

// Making a resume folder and removing the partial folder left empty
// exclude each other in this process: a transfer or upload that ends must
// not remove the partial folder between its making for another one and
// the making of that one's resume folder in it.
std::mutex& partial_folder_mutex() {
  static std::mutex mutex;
  return mutex;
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

template <class Pair>
void write_pair(json::Writer& w, const Pair& pair) {
  w.begin_array();
  json::write_as(w, pair.first);
  json::write_as(w, pair.second);
  w.end_array();
}

// The pairs of the record's lists, each written as a list of two values.
constexpr auto kFilePair =
    json::codec(&read_file_pair, &write_pair<std::pair<std::string, std::uint64_t>>);
constexpr auto kTopPair =
    json::codec(&read_top_pair, &write_pair<std::pair<std::string, std::string>>);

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
std::optional<std::string> read_private_file(const platform::OpenFolder& folder,
                                             std::string_view name) {
  auto fd = platform::open_no_follow_at(folder.fd(), std::string(name), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  const platform::UniqueFd owned(*fd);
  struct stat st {};
  std::string text;
  const Status read = ::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)
                          ? read_to_end(*fd, text)
                          : Status(Error("not a regular file", ErrorKind::InvalidData));
  if (!read) return std::nullopt;
  return text;
}

// A record's text read a piece at a time, as much of it held as the step
// being read needs: a reader of a record of many megabytes holds a few
// pieces of its text, not the text.
class RecordPieces {
 public:
  // Puts the next bytes of the text into the buffer it is given and says
  // how many; 0 at the end of the text.
  using Read = FunctionRef<Result<std::size_t>(std::span<char>)>;
  explicit RecordPieces(Read read) : read_(read) {}

  // Runs `read_step` over a parser of the text from where the last step
  // ended, `levels` arrays and objects deep in the text, and moves past
  // what it read. A step that fails where the text held ends, or reads up
  // to that end (a number may go on beyond it), is run again with more of
  // the text, until the text ends: each step reads what it would read from
  // the whole text.
  Status step(int levels, FunctionRef<Status(json::Parser&)> read_step) {
    for (;;) {
      const std::string_view held = std::string_view(buf_).substr(at_);
      json::Parser p(held, SIZE_MAX, levels);
      Status read = read_step(p);
      if (ended_ || p.offset() < held.size()) {
        if (read) at_ += p.offset();
        return read;
      }
      WF_TRY(more());
    }
  }

 private:
  // The bytes that follow, as many as are held already, a piece at least.
  Status more() {
    buf_.erase(0, at_);
    at_ = 0;
    const std::size_t held = buf_.size();
    buf_.resize(held + std::max(kRecordPiece, held));
    WF_TRY_ASSIGN(const std::size_t n,
                  read_(std::span<char>(buf_.data() + held, buf_.size() - held)));
    buf_.resize(held + n);
    ended_ = n == 0;
    return {};
  }

  static constexpr std::size_t kRecordPiece = 64 * 1024;
  Read read_;
  std::string buf_;
  std::size_t at_ = 0;  // where the next step begins in buf_
  bool ended_ = false;
};

// What is done with each file of a record as it is read: false when the
// record is of no use (the read ends with an error then).
using RecordFile = FunctionRef<bool(std::string path, std::uint64_t size)>;

Error not_a_record(std::string_view why) {
  return Error("not a resume record: " + std::string(why), ErrorKind::InvalidData);
}

// The value that comes next, `levels` deep, read whole and handed to `use`.
Status read_record_value(RecordPieces& in, int levels,
                         FunctionRef<Status(const json::Value&)> use) {
  return in.step(levels, [&](json::Parser& p) -> Status {
    WF_TRY_ASSIGN(const json::Value v, p.parse_value());
    return use(v);
  });
}

// The list of pairs that comes next, `levels` deep (the record's files or
// tops): each pair read whole goes to `pair`, one at a time.
Status read_record_pairs(RecordPieces& in, int levels,
                         FunctionRef<Status(const json::Value&)> pair) {
  const Status opened = in.step(levels, [](json::Parser& p) -> Status {
    const std::optional<char> c = p.peek_non_ws();
    if (!c) return p.peek_error("EOF while parsing a value");
    if (*c != '[') return not_a_record("a list of pairs expected");
    return p.enter_array();
  });
  WF_TRY(opened);
  for (bool first = true;; first = false) {
    bool more = false;
    json::Value value;
    const Status next = in.step(levels + 1, [&](json::Parser& p) -> Status {
      bool at_first = first;
      WF_TRY_ASSIGN(more, p.next_element(at_first));
      if (!more) return {};
      WF_TRY_ASSIGN(value, p.parse_value());
      return {};
    });
    WF_TRY(next);
    if (!more) return {};
    WF_TRY(pair(value));
  }
}

// The record read from `in` as parse_record_text and json::read_as read it
// from its whole text (an object with every key, none twice, others
// skipped, or a list of the five values; pairs of exactly two; nothing but
// white space after it), without its files: each goes to `file` as it is
// read.
Result<PartialMeta> read_record(RecordPieces& in, RecordFile file) {
  PartialMeta meta;
  constexpr std::array<std::string_view, 5> kKeys = {"tid", "sender_id", "files", "tops",
                                                     "created"};
  auto read_field = [&](std::size_t index, int levels) -> Status {
    switch (index) {
      case 0:
        return read_record_value(in, levels, [&](const json::Value& v) {
          return json::assign(json::read_string(v), meta.tid);
        });
      case 1:
        return read_record_value(in, levels, [&](const json::Value& v) {
          return json::assign(json::read_string(v), meta.sender_id);
        });
      case 2:
        return read_record_pairs(in, levels, [&](const json::Value& v) -> Status {
          WF_TRY_ASSIGN(auto pair, read_file_pair(v));
          if (!file(std::move(pair.first), pair.second)) return not_a_record("not the files asked");
          return {};
        });
      case 3:
        return read_record_pairs(in, levels, [&](const json::Value& v) -> Status {
          WF_TRY_ASSIGN(auto pair, read_top_pair(v));
          meta.tops.push_back(std::move(pair));
          return {};
        });
      default:
        return read_record_value(in, levels, [&](const json::Value& v) {
          return json::assign(json::read_i64(v), meta.created);
        });
    }
  };
  char open = 0;
  const Status opened = in.step(0, [&](json::Parser& p) -> Status {
    const std::optional<char> c = p.peek_non_ws();
    if (!c) return p.peek_error("EOF while parsing a value");
    open = *c;
    return {};
  });
  WF_TRY(opened);
  if (open == '{') {
    WF_TRY(in.step(0, [](json::Parser& p) { return p.enter_object(); }));
    std::uint32_t seen = 0;
    for (bool first = true;; first = false) {
      std::optional<std::string> key;
      const Status member = in.step(1, [&](json::Parser& p) -> Status {
        bool at_first = first;
        WF_TRY_ASSIGN(key, p.next_key(at_first));
        return key ? p.object_colon() : Status();
      });
      WF_TRY(member);
      if (!key) break;
      const auto known = std::find(kKeys.begin(), kKeys.end(), *key);
      if (known == kKeys.end()) {
        WF_TRY(read_record_value(in, 1, [](const json::Value&) { return Status(); }));
        continue;
      }
      const auto index = static_cast<std::size_t>(known - kKeys.begin());
      if ((seen & (1u << index)) != 0) return json::duplicate_field(*known);
      seen |= 1u << index;
      WF_TRY(read_field(index, 1));
    }
    if (seen != (1u << kKeys.size()) - 1) return not_a_record("a field is missing");
  } else if (open == '[') {
    WF_TRY(in.step(0, [](json::Parser& p) { return p.enter_array(); }));
    std::size_t count = 0;
    for (bool first = true;; first = false, ++count) {
      bool more = false;
      const Status element = in.step(1, [&](json::Parser& p) -> Status {
        bool at_first = first;
        WF_TRY_ASSIGN(more, p.next_element(at_first));
        return {};
      });
      WF_TRY(element);
      if (!more) break;
      if (count < kKeys.size()) {
        WF_TRY(read_field(count, 1));
      } else {
        WF_TRY(read_record_value(in, 1, [](const json::Value&) { return Status(); }));
      }
    }
    if (count != kKeys.size()) return not_a_record("a list of five values expected");
  } else {
    return not_a_record("an object or a list expected");
  }
  WF_TRY(in.step(0, [](json::Parser& p) { return p.finish(); }));
  return meta;
}

// The record `meta.json` of `folder` read in pieces (read_record); nothing
// for anything but a regular file (a planted pipe would otherwise block the
// reader for good).
Result<PartialMeta> read_record_file(const platform::OpenFolder& folder, RecordFile file) {
  WF_TRY_ASSIGN(const int fd, platform::open_no_follow_at(folder.fd(), std::string(kMetaFileName),
                                                          O_RDONLY | O_NONBLOCK));
  const platform::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode)) return Error("not a regular file", ErrorKind::InvalidData);
  auto read = [fd](std::span<char> into) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Error::last_os_error();
    }
  };
  RecordPieces in(read);
  return read_record(in, file);
}

// Puts what `write` writes to the descriptor it is given in the place of
// the file `name` of the folder: written to the temporary name, synced,
// renamed over it.
Status replace_private_file(const platform::OpenFolder& folder, std::string_view name, mode_t mode,
                            FunctionRef<Status(int fd)> write) {
  const std::string temp = temp_path_for(name);
  ::unlinkat(folder.fd(), temp.c_str(), 0);
  WF_TRY_ASSIGN(const int fd,
                platform::open_no_follow_at(folder.fd(), temp, O_WRONLY | O_CREAT | O_EXCL, mode));
  platform::UniqueFd owned(fd);
  Status st = write(fd);
  if (st) st = platform::full_sync(fd);
  owned.reset();
  if (!st) return st;
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), std::string(name).c_str()) != 0) {
    return Error::last_os_error();
  }
  return {};
}

// The same with `contents`.
Status replace_private_file(const platform::OpenFolder& folder, std::string_view name,
                            std::string_view contents, mode_t mode) {
  return replace_private_file(folder, name, mode, [&](int fd) { return write_all(fd, contents); });
}

// A record's text: `meta` with `files` as its list of files (the record's
// own list is not looked at). `file_written` is called after each file, so
// that the caller may take the text written so far.
template <typename Files, typename Path, typename Size>
void write_record(json::Writer& w, const PartialMeta& meta, const Files& files, Path path,
                  Size size, FunctionRef<void()> file_written) {
  w.begin_object();
  w.field("tid", meta.tid);
  w.field("sender_id", meta.sender_id);
  w.key("files");
  w.begin_array();
  for (const auto& file : files) {
    w.begin_array();
    w.string(path(file));
    w.u64(size(file));
    w.end_array();
    file_written();
  }
  w.end_array();
  w.key("tops");
  w.begin_array();
  for (const auto& [offered, local] : meta.tops) {
    w.begin_array();
    w.string(offered);
    w.string(local);
    w.end_array();
  }
  w.end_array();
  w.field_i64("created", meta.created);
  w.end_object();
}

// The text of a record goes to the file in pieces of about this size.
constexpr std::size_t kRecordPiece = 64 * 1024;

// write_partial_meta() of `meta` with `files` as its list of files.
template <typename Files, typename Path, typename Size>
Status write_record_file(const platform::OpenFolder& folder, const PartialMeta& meta,
                         const Files& files, Path path, Size size) {
  return replace_private_file(folder, kMetaFileName, kRecordMode, [&](int fd) -> Status {
    std::string piece;
    json::Writer w(piece, json::Writer::Style::Pretty);
    Status written;
    auto take = [&] {
      if (written) written = write_all(fd, piece);
      piece.clear();
    };
    write_record(w, meta, files, path, size, [&] {
      if (piece.size() >= kRecordPiece) take();
    });
    take();
    return written;
  });
}

std::string_view pair_path(const std::pair<std::string, std::uint64_t>& f) { return f.first; }
std::uint64_t pair_size(const std::pair<std::string, std::uint64_t>& f) { return f.second; }
std::string_view offered_path(const OfferFile& f) { return f.rel; }
std::uint64_t offered_size(const OfferFile& f) { return f.size; }

std::optional<MoveNote> parse_move_note(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  MoveNote note;
  const std::string_view idx = line.substr(0, first);
  const std::string_view inode = line.substr(first + 1, second - first - 1);
  auto idx_end = std::from_chars(idx.data(), idx.data() + idx.size(), note.idx);
  auto inode_end = std::from_chars(inode.data(), inode.data() + inode.size(), note.inode);
  if (idx_end.ec != std::errc() || idx_end.ptr != idx.data() + idx.size() ||
      inode_end.ec != std::errc() || inode_end.ptr != inode.data() + inode.size()) {
    return std::nullopt;
  }
  note.path = line.substr(second + 1);
  std::string_view rest = note.path;
  do {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    if (!is_safe_local_name(rest.substr(0, slash))) return std::nullopt;
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  } while (!rest.empty());
  return note;
}

// Whether the file of `note` stands at its place whole: a regular file with
// the noted inode and `size` bytes.
bool stands_whole(const platform::OpenFolder& download, const MoveNote& note, std::uint64_t size) {
  const std::size_t slash = note.path.rfind('/');
  const std::string_view parent = slash == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(note.path).substr(0, slash);
  const std::string name = note.path.substr(slash == std::string::npos ? 0 : slash + 1);
  auto folder = platform::open_folder_beneath(download, parent);
  if (!folder) return false;
  struct stat st {};
  return ::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == note.inode &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

template <>
inline constexpr auto json::fields<PartialMeta> = json::Record{
    "struct PartialMeta",
    field("tid", &PartialMeta::tid),
    field("sender_id", &PartialMeta::sender_id),
    field("files", &PartialMeta::files, kFilePair),
    field("tops", &PartialMeta::tops, kTopPair),
    field("created", &PartialMeta::created),
};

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

Result<platform::OpenFolder> open_private_folder(const platform::OpenFolder& parent,
                                                 std::string_view name, bool create) {
  std::optional<mode_t> mode;
  if (create) mode = kPrivateFolderMode;
  WF_TRY_ASSIGN(platform::OpenFolder folder, platform::open_folder_beneath(parent, name, mode));
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return Error::last_os_error().context(folder.path());
  if (st.st_uid != ::geteuid()) {
    return Error(folder.path() + " belongs to another user", ErrorKind::PermissionDenied);
  }
  if ((st.st_mode & 07777) != kPrivateFolderMode &&
      ::fchmod(folder.fd(), kPrivateFolderMode) != 0) {
    return Error::last_os_error().context(folder.path());
  }
  return folder;
}

Result<platform::OpenFolder> open_partial_folder(const platform::OpenFolder& download,
                                                 bool create) {
  return open_private_folder(download, kPartialFolderName, create);
}

Result<platform::OpenFolder> open_resume_folder(const platform::OpenFolder& download,
                                                std::string_view name, bool create) {
  const auto open = [&]() -> Result<platform::OpenFolder> {
    WF_TRY_ASSIGN(const platform::OpenFolder partial, open_partial_folder(download, create));
    return open_private_folder(partial, name, create);
  };
  if (!create) return open();
  std::lock_guard lock(partial_folder_mutex());
  // Another program on the same download folder (a second node) may still
  // remove the partial folder found empty between its making and the
  // making of `name` in it: it is then made again.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    Result<platform::OpenFolder> folder = open();
    if (folder || attempt == kAttempts || folder.error().kind() != ErrorKind::NotFound) {
      return folder;
    }
  }
}

void remove_partial_folder_if_empty(const platform::OpenFolder& download) {
  std::lock_guard lock(partial_folder_mutex());
  ::unlinkat(download.fd(), std::string(kPartialFolderName).c_str(), AT_REMOVEDIR);
}

void remove_resume_folder(const std::string& download_dir, std::string_view name) {
  auto download = platform::open_folder(download_dir);
  if (!download) return;
  auto partial = open_partial_folder(*download, false);
  if (partial) (void)platform::remove_tree_at(partial->fd(), std::string(name));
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
  write_record(w, meta, meta.files, pair_path, pair_size, [] {});
  return out;
}

std::uint64_t partial_meta_bound(const Offer& offer, std::string_view sender_id) {
  // The record's layout from records of no entries, one and two; each entry
  // then adds the bytes of its texts and numbers.
  PartialMeta meta;
  meta.tid = offer.tid;
  meta.sender_id = std::string(sender_id);
  meta.created = std::numeric_limits<std::int64_t>::min();  // the longest number
  const std::uint64_t empty = partial_meta_json(meta).size();
  auto added = [&] { return partial_meta_json(meta).size() - empty; };
  std::string escaped;
  auto text_bytes = [&](std::string_view text) {
    escaped.clear();
    json::append_escaped(escaped, text);
    return escaped.size() - 2;  // without the quotes
  };
  std::uint64_t bytes = empty;
  if (!offer.files.empty()) {
    meta.files = {{"", 0}};
    const std::uint64_t one = added();
    meta.files.push_back({"", 0});
    const std::uint64_t each = added() - one;
    meta.files.clear();
    bytes += one + each * (offer.files.size() - 1);
    for (const OfferFile& file : offer.files) {
      bytes += text_bytes(file.rel) + std::to_string(file.size).size() - 1;
    }
  }
  if (!offer.tops.empty()) {
    // Local names are safe names, written as they are.
    const std::string local(kMaxNameBytes, 'n');
    meta.tops = {{"", local}};
    const std::uint64_t one = added();
    meta.tops.push_back({"", local});
    const std::uint64_t each = added() - one;
    bytes += one + each * (offer.tops.size() - 1);
    for (const OfferTop& top : offer.tops) bytes += text_bytes(top.name);
  }
  return bytes;
}

Result<PartialMeta> parse_partial_meta(std::string_view text) {
  std::size_t at = 0;
  auto read = [&](std::span<char> into) -> Result<std::size_t> {
    const std::size_t n = std::min(into.size(), text.size() - at);
    std::copy_n(text.data() + at, n, into.data());
    at += n;
    return n;
  };
  RecordPieces in(read);
  std::vector<std::pair<std::string, std::uint64_t>> files;
  WF_TRY_ASSIGN(PartialMeta meta, read_record(in, [&](std::string path, std::uint64_t size) {
                  files.emplace_back(std::move(path), size);
                  return true;
                }));
  meta.files = std::move(files);
  return meta;
}

Status write_partial_meta(const platform::OpenFolder& folder, const PartialMeta& meta) {
  return write_record_file(folder, meta, meta.files, pair_path, pair_size);
}

Status write_partial_meta(const platform::OpenFolder& folder, const PartialMeta& meta,
                          const Offer& offer) {
  return write_record_file(folder, meta, offer.files, offered_path, offered_size);
}

std::optional<PartialMeta> read_partial_meta(const platform::OpenFolder& folder) {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  Result<PartialMeta> meta = read_record_file(folder, [&](std::string path, std::uint64_t size) {
    files.emplace_back(std::move(path), size);
    return true;
  });
  if (!meta) return std::nullopt;
  meta->files = std::move(files);
  return std::move(meta).value();
}

std::optional<PartialMeta> read_record_head(const platform::OpenFolder& folder) {
  Result<PartialMeta> meta =
      read_record_file(folder, [](std::string, std::uint64_t) { return true; });
  if (!meta) return std::nullopt;
  return std::move(meta).value();
}

std::optional<PartialMeta> read_record_of_offer(const platform::OpenFolder& folder,
                                                std::string_view sender_id, const Offer& offer) {
  std::size_t next = 0;
  Result<PartialMeta> meta = read_record_file(folder, [&](std::string path, std::uint64_t size) {
    if (next >= offer.files.size()) return false;
    const OfferFile& offered = offer.files[next++];
    return path == offered.rel && size == offered.size;
  });
  if (!meta || next != offer.files.size() || meta->sender_id != sender_id) return std::nullopt;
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

std::set<std::uint32_t> read_done_log(const platform::OpenFolder& folder, std::size_t file_count) {
  auto text = read_private_file(folder, kDoneLogName);
  if (!text) return {};
  std::set<std::uint32_t> done = parse_done_log(*text);
  // An index the offer does not have would count bytes that never arrived.
  if (file_count <= UINT32_MAX) {
    done.erase(done.lower_bound(static_cast<std::uint32_t>(file_count)), done.end());
  }
  return done;
}

Status OpenLog::append(std::string_view line) {
  if (!fd_.is_open()) {
    // Non-blocking open: a pipe planted as the log fails instead of hanging.
    WF_TRY_ASSIGN(const int fd,
                  platform::open_no_follow_at(
                      folder_.fd(), name_, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, kFileMode));
    fd_.reset(fd);
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Error::last_os_error();
  Status written = write_all(fd_.get(), line);
  // A line cut short (the disk filled up) is taken back: the resume folder
  // outlives the failure, and the next line must not run on from a cut one
  // ("12" of "125" and then "7\n" reads as 127).
  if (!written) (void)::ftruncate(fd_.get(), st.st_size);
  return written;
}

std::string done_log_line(std::uint32_t idx) { return std::to_string(idx) + "\n"; }

Status append_done_log(const platform::OpenFolder& folder, std::uint32_t idx) {
  return OpenLog(folder, kDoneLogName).append(done_log_line(idx));
}

Status write_done_log(const platform::OpenFolder& folder, const std::set<std::uint32_t>& done) {
  std::string text;
  for (std::uint32_t idx : done) text += std::to_string(idx) + "\n";
  return replace_private_file(folder, kDoneLogName, text, kFileMode);
}

std::string move_note_line(const MoveNote& note) {
  return std::to_string(note.idx) + " " + std::to_string(note.inode) + " " + note.path + "\n";
}

Status append_move_note(const platform::OpenFolder& folder, const MoveNote& note) {
  return OpenLog(folder, kMovesLogName).append(move_note_line(note));
}

std::vector<MoveNote> read_move_notes(const platform::OpenFolder& folder) {
  std::vector<MoveNote> notes;
  auto text = read_private_file(folder, kMovesLogName);
  if (!text) return notes;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (auto note = parse_move_note(rest.substr(0, end))) notes.push_back(std::move(*note));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return notes;
}

void take_noted_moves(const platform::OpenFolder& folder, const platform::OpenFolder& download,
                      const Offer& offer, std::set<std::uint32_t>& done) {
  for (const MoveNote& note : read_move_notes(folder)) {
    if (note.idx >= offer.files.size() || done.count(note.idx) != 0) continue;
    if (!stands_whole(download, note, offer.files[note.idx].size)) continue;
    if (!append_done_log(folder, note.idx)) continue;
    // A partial file may remain where the move was a link and an unlink.
    ::unlinkat(folder.fd(), partial_file_name(note.idx).c_str(), 0);
    done.insert(note.idx);
  }
}

std::string partial_file_name(std::uint32_t idx) { return std::to_string(idx) + ".part"; }

std::string partial_file_path(const std::string& folder, std::uint32_t idx) {
  return join_path(folder, partial_file_name(idx));
}

std::uint64_t partial_file_length(const platform::OpenFolder& folder, std::uint32_t idx) {
  struct stat st {};
  if (::fstatat(folder.fd(), partial_file_name(idx).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<int> open_partial_file(const platform::OpenFolder& folder, std::uint32_t idx,
                              std::uint64_t offset) {
  const std::string name = partial_file_name(idx);
  if (offset == 0) {
    // Almost always there is nothing to remove: the removal is tried only
    // when the name is taken.
    const int flags = O_RDWR | O_CREAT | O_EXCL;
    Result<int> fd = platform::open_no_follow_at(folder.fd(), name, flags, kFileMode);
    if (fd || fd.error().os_code() != EEXIST) return fd;
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return platform::open_no_follow_at(folder.fd(), name, flags, kFileMode);
  }
  WF_TRY_ASSIGN(const int fd, platform::open_no_follow_at(folder.fd(), name, O_RDWR));
  platform::UniqueFd owned(fd);
  WF_TRY(continue_at(fd, offset));
  return owned.release();
}

}  // namespace wf
