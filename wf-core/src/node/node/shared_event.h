// An event as the node publishes it: the event and its service line,
// written once when it is published and shared by every receiver. The
// broadcast weighs events by their lines, and the service program sends
// the same line to each of its clients.
#pragma once

#include <memory>
#include <string>

#include "async/broadcast.h"
#include "ipc/event.h"

namespace wf {

class SharedEvent {
 public:
  // Writes the event's service line.
  explicit SharedEvent(Event event);

  const Event& operator*() const { return shared_->event; }
  const Event* operator->() const { return &shared_->event; }
  // The event's service line, its line end included.
  const std::string& line() const { return shared_->line; }

 private:
  struct Published {
    Event event;
    std::string line;
  };
  std::shared_ptr<const Published> shared_;
};

using EventReceiver = BroadcastReceiver<SharedEvent>;

}  // namespace wf
