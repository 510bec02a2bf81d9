/*
 * The service line is written from the event before the event is moved, and both then sit in one
 * shared constant record.
 */
#include "node/shared_event.h"

#include "ipc/server_msg.h"

namespace wf {

namespace {

std::string service_line(const Event& event) {
  std::string line;
  append_event_line(line, event);
  return line;
}

}  // namespace

SharedEvent::SharedEvent(Event event) {
  std::string line = service_line(event);
  shared_ = std::make_shared<const Published>(Published{std::move(event), std::move(line)});
}

}  // namespace wf
