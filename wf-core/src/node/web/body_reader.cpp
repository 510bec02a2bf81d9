#include "web/body_reader.h"

#include <exception>
#include <optional>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async/race.h"

namespace wf {

namespace detail {

// Everything here runs on the reading task's strand: the reads, the
// timer's handler and the token's waiter, so none of it needs a lock. The
// handlers hold the watch alive; `socket` is cleared when the reader goes,
// after which they do nothing.
struct BodyWatch : std::enable_shared_from_this<BodyWatch> {
  using End = BodyReader::End;

  BodyWatch(asio::ip::tcp::socket& s, const asio::any_io_executor& strand, CancellationToken t,
            std::chrono::milliseconds timeout)
      : socket(&s), token(std::move(t)), read_timeout(timeout), timer(strand) {}

  asio::ip::tcp::socket* socket;
  CancellationToken token;
  std::chrono::milliseconds read_timeout;
  asio::steady_timer timer;
  asio::cancellation_signal stop_token_wait;
  bool waiting = false;            // a read waits for the browser
  Clock::time_point wait_started;  // when it began
  std::optional<End> ended;        // what the watch ended reading with

  // The timer never fires later than the deadline of the read waiting now
  // or of any read that waits later: it is set for the deadline of the
  // waiting read, or, with none, for a full timeout from now.
  void arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->on_timer();
    });
  }

  void on_timer() {
    if (socket == nullptr || ended) return;
    const auto now = Clock::now();
    if (!waiting) return arm(now + read_timeout);
    if (now - wait_started < read_timeout) return arm(wait_started + read_timeout);
    end(End::TimedOut);
  }

  // Ends the waiting read, if any; the next read returns `why`.
  void end(End why) {
    if (socket == nullptr || ended) return;
    ended = why;
    asio::error_code ignored;
    socket->cancel(ignored);
  }
};

}  // namespace detail

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> watch_token(std::shared_ptr<detail::BodyWatch> watch) {
  if (watch->socket == nullptr) co_return;  // the reader went before this started
  co_await watch->token.wait();
  watch->end(BodyReader::End::Canceled);
}

}  // namespace

BodyReader::BodyReader(asio::ip::tcp::socket& socket, asio::any_io_executor strand,
                       CancellationToken token, std::chrono::milliseconds read_timeout)
    : socket_(socket),
      watch_(std::make_shared<detail::BodyWatch>(socket, strand, std::move(token), read_timeout)) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  watch_->arm(Clock::now() + read_timeout);
  asio::co_spawn(
      strand, watch_token(watch_),
      asio::bind_cancellation_slot(watch_->stop_token_wait.slot(), [](std::exception_ptr) {}));
}

BodyReader::~BodyReader() {
  watch_->socket = nullptr;
  watch_->timer.cancel();
  watch_->stop_token_wait.emit(asio::cancellation_type::terminal);
  asio::error_code ignored;
  socket_.non_blocking(false, ignored);
}

asio::awaitable<std::variant<std::size_t, BodyReader::End>> BodyReader::read(std::span<char> into) {
  for (;;) {
    if (watch_->ended) co_return *watch_->ended;
    if (watch_->token.is_cancelled()) co_return End::Canceled;
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    if (!ec && n > 0) co_return n;
    if (ec == asio::error::interrupted) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return End::Lost;
    watch_->waiting = true;
    watch_->wait_started = Clock::now();
    auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, kAsTuple);
    watch_->waiting = false;
    if (watch_->ended) co_return *watch_->ended;
    // Not cancelled by the watch: the task itself is being aborted.
    if (waited == asio::error::operation_aborted) throw std::system_error(waited);
    if (waited) co_return End::Lost;
  }
}

}  // namespace wf
