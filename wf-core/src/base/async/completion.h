// The completion handler of a suspended coroutine with its type erased, so
// that the toolkit's non-template code can keep it, hand it between threads
// and finally resume the coroutine on its own executor.
//
// Internal to the toolkit; include only in .cpp files (it pulls in Asio's
// executor machinery).
#pragma once

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace wf::detail {

// Holding a Completion keeps the coroutine's frame alive, and keeps its
// runtime from running out of work; destroying it unposted destroys the
// frame. Not for concurrent use: one owner at a time.
template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  // Resumes the coroutine with `args`, on its executor. Call once.
  virtual void post(Args... args) = 0;
};

// Wraps an Asio completion handler of signature void(Args...).
template <class... Args, class Handler>
std::unique_ptr<Completion<Args...>> make_completion(Handler handler) {
  class Erased final : public Completion<Args...> {
   public:
    explicit Erased(Handler h)
        : handler_(std::move(h)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)) {}

    void post(Args... args) override {
      auto ex = asio::get_associated_executor(handler_);
      asio::post(ex, [h = std::move(handler_), work = std::move(work_), args...]() mutable {
        std::move(h)(args...);
      });
    }

   private:
    Handler handler_;
    asio::any_io_executor work_;
  };
  return std::make_unique<Erased>(std::move(handler));
}

// Whether `error` is the operation_aborted error that a cancelled wait
// throws.
bool is_cancellation(const std::exception_ptr& error);

}  // namespace wf::detail
