#include "store/chat_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.h"
#include "store/atomic_file.h"
#include "store/dirs.h"

namespace wf {

namespace {

bool kept_in_file_name(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// True when the file of `size` bytes is empty or its last byte is a line
// end.
Result<bool> ends_with_line_end(int fd, off_t size) {
  if (size == 0) return true;
  char last;
  const ssize_t n = platform::retry_on_eintr([&] { return ::pread(fd, &last, 1, size - 1); });
  if (n < 0) return Error::last_os_error();
  return n == 1 && last == '\n';
}

}  // namespace

ChatStore::ChatStore(std::string chats_dir) : dir_(std::move(chats_dir)) {}

ChatStore::~ChatStore() = default;

std::string ChatStore::conversation_file(std::string_view conv) const {
  // Bytes of multi-byte characters are never ASCII, so dropping byte by
  // byte drops such characters whole.
  std::string name;
  for (char c : conv) {
    if (kept_in_file_name(c)) name.push_back(c);
  }
  name += ".jsonl";
  return join_path(dir_, name);
}

Result<ChatStore::OpenFile*> ChatStore::open_for_append(const std::string& path) {
  auto kept =
      std::find_if(open_.begin(), open_.end(), [&](const OpenFile& f) { return f.path == path; });
  if (kept != open_.end()) {
    std::rotate(open_.begin(), kept, kept + 1);
  } else {
    WF_TRY_ASSIGN(const int fd, open_file(path, O_RDWR | O_APPEND | O_CREAT, 0600));
    platform::UniqueFd owned(fd);
    if (open_.size() >= kKeptOpen) open_.pop_back();
    // -1: no append of this store's own yet, the file's end is unknown.
    open_.insert(open_.begin(), OpenFile{path, std::move(owned), -1});
  }
  return &open_.front();
}

void ChatStore::close_kept(const std::string& path) {
  auto kept =
      std::find_if(open_.begin(), open_.end(), [&](const OpenFile& f) { return f.path == path; });
  if (kept == open_.end()) return;
  open_.erase(kept);
}

Status ChatStore::append_chat_line(std::string_view conv, std::string_view line) {
  const std::string path = conversation_file(conv);
  std::lock_guard lock(mu_);
  struct stat st {};
  OpenFile* file = nullptr;
  // A kept file that is no longer in the folder (removed, or replaced by
  // another) is let go and the name opened again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    WF_TRY_ASSIGN(file, open_for_append(path));
    if (::fstat(file->fd.get(), &st) != 0) {
      Error e = Error::last_os_error();
      close_kept(path);
      return e;
    }
    if (st.st_nlink > 0) break;
    close_kept(path);
    file = nullptr;
  }
  if (file == nullptr)
    return Error("the history file was removed while it was written").context(path);
  Status st_written = [&]() -> Status {
    // Past its own last append the file ends with a line end, unless
    // something else has written to it since.
    bool at_line_start = st.st_size == file->end;
    if (!at_line_start) {
      WF_TRY_ASSIGN(at_line_start, ends_with_line_end(file->fd.get(), st.st_size));
    }
    std::string buf;
    buf.reserve(line.size() + 2);
    if (!at_line_start) buf.push_back('\n');
    buf.append(line);
    buf.push_back('\n');
    WF_TRY(write_all(file->fd.get(), buf));
    file->end = st.st_size + static_cast<off_t>(buf.size());
    return ok_status();
  }();
  // After a failure the file's end is no longer known: it is opened anew.
  if (!st_written) close_kept(path);
  return st_written;
}

Status ChatStore::delete_conversation(std::string_view conv) {
  const std::string path = conversation_file(conv);
  std::lock_guard lock(mu_);
  close_kept(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::last_os_error();
  return {};
}

void record_chat_entry(ChatStore& store, StoreEvents& events, ChatEntry entry) {
  Status st = store.append_chat_line(entry.conv, chat_entry_line(entry));
  if (!st.ok()) events.publish_log("Could not save chat history: " + st.error().full_text());
  events.publish_entry(std::move(entry));
}

}  // namespace wf
