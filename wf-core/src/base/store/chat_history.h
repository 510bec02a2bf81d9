// The chat history store: one history file per conversation in the data
// folder's "chats" folder, one compact JSON line per entry or
// acknowledgement, appended and never rewritten (line forms:
// store/chat_entry.h; reading back: store/chat_reader.h).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "store/chat_entry.h"
#include "store/store_events.h"
#include "util/result.h"

namespace wf {

// A node's history store: the chats folder and one mutex that serialises
// every change of its files (appends, deletions), so lines never interleave.
// Readers take no lock. Safe for concurrent use. The mutex nests inside the
// node's state lock: never take the state lock while a store call runs.
//
// The files appended to last stay open (a few of them), so that a busy
// conversation costs no open and close per line; a kept file that has been
// removed meanwhile is opened anew by its name.
class ChatStore {
 public:
  // REQUIRES: `chats_dir` is the chats folder; the node creates it.
  explicit ChatStore(std::string chats_dir);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  const std::string& dir() const { return dir_; }

  // The history file of a conversation: the id keeping only A-Z, a-z, 0-9
  // and "-", then ".jsonl", directly in the chats folder (so no id can name
  // a file elsewhere). Pure.
  std::string conversation_file(std::string_view conv) const;

  // Appends `line` and "\n" to the conversation's file (created with mode
  // 0600 when missing), in one write. When the file's last line has no line
  // end (an earlier append was cut off), a "\n" goes first so that the new
  // line stands on its own. Returns the open or write error unchanged.
  // REQUIRES: `line` is one compact JSON object without a line end.
  Status append_chat_line(std::string_view conv, std::string_view line);

  // Deletes the conversation's file; a missing file is no error.
  Status delete_conversation(std::string_view conv);

 private:
  // A history file kept open for appending.
  struct OpenFile {
    std::string path;
    platform::UniqueFd fd;
    off_t end = 0;  // the file's size after this store's last append
  };
  static constexpr std::size_t kKeptOpen = 8;

  // The open file of `path`, kept at the front of open_.
  // REQUIRES: mu_ held.
  Result<OpenFile*> open_for_append(const std::string& path);
  // REQUIRES: mu_ held.
  void close_kept(const std::string& path);

  const std::string dir_;
  std::mutex mu_;
  std::vector<OpenFile> open_;  // guarded by mu_; the most recently used first
};

// Appends the entry as a history line and then publishes it. A failure to
// save is published first as the log text "Could not save chat history: {}";
// the entry is published in every case. Runs on the caller's thread.
void record_chat_entry(ChatStore& store, StoreEvents& events, ChatEntry entry);

}  // namespace wf
