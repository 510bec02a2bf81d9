#include "store/chat_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "platform/unique_fd.h"
#include "store/atomic_file.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr std::string_view kHistorySuffix = ".jsonl";

// The tail is read in pieces of this size, so that reading holds little
// more than the lines a caller keeps.
constexpr std::size_t kReadPiece = 65536;

// Hands one line (without its line end) to `take` as valid UTF-8; empty
// lines are skipped.
template <class F>
void take_line(std::string_view line, bool ended, F& take) {
  if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (is_valid_utf8(line)) {
    take(line);
  } else {
    const std::string valid = utf8_lossy(line);
    take(std::string_view(valid));
  }
}

// Where the reading of a history file starts.
enum class From { Start, Tail };

// Calls `take(line, ended)` with each line of the file at `path` (without
// its line end; `ended`: it had one), from the start or from where its
// last mebibyte starts (a tail's first line, possibly cut, is dropped even
// when whole). Empty last lines are left out. `take` returns false to end
// the reading. False when the file cannot be read.
template <class F>
bool for_each_raw_line(const std::string& path, From from, F take) {
  Result<int> fd = open_file(path, O_RDONLY);
  if (!fd) return false;
  const platform::UniqueFd owned(*fd);
  std::uint64_t start = 0;
  struct stat st {};
  if (from == From::Tail && ::fstat(*fd, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= kHistoryTailBytes) start = size - kHistoryTailBytes;
  }
  bool ok = ::lseek(*fd, static_cast<off_t>(start), SEEK_SET) >= 0;
  bool skipping = start > 0;  // in the tail's first line
  std::string piece(kReadPiece, '\0');
  std::string begun;  // a line that began in an earlier piece
  while (ok) {
    const ssize_t n =
        platform::retry_on_eintr([&] { return ::read(*fd, piece.data(), piece.size()); });
    ok = n >= 0;
    if (n <= 0) break;
    std::string_view rest(piece.data(), static_cast<std::size_t>(n));
    for (std::size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      if (!skipping) {
        bool more;
        if (begun.empty()) {
          more = take(rest.substr(0, nl), true);
        } else {
          begun.append(rest.substr(0, nl));
          more = take(std::string_view(begun), true);
          begun.clear();
        }
        if (!more) return true;
      }
      skipping = false;
      rest.remove_prefix(nl + 1);
    }
    if (!skipping) begun.append(rest);
  }
  if (ok && !skipping && !begun.empty()) take(std::string_view(begun), false);
  return ok;
}

// Calls `take` with each line of the conversation's file from where reading
// starts, the last mebibyte, as take_line() hands it on. False when the file
// cannot be read.
template <class F>
bool for_each_tail_line(const std::string& path, F take) {
  return for_each_raw_line(path, From::Tail, [&](std::string_view line, bool ended) {
    take_line(line, ended, take);
    return true;
  });
}

// Whether a line may be an acknowledgement; a cheap test before parsing.
bool may_be_ack(std::string_view line) { return line.find("\"ack\"") != std::string_view::npos; }

// Marks the entries whose mid is acknowledged anywhere in the tail.
void mark_delivered(const std::string& path, std::vector<ChatEntry>& entries) {
  std::unordered_set<std::string_view> mids;
  for (const ChatEntry& e : entries) mids.insert(e.mid);
  std::unordered_set<std::string> acked;
  for_each_tail_line(path, [&](std::string_view line) {
    if (!may_be_ack(line)) return;
    Result<Line> parsed = read_chat_line(line);
    if (parsed && parsed->is_ack() && mids.contains(parsed->ack().mid)) {
      acked.insert(parsed->ack().mid);
    }
  });
  if (acked.empty()) return;
  for (ChatEntry& e : entries) {
    if (acked.contains(e.mid)) e.delivered = true;
  }
}

// Entry lines are hardly ever shorter than this: the room reserved for a
// tail's entries is no more than a tail of such lines needs.
constexpr std::uint64_t kShortestEntryLine = 128;

}  // namespace

std::vector<ChatEntry> load_conversation(const ChatStore& store, std::string_view conv,
                                         std::uint64_t limit) {
  // Only the last `limit` entries are kept while reading, in a ring of
  // their own size; the marks of the acknowledgements come from a second
  // pass over the acknowledgement lines. So neither the whole tail, nor
  // every entry, nor every acknowledged id is held at once.
  const std::string path = store.conversation_file(conv);
  std::vector<ChatEntry> kept;
  kept.reserve(std::min(limit, kHistoryTailBytes / kShortestEntryLine));
  std::size_t oldest = 0;  // once the ring is full, where the oldest entry is
  bool any_ack = false;
  const bool read = for_each_tail_line(path, [&](std::string_view line) {
    Result<Line> parsed = read_chat_line(line);
    if (!parsed) return;
    if (parsed->is_ack()) {
      any_ack = true;
    } else if (kept.size() < limit) {
      kept.push_back(std::move(parsed->entry()));
    } else if (limit > 0) {
      kept[oldest] = std::move(parsed->entry());
      oldest = (oldest + 1) % kept.size();
    }
  });
  if (!read) return {};
  std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(oldest), kept.end());
  if (any_ack && !kept.empty()) mark_delivered(path, kept);
  return kept;
}

bool sent_in_recent_history(const ChatStore& store, std::string_view conv) {
  bool sent = false;
  auto look = [&](std::string_view line) {
    // A cheap test before parsing: a sent entry names its direction.
    if (line.find("\"out\"") == std::string_view::npos) return;
    Result<Line> parsed = read_chat_line(line);
    sent = parsed && !parsed->is_ack() && parsed->entry().dir == Direction::Out;
  };
  for_each_raw_line(store.conversation_file(conv), From::Tail,
                    [&](std::string_view line, bool ended) {
                      take_line(line, ended, look);
                      return !sent;
                    });
  return sent;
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

std::set<std::string> senders_to_everyone(const ChatStore& store) {
  std::set<std::string> senders;
  for_each_raw_line(store.conversation_file("everyone"), From::Start,
                    [&](std::string_view line, bool) {
                      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                      if (!is_valid_utf8(line)) return false;
                      Result<Line> parsed = read_chat_line(line);
                      if (parsed && !parsed->is_ack()) senders.insert(parsed->entry().sender_id);
                      return true;
                    });
  return senders;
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
