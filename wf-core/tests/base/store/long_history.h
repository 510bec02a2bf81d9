// The text of a long history file, for tests and benchmarks of what reading
// and answering a long conversation holds.
#pragma once

#include <cstddef>
#include <string>

#include "store/chat_entry.h"

namespace wf::testing {

// Messages received from `conv` (the sender too) until the text holds
// `bytes`, one history line each.
inline std::string long_history(const std::string& conv, std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    ChatEntry e;
    e.kind = EntryKind::Msg;
    e.dir = Direction::In;
    e.conv = conv;
    e.sender_id = conv;
    e.sender_name = "Kitchen Mac";
    e.text = "message " + std::to_string(i) + " of a long conversation, with \"quotes\" and café";
    e.ts = 1733000000000 + i;
    e.mid = "mid-" + std::to_string(i);
    text += chat_entry_line(e);
    text += '\n';
  }
  return text;
}

}  // namespace wf::testing
