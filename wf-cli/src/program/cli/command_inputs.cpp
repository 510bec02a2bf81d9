#include "cli/command_inputs.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

namespace wf {

namespace {

asio::awaitable<void> forward_messages(QueueReceiver<BackendMsg> messages,
                                       QueueSender<CommandInputs::Input> inputs) {
  for (;;) {
    std::optional<BackendMsg> msg = co_await messages.recv();
    if (!msg) {
      inputs.send(CommandInputs::Ended{});
      co_return;
    }
    if (!inputs.send(std::move(*msg))) co_return;
  }
}

// The signal set lives in this task, which ends (and so removes the set's
// handlers) when the inputs are dropped.
asio::awaitable<void> catch_signals(std::shared_ptr<asio::signal_set> signals,
                                    QueueSender<CommandInputs::Input> inputs,
                                    CancellationToken signalled) {
  for (;;) {
    std::error_code ec;
    const int number = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    signalled.cancel();
    if (!inputs.send(CommandInputs::Signal{number})) co_return;
  }
}

}  // namespace

bool is_hang_up(int signal_number) { return signal_number == SIGHUP || signal_number == SIGTERM; }

void end_by_signal(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);  // only if the signal did not end the process
}

CommandInputs::CommandInputs(RuntimeHandle runtime, QueueReceiver<BackendMsg> messages,
                             std::initializer_list<int> signals)
    : CommandInputs(runtime, std::move(messages), signals, make_queue<Input>()) {}

CommandInputs::CommandInputs(RuntimeHandle runtime, QueueReceiver<BackendMsg> messages,
                             std::initializer_list<int> signals, InputQueue queue)
    : inputs_(std::move(queue.second)) {
  QueueSender<Input> sender = std::move(queue.first);

  // Installed here, before the constructor returns: from now on these
  // signals never find the command without its handler.
  auto set = std::make_shared<asio::signal_set>(runtime.executor());
  for (int number : signals) {
    std::error_code ec;
    set->add(number, ec);
    if (ec) {
      signalled_.cancel();
      sender.send(Signal{number});
    }
  }
  forwarder_ = runtime.spawn(forward_messages(std::move(messages), sender));
  catcher_ = runtime.spawn(catch_signals(std::move(set), std::move(sender), signalled_));
}

CommandInputs::~CommandInputs() {
  forwarder_->abort();
  catcher_->abort();
}

asio::awaitable<CommandInputs::Input> CommandInputs::next() {
  std::optional<Input> input = co_await inputs_.recv();
  // Both producers live as long as this object, so the queue cannot end.
  co_return input ? std::move(*input) : Input(Ended{});
}

}  // namespace wf
