// One owner for a file descriptor, and the repetition of a system call that
// a signal interrupted.
//
// UniqueFd holds at most one descriptor (-1 for none) and closes it when it
// goes. It is move-only: a move hands the descriptor over and leaves the
// source holding none, so each descriptor is closed exactly once. close() is
// never repeated after EINTR: on Linux the descriptor is released even then,
// and a second close could hit a descriptor another thread just opened.
//
// retry_on_eintr(fn) calls `fn` (a system call returning -1 with errno set
// on failure) again for as long as it fails with EINTR, and gives the first
// other result; errno is the call's own when that result is -1.
//
// Neither keeps state beyond the descriptor; a UniqueFd is used by one
// thread at a time, like any other value.
#pragma once

#include <cerrno>
#include <concepts>
#include <type_traits>
#include <utility>

namespace wf::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned here; -1 when there is none.
  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it now.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any, and unless it is `fd` itself) and
  // takes `fd` in its place.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

template <class F>
requires std::signed_integral<std::invoke_result_t<F&>>
auto retry_on_eintr(F&& fn) {
  for (;;) {
    const auto result = fn();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace wf::platform
