#include "async/race.h"

#include <memory>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/completion.h"

namespace wf {
namespace detail {
namespace {

// One race. Everything below runs on `strand`: the operation, the timer's
// handler, the token watcher and the interrupt from the caller, so "first"
// is simply the order in which they run there.
class RaceState : public std::enable_shared_from_this<RaceState> {
 public:
  using Caller = Completion<std::exception_ptr, RaceEnd>;

  RaceState(asio::any_io_executor strand, std::unique_ptr<Caller> caller)
      : strand_(std::move(strand)), caller_(std::move(caller)) {}

  const asio::any_io_executor& strand() const { return strand_; }

  void start(asio::awaitable<void> op, RaceLimits limits) {
    auto self = shared_from_this();
    // The operation may complete within co_spawn; the limits are armed only
    // if it has not.
    asio::co_spawn(
        strand_, std::move(op),
        asio::bind_cancellation_slot(op_signal_.slot(), [self](std::exception_ptr error) {
          self->operation_done(std::move(error));
        }));
    if (done_) return;
    if (limits.deadline) {
      timer_.emplace(strand_, *limits.deadline);
      timer_->async_wait([self](std::error_code ec) {
        if (!ec) self->interrupt(RaceEnd::TimedOut);
      });
    }
    if (limits.token) {
      asio::co_spawn(
          strand_, limits.token->wait(),
          asio::bind_cancellation_slot(watch_signal_.slot(), [self](std::exception_ptr error) {
            if (!error) self->interrupt(RaceEnd::Cancelled);
          }));
    }
  }

  // The deadline passed, the token fired, or (caller_aborted) the calling
  // task is being aborted.
  void interrupt(RaceEnd why, bool caller_aborted = false) {
    if (done_) return;
    caller_aborted_ = caller_aborted_ || caller_aborted;
    if (interrupted_) return;
    interrupted_ = true;
    end_ = why;
    op_signal_.emit(asio::cancellation_type::terminal);
  }

 private:
  void operation_done(std::exception_ptr error) {
    done_ = true;
    if (timer_) timer_->cancel();
    watch_signal_.emit(asio::cancellation_type::terminal);
    if (caller_aborted_) {
      error = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
    } else if (error && interrupted_ && is_cancellation(error)) {
      error = nullptr;  // the cancellation we asked for: not an error
    }
    caller_->post(std::move(error), end_);
  }

  asio::any_io_executor strand_;
  std::unique_ptr<Caller> caller_;
  asio::cancellation_signal op_signal_;
  asio::cancellation_signal watch_signal_;
  std::optional<asio::steady_timer> timer_;
  RaceEnd end_ = RaceEnd::Finished;
  bool interrupted_ = false;
  bool caller_aborted_ = false;
  bool done_ = false;
};

}  // namespace

asio::awaitable<RaceEnd> race_core(asio::awaitable<void> op, RaceLimits limits) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, RaceEnd)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // A strand of its own over the caller's executor: the race's parts
        // must not run at once, whatever executor the caller runs on.
        auto strand = asio::make_strand(asio::get_associated_executor(handler));
        auto state = std::make_shared<RaceState>(
            strand, make_completion<std::exception_ptr, RaceEnd>(std::move(handler)));
        asio::post(state->strand(),
                   [state, op = std::move(op), limits = std::move(limits)]() mutable {
                     state->start(std::move(op), std::move(limits));
                   });
        if (slot.is_connected()) {
          // Called on the caller's executor; the state is only touched on
          // the race's strand. Weak, because the state owns the caller and
          // this handler lives as long as the caller's cancellation slot: a
          // race still pending at the runtime's shutdown would otherwise
          // keep both alive for good.
          slot.assign([weak = std::weak_ptr<RaceState>(state)](asio::cancellation_type) {
            if (auto alive = weak.lock()) {
              asio::post(alive->strand(), [alive] { alive->interrupt(RaceEnd::Cancelled, true); });
            }
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace detail

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
  return sleep_until(Clock::now() + duration);
}

}  // namespace wf
