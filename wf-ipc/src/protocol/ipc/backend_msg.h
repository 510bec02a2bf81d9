// What a front end's incoming queue carries (`BackendMsg`): an event, a
// window command, an update status, the news that events were missed, or
// the end of the service connection.
//
// With the service, the connection's reader is the only producer; with a
// node in process, the front end's event forwarder pushes events (and
// Missed) into a queue of the same type, so a front end reads one kind of
// queue either way.
// Values are move-only (the event is held through an owning pointer, which
// keeps queue items small).
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "ipc/event.h"
#include "ipc/server_msg.h"
#include "ipc/update_status.h"

namespace wf {

struct BackendMsg {
  struct Event {
    std::unique_ptr<wf::Event> event;  // never null
  };
  struct Ui {
    UiCommand command = UiCommand::Raise;
  };
  struct Update {
    UpdateStatus status;
  };
  // The front end fell behind the node's events and lost `count` of them;
  // the events queued after this one follow on from there. Whatever state
  // it keeps from events may be stale: it reads the state again (and the
  // events queued after that may be older than what it read).
  struct Missed {
    std::uint64_t count = 0;
  };
  // The service connection has ended; nothing more will arrive.
  struct Closed {};

  using Kind = std::variant<Event, Ui, Update, Missed, Closed>;

  BackendMsg(Event e) : kind(std::move(e)) {}
  BackendMsg(Ui u) : kind(u) {}
  BackendMsg(Update u) : kind(std::move(u)) {}
  BackendMsg(Missed m) : kind(m) {}
  BackendMsg(Closed c) : kind(c) {}

  static BackendMsg event(wf::Event e) { return Event{std::make_unique<wf::Event>(std::move(e))}; }

  Kind kind;
};

}  // namespace wf
