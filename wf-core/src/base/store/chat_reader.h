// Reading chat histories back: the recent entries of one conversation with
// the delivery marks its acknowledgement lines imply, whether this device
// sent anything there lately, the ids of the messages received lately, the senders to everyone, the
// conversations that have a history file, and the unread counts of every conversation.
//
// Readers never change a file, take no lock and never fail: whatever cannot
// be read (a missing file, a cut or damaged line) is left out. They do
// synchronous file work: the node runs them on its blocking pool.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/chat_entry.h"
#include "store/chat_history.h"
#include "store/state.h"

namespace wf {

// Only this much of the end of a history file is read.
inline constexpr std::uint64_t kHistoryTailBytes = 1048576;

// The last `limit` entries of the conversation, oldest first, read from the
// last mebibyte of its file (the first, possibly cut, line of that tail is
// dropped). An entry whose mid is acknowledged anywhere in the tail is
// delivered.
std::vector<ChatEntry> load_conversation(const ChatStore& store, std::string_view conv,
                                         std::uint64_t limit);

// Whether the last mebibyte of the conversation holds an entry this device
// sent (a message or files its user sent); the reading stops at the first.
bool sent_in_recent_history(const ChatStore& store, std::string_view conv);

// The ids of the last `limit` messages received from the device (in its
// own conversation and in "everyone"), oldest first, from the tails of
// those two files.
std::deque<std::string> received_message_ids(const ChatStore& store, std::string_view sender_id,
                                             std::size_t limit);

// The senders of the entries in the conversation with everyone, read from
// the start of its file line by line (not only its tail: a device that
// ever wrote there has a conversation). Unreadable lines are skipped; a
// line that is not UTF-8 ends the reading, and what was found before it
// counts.
std::set<std::string> senders_to_everyone(const ChatStore& store);

// The ids of the conversations with a history file ("<id>.jsonl", a UTF-8
// name), in the folder's listing order; none when it cannot be listed.
std::vector<std::string> list_conversations(const ChatStore& store);

// How many of a conversation's last entries its unread count looks at: no
// count is larger. A front end that counts entries itself stops there too,
// so that it shows the count the node gives for the same entries.
inline constexpr std::uint32_t kUnreadWindow = 200;

// Conversation id to the number of its unread entries (at most
// kUnreadWindow); the same type as the snapshot's unread map, which carries
// it unchanged.
using UnreadCounts = std::map<std::string, std::uint32_t>;

// Counts, in each conversation's last kUnreadWindow entries, the received
// ones newer than its last-read time (0 when it has none); conversations
// with nothing unread are left out. REQUIRES: `last_read` is a copy the
// caller took under the state lock, so that no lock is held during the file
// work.
UnreadCounts count_unread_task(const ChatStore& store, const LastRead& last_read);

}  // namespace wf
