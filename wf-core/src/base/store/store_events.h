// What the store announces while a node runs: a recorded chat entry and the
// text of a background failure. The node forwards them to its event
// broadcast as the `entry` and `log` events; tests record them.
#pragma once

#include <string>

#include "store/chat_entry.h"

namespace wf {

// Implementations must return at once and never wait: the store calls them
// from any thread, sometimes while the caller holds the node's state lock.
// Safe for concurrent use.
class StoreEvents {
 public:
  virtual ~StoreEvents() = default;
  // An entry was recorded in (or, on failure, at least shown for) a
  // conversation.
  virtual void publish_entry(ChatEntry entry) = 0;
  // A failure that belongs to no request, such as "Could not save state: ...".
  virtual void publish_log(std::string message) = 0;
};

}  // namespace wf
