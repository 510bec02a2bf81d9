// The chat history store: one history file per conversation in the data
// folder's "chats" folder, one compact JSON line per entry or
// acknowledgement, appended and never rewritten (line forms:
// store/chat_entry.h; reading back: store/chat_reader.h).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "store/chat_entry.h"
#include "store/store_events.h"
#include "util/result.h"

namespace wf {

// A node's history store: the chats folder and one mutex that serialises
// every change of its files (appends, deletions), so lines never interleave.
// Readers take no lock. Safe for concurrent use. The mutex nests inside the
// node's state lock: never take the state lock while a store call runs.
class ChatStore {
 public:
  // REQUIRES: `chats_dir` is the chats folder; the node creates it.
  explicit ChatStore(std::string chats_dir);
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
  const std::string dir_;
  std::mutex mu_;
};

// Appends the entry as a history line and then publishes it. A failure to
// save is published first as the log text "Could not save chat history: {}";
// the entry is published in every case. Runs on the caller's thread.
void record_chat_entry(ChatStore& store, StoreEvents& events, ChatEntry entry);

}  // namespace wf
