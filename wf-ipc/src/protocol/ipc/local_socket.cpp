/*
 * Opens, adopts and duplicates Unix stream sockets, and cuts the bytes they receive into lines.
 * The duplicate made for a second socket object passes through adopt_socket, which moves ownership
 * of a descriptor into an Asio socket. The line reader keeps what is left of one read in its
 * chunk, so one read may yield several lines and one line may take several reads.
 */
#include "ipc/local_socket.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace wf {

Error io_error(const asio::error_code& ec) {
  // Asio's own conditions, such as eof, have other categories, and their values are not errno
  // numbers.
  if (ec.category() == asio::error::get_system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

Result<int> open_local_socket(bool non_blocking) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return Error::last_os_error();
  platform::UniqueFd owned(fd);
#else
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Error::last_os_error();
  platform::UniqueFd owned(fd);
  bool set = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
  if (set && non_blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags as a whole, so O_NONBLOCK is added to those just read.
    set = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }
  if (!set) return Error::last_os_error();
#endif
  if (Status quiet = platform::suppress_sigpipe(fd); !quiet) return quiet.error();
  return owned.release();
}

Result<LocalSocket> adopt_socket(const asio::any_io_executor& executor, int fd) {
  platform::UniqueFd owned(fd);
  LocalSocket socket(executor);
  asio::error_code ec;
  // Until this succeeds `owned` keeps the descriptor and closes it on return; releasing it earlier
  // would leak it on failure.
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return io_error(ec);
  (void)owned.release();  // the socket owns it now
  return socket;
}

Result<LocalSocket> duplicate_socket(LocalSocket& socket) {
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::last_os_error();
  return adopt_socket(socket.get_executor(), fd);
}

asio::awaitable<Result<std::optional<std::string_view>>> LineReader::next() {
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  // The buffer is kept for the next line unless one very long line grew it:
  // a connection should not hold megabytes for good after one.
  if (line_.capacity() > kKeptLineBytes) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
  for (;;) {
    if (begin_ == end_) {
      // Asio does not report the end of a stream twice: a read after it
      // would wait for ever.
      if (ended_) co_return std::nullopt;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), kAsTuple);
      if (ec == asio::error::eof) {
        ended_ = true;
        // A cut-off last line goes out first; the next call clears it, finds the chunk used up and
        // `ended_` set, and returns nothing.
        if (line_.empty()) co_return std::nullopt;
        co_return std::optional<std::string_view>(line_);
      }
      if (ec) co_return io_error(ec);
      begin_ = 0;
      end_ = n;
    }
    const char* start = chunk_.data() + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    // With "ab\ncd" in the chunk, the first call takes 3 bytes and returns "ab\n"; the next takes
    // "cd" and reads on.
    const std::size_t take =
        newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - begin_;
    line_.append(start, take);
    begin_ += take;
    // Tested before the newline, so a complete line that is too long is refused as well; one of
    // exactly `max_line_` bytes passes.
    if (line_.size() > max_line_) co_return Error("message too large", ErrorKind::InvalidData);
    if (newline) co_return std::optional<std::string_view>(line_);
  }
}

}  // namespace wf
