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

template <class Item>
asio::awaitable<void> forward_messages(QueueReceiver<BackendMsg> messages, QueueSender<Item> inputs,
                                       std::uint64_t source) {
  for (;;) {
    std::optional<BackendMsg> msg = co_await messages.recv();
    if (!msg) {
      inputs.send(Item{CommandInputs::Ended{}, source});
      co_return;
    }
    if (!inputs.send(Item{std::move(*msg), source})) co_return;
  }
}

// The signal set lives in this task, which ends (and so removes the set's
// handlers) when the inputs are dropped.
template <class Item>
asio::awaitable<void> catch_signals(std::shared_ptr<asio::signal_set> signals,
                                    QueueSender<Item> inputs, CancellationToken signalled) {
  for (;;) {
    std::error_code ec;
    const int number = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    signalled.cancel();
    if (!inputs.send(Item{CommandInputs::Signal{number}, 0})) co_return;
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
    : CommandInputs(runtime, std::move(messages), signals, make_queue<Item>()) {}

CommandInputs::CommandInputs(RuntimeHandle runtime, QueueReceiver<BackendMsg> messages,
                             std::initializer_list<int> signals, ItemQueue queue)
    : runtime_(runtime), sender_(std::move(queue.first)), inputs_(std::move(queue.second)) {
  // Installed here, before the constructor returns: from now on these
  // signals never find the command without its handler.
  auto set = std::make_shared<asio::signal_set>(runtime.executor());
  for (int number : signals) {
    std::error_code ec;
    set->add(number, ec);
    if (ec) {
      signalled_.cancel();
      sender_.send(Item{Signal{number}, 0});
    }
  }
  forwarder_ = runtime.spawn(forward_messages(std::move(messages), sender_, source_));
  catcher_ = runtime.spawn(catch_signals(std::move(set), sender_, signalled_));
}

CommandInputs::~CommandInputs() {
  forwarder_->abort();
  catcher_->abort();
}

asio::awaitable<CommandInputs::Input> CommandInputs::next() {
  for (;;) {
    std::optional<Item> item = co_await inputs_.recv();
    // This object holds a sending end, so the queue cannot end.
    if (!item) co_return Input(Ended{});
    // What a queue read before the last follow() still forwarded.
    if (item->source != 0 && item->source != source_) continue;
    co_return std::move(item->input);
  }
}

void CommandInputs::follow(QueueReceiver<BackendMsg> messages) {
  forwarder_->abort();
  ++source_;
  forwarder_ = runtime_.spawn(forward_messages(std::move(messages), sender_, source_));
}

}  // namespace wf
