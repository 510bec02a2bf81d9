#include "store/chat_reader.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "store/atomic_file.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr std::uint64_t kUnreadWindow = 200;
constexpr std::string_view kHistorySuffix = ".jsonl";

// The text of the conversation's file from where reading starts; empty
// when it cannot be read.
std::string read_tail(const std::string& path, bool& cut) {
  cut = false;
  Result<int> fd = open_file(path, O_RDONLY);
  if (!fd) return {};
  std::uint64_t start = 0;
  std::string bytes;
  struct stat st {};
  if (::fstat(*fd, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= kHistoryTailBytes) start = size - kHistoryTailBytes;
    bytes.reserve(static_cast<std::size_t>(size - start));
  }
  const bool read = ::lseek(*fd, static_cast<off_t>(start), SEEK_SET) >= 0 &&
                    read_to_end(*fd, bytes).ok();
  ::close(*fd);
  if (!read) return {};
  cut = start > 0;
  return utf8_lossy(bytes);
}

}  // namespace

std::vector<ChatEntry> load_conversation(const ChatStore& store, std::string_view conv,
                                         std::uint64_t limit) {
  bool cut = false;
  const std::string text = read_tail(store.conversation_file(conv), cut);
  std::string_view rest = text;
  if (cut) {
    // The tail may begin inside a line; even a whole first line is dropped.
    const std::size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::vector<ChatEntry> entries;
  std::unordered_set<std::string> acked;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    Result<Line> parsed = read_chat_line(line);
    if (!parsed) continue;
    if (parsed->is_ack()) {
      acked.insert(parsed->ack().mid);
    } else {
      entries.push_back(std::move(parsed->entry()));
    }
  }
  if (!acked.empty()) {
    for (ChatEntry& e : entries) {
      if (acked.contains(e.mid)) e.delivered = true;
    }
  }
  if (entries.size() > limit) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return entries;
}

std::deque<std::string> received_message_ids(const ChatStore& store, std::string_view sender_id,
                                             std::size_t limit) {
  std::vector<std::pair<std::int64_t, std::string>> received;
  for (std::string_view conv : {sender_id, std::string_view("everyone")}) {
    for (ChatEntry& e : load_conversation(store, conv, kHistoryTailBytes)) {
      if (e.kind == EntryKind::Msg && e.dir == Direction::In && e.sender_id == sender_id) {
        received.emplace_back(e.ts, std::move(e.mid));
      }
    }
  }
  // Both files carry this node's receiving times, so they merge by time.
  std::stable_sort(received.begin(), received.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::deque<std::string> ids;
  const std::size_t skip = received.size() > limit ? received.size() - limit : 0;
  for (std::size_t i = skip; i < received.size(); ++i) ids.push_back(std::move(received[i].second));
  return ids;
}

std::vector<std::string> list_conversations(const ChatStore& store) {
  std::vector<std::string> ids;
  DIR* dir = ::opendir(store.dir().c_str());
  if (dir == nullptr) return ids;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (!name.ends_with(kHistorySuffix) || !is_valid_utf8(name)) continue;
    name.remove_suffix(kHistorySuffix.size());
    ids.emplace_back(name);
  }
  ::closedir(dir);
  return ids;
}

UnreadCounts count_unread_task(const ChatStore& store, const LastRead& last_read) {
  UnreadCounts counts;
  for (const std::string& id : list_conversations(store)) {
    const auto it = last_read.find(id);
    const std::int64_t last = it == last_read.end() ? 0 : it->second;
    std::uint32_t n = 0;
    for (const ChatEntry& e : load_conversation(store, id, kUnreadWindow)) {
      if (e.dir == Direction::In && e.ts > last) ++n;
    }
    if (n != 0) counts[id] = n;
  }
  return counts;
}

}  // namespace wf
