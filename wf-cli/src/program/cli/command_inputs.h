// What a command that follows the node waits for: the next message of the
// backend's queue or a signal it catches, whichever comes first, as one
// stream of inputs in the order they arrived.
//
// The signals are caught from construction until destruction: while a
// command holds its CommandInputs (its backend's shutdown included), those
// signals no longer end the process but arrive here, so the command can stop
// in order. Once it is gone they have their default action again.
//
// The backend's queue may be replaced while the command runs (follow()):
// a command that connects to the service again reads the new connection's
// messages in the same stream, its signals still caught.
//
// One task at a time calls next() and follow(). Not copyable.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/queue.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "ipc/backend_msg.h"

namespace wf {

class CommandInputs {
 public:
  // The backend's queue has ended; nothing more comes from it.
  struct Ended {};
  // A caught signal.
  struct Signal {
    int number = 0;
  };
  using Input = std::variant<BackendMsg, Signal, Ended>;

  // Takes over `messages` and catches `signals`. A signal that cannot be
  // caught arrives as an input at once, as if it had been sent: a command
  // that cannot be stopped in order stops at once instead.
  CommandInputs(RuntimeHandle runtime, QueueReceiver<BackendMsg> messages,
                std::initializer_list<int> signals);
  CommandInputs(const CommandInputs&) = delete;
  CommandInputs& operator=(const CommandInputs&) = delete;
  ~CommandInputs();

  // The next input. After Ended, only signals can follow, until follow().
  asio::awaitable<Input> next();

  // Reads `messages` from now on in place of the backend's queue read so
  // far, whose messages not yet read (its end among them) are dropped;
  // signals already caught are kept. REQUIRES: called from the task that
  // calls next().
  void follow(QueueReceiver<BackendMsg> messages);

  // Fired by the first caught signal, for the waits of a command that come
  // before it reads its inputs (the signal itself arrives as an input too).
  const CancellationToken& signalled() const { return signalled_; }

 private:
  // An input and the queue it came from: 0 for a signal, else the number
  // of the backend queue it was read from (the first is 1).
  struct Item {
    Input input;
    std::uint64_t source = 0;
  };
  using ItemQueue = std::pair<QueueSender<Item>, QueueReceiver<Item>>;
  CommandInputs(RuntimeHandle runtime, QueueReceiver<BackendMsg> messages,
                std::initializer_list<int> signals, ItemQueue queue);

  RuntimeHandle runtime_;
  QueueSender<Item> sender_;  // for the forwarder of a later queue
  QueueReceiver<Item> inputs_;
  std::uint64_t source_ = 1;  // the backend queue read now
  CancellationToken signalled_;
  std::optional<TaskHandle<void>> forwarder_;
  std::optional<TaskHandle<void>> catcher_;
};

// True for SIGHUP and SIGTERM: the terminal went away or the system asks the
// program to end.
bool is_hang_up(int signal_number);

// Ends the process by `signal_number` with the signal's default action, as
// if it had never been caught, once a command has done what it does at that
// signal: the shell that started the command then knows that it was
// interrupted (a script stops at Ctrl+C instead of going on with its next
// command). Call it with no CommandInputs catching that signal.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace wf
