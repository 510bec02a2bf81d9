#include "store/chat_history.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "store/atomic_file.h"
#include "store/dirs.h"

namespace wf {

namespace {

bool kept_in_file_name(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// True when the file is empty or its last byte is a line end.
Result<bool> ends_with_line_end(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os_error();
  if (st.st_size == 0) return true;
  char last;
  const ssize_t n = platform::retry_on_eintr([&] { return ::pread(fd, &last, 1, st.st_size - 1); });
  if (n < 0) return Error::last_os_error();
  return n == 1 && last == '\n';
}

}  // namespace

ChatStore::ChatStore(std::string chats_dir) : dir_(std::move(chats_dir)) {}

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

Status ChatStore::append_chat_line(std::string_view conv, std::string_view line) {
  const std::string path = conversation_file(conv);
  std::lock_guard lock(mu_);
  WF_TRY_ASSIGN(const int fd, open_file(path, O_RDWR | O_APPEND | O_CREAT, 0600));
  const platform::UniqueFd owned(fd);
  Status st = [&]() -> Status {
    WF_TRY_ASSIGN(bool at_line_start, ends_with_line_end(fd));
    std::string buf;
    buf.reserve(line.size() + 2);
    if (!at_line_start) buf.push_back('\n');
    buf.append(line);
    buf.push_back('\n');
    return write_all(fd, buf);
  }();
  return st;
}

Status ChatStore::delete_conversation(std::string_view conv) {
  const std::string path = conversation_file(conv);
  std::lock_guard lock(mu_);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::last_os_error();
  return {};
}

void record_chat_entry(ChatStore& store, StoreEvents& events, ChatEntry entry) {
  Status st = store.append_chat_line(entry.conv, chat_entry_line(entry));
  if (!st.ok()) events.publish_log("Could not save chat history: " + st.error().full_text());
  events.publish_entry(std::move(entry));
}

}  // namespace wf
