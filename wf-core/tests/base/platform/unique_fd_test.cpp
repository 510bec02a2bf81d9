#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "wait_until.h"

namespace wf::platform {
namespace {

bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a new pipe, each in an owner of its own.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

TEST(UniqueFd, AMoveHandsTheDescriptorOverAndItClosesOnce) {
  Pipe p;
  const int fd = p.read_end.release();
  UniqueFd target;
  {
    UniqueFd source(fd);
    target = UniqueFd(std::move(source));
    EXPECT_EQ(source.get(), -1);
    EXPECT_FALSE(source.is_open());
  }
  // The emptied source went without closing what the target holds.
  EXPECT_EQ(target.get(), fd);
  EXPECT_TRUE(is_open_fd(fd));

  // Assigning over a holder closes what it held before.
  Pipe other;
  const int replaced = other.read_end.get();
  UniqueFd holder = std::move(other.read_end);
  holder = std::move(target);
  EXPECT_FALSE(is_open_fd(replaced));
  EXPECT_EQ(holder.get(), fd);
  EXPECT_TRUE(is_open_fd(fd));

  // A holder moved onto itself keeps its descriptor open.
  UniqueFd& same = holder;
  holder = std::move(same);
  EXPECT_EQ(holder.get(), fd);
  EXPECT_TRUE(is_open_fd(fd));

  holder = UniqueFd();
  EXPECT_FALSE(is_open_fd(fd));
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndReleaseClosesNothing) {
  Pipe p;
  const int first = p.read_end.get();
  const int second = p.write_end.release();
  p.read_end.reset(second);
  EXPECT_FALSE(is_open_fd(first));
  EXPECT_TRUE(is_open_fd(second));

  p.read_end.reset(second);  // the one it holds: kept open
  EXPECT_TRUE(is_open_fd(second));

  const int given = p.read_end.release();
  EXPECT_EQ(given, second);
  EXPECT_EQ(p.read_end.get(), -1);
  EXPECT_TRUE(is_open_fd(second));
  p.read_end.reset(given);
  p.read_end.reset();
  EXPECT_FALSE(is_open_fd(second));
}

void ignore_alarm(int) {}

// Installs a SIGALRM handler without SA_RESTART, so that a blocked read
// fails with EINTR, and puts the old one back when it goes.
class InterruptingAlarm {
 public:
  InterruptingAlarm() {
    struct sigaction action {};
    action.sa_handler = ignore_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = ::sigaction(SIGALRM, &action, &old_) == 0;
  }
  ~InterruptingAlarm() {
    if (installed_) ::sigaction(SIGALRM, &old_, nullptr);
  }
  bool installed() const { return installed_; }

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

TEST(RetryOnEintr, RepeatsAReadThatASignalInterrupted) {
  InterruptingAlarm alarm;
  ASSERT_TRUE(alarm.installed());
  Pipe p;
  std::atomic<int> calls = 0;
  const pthread_t reader = ::pthread_self();
  // Interrupts the reader until it has read again after an interruption,
  // then gives it a byte. The byte comes after 30 s all the same, so a read
  // that is not repeated ends the test with a failure, not a hang.
  std::jthread interrupter([&, write_fd = p.write_end.get()] {
    testing::block_until(
        [&] {
          if (calls.load() >= 2) return true;
          ::pthread_kill(reader, SIGALRM);
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5));
    const char byte = 'x';
    (void)!::write(write_fd, &byte, 1);
  });

  char got = 0;
  const ssize_t n = retry_on_eintr([&] {
    calls.fetch_add(1);
    return ::read(p.read_end.get(), &got, 1);
  });
  const int err = errno;
  interrupter.join();
  EXPECT_EQ(n, 1) << "errno " << err;
  EXPECT_EQ(got, 'x');
  EXPECT_GE(calls.load(), 2);
}

TEST(RetryOnEintr, GivesAnyOtherResultAtOnce) {
  Pipe p;
  const char byte = 'y';
  ASSERT_EQ(::write(p.write_end.get(), &byte, 1), 1);
  struct Case {
    int fd;
    ssize_t result;
    int error;
  };
  const Case cases[] = {
      {p.read_end.get(), 1, 0},  // success: the call's own count
      {-1, -1, EBADF},           // another failure, with its errno
  };
  for (const Case& c : cases) {
    int calls = 0;
    char got = 0;
    errno = 0;
    const ssize_t n = retry_on_eintr([&] {
      ++calls;
      return ::read(c.fd, &got, 1);
    });
    EXPECT_EQ(n, c.result) << c.fd;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.fd;
    }
    EXPECT_EQ(calls, 1) << c.fd;
  }
}

}  // namespace
}  // namespace wf::platform
