// The program's own path and detached programs, on this system.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process_status.h"
#include "store/temp_dir.h"
#include "wait_until.h"

namespace wf::platform {
namespace {

using testing::read_bytes;
using testing::status_field;
using testing::TempDir;

TEST(Platform, OwnProgramPathIsThisTestProgram) {
  std::optional<std::string> path = own_program_path();
  ASSERT_TRUE(path.has_value());
  char* real = ::realpath(path->c_str(), nullptr);
  ASSERT_NE(real, nullptr) << *path;
  const std::string canonical = real;
  std::free(real);
  EXPECT_TRUE(canonical.ends_with("/wf-base-tests")) << canonical;
  struct stat mine {
  }, reported{};
  ASSERT_EQ(::stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(::stat(path->c_str(), &reported), 0);
  EXPECT_EQ(mine.st_ino, reported.st_ino);
}

// Blocks `signal` in the calling thread while it lives, as a thread of a
// program may.
class BlockedSignal {
 public:
  explicit BlockedSignal(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~BlockedSignal() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// The child of this process whose command line names `path`, once it has
// started that program; 0 when none does within 30 s.
pid_t child_running(const std::string& path) {
  pid_t found = 0;
  testing::block_until(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          const std::string pid = entry.path().filename().string();
          if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
          const std::optional<std::string> parent = status_field(std::stoi(pid), "PPid");
          if (parent != std::to_string(::getpid())) continue;
          const std::string cmdline = read_bytes("/proc/" + pid + "/cmdline");
          if (cmdline.find(path) == std::string::npos) continue;
          found = std::stoi(pid);
          break;
        }
        return found != 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  return found;
}

TEST(Platform, SpawnedProgramIsDetachedWithNullStreams) {
  TempDir dir;
  // A program that keeps running and leaves its signal mask as it got it
  // (a shell would clear it): `tail -f` of the script itself.
  const std::string script = dir / "follow";
  testing::write_bytes(script, "#!/usr/bin/tail -f\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  {
    // The thread that spawns blocks a signal, as a runtime's thread may.
    BlockedSignal blocked(SIGTERM);
    ASSERT_TRUE(spawn_detached(script).ok());
  }
  const pid_t child = child_running(script);
  ASSERT_NE(child, 0);
  // Ended and reaped on every path.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  const std::string proc = "/proc/" + std::to_string(child);
  for (int fd : {0, 1, 2}) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec), "/dev/null")
        << fd << " " << ec.message();
  }
  EXPECT_EQ(::getsid(child), child);  // it leads a session of its own
  EXPECT_EQ(status_field(child, "SigBlk"), "0000000000000000");
}

TEST(Platform, SpawnFailsForAMissingProgram) {
  TempDir dir;
  Status spawned = spawn_detached(dir / "missing");
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().kind(), ErrorKind::NotFound) << spawned.error().full_text();
}

// A process has ended once all its threads have: not while its main
// thread has ended (only its exit status is left of it) and another
// thread still waits, as one stuck in a read may.
TEST(Platform, AProcessHasEndedOnceAllItsThreadsHave) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[1]);
    std::thread([fd = pipe_fds[0]] {
      char byte = 0;
      (void)!::read(fd, &byte, 1);
      ::_exit(0);
    }).detach();
    ::syscall(SYS_exit, 0);  // the main thread alone
  }
  ::close(pipe_fds[0]);
  // The child, ended and reaped on every path (only a pid of a child of
  // this test is ever signalled).
  struct Child {
    pid_t pid;
    int write_end;
    bool reaped = false;
    ~Child() {
      if (write_end >= 0) ::close(write_end);
      if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } owned{child, pipe_fds[1]};
  ASSERT_TRUE(testing::block_until([&] {
    const std::optional<std::string> state = status_field(child, "State");
    return state && state->starts_with("Z");
  }));
  EXPECT_FALSE(process_has_ended(child));
  // The waiting thread's read ends, and with it the process.
  ::close(owned.write_end);
  owned.write_end = -1;
  EXPECT_TRUE(testing::block_until([&] { return process_has_ended(child); }));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  owned.reaped = true;
  EXPECT_TRUE(process_has_ended(child));
}

TEST(Platform, TheProcessAtTheOtherEndOfALocalSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(socket_peer_pid(fds[0]), std::optional<pid_t>(::getpid()));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(socket_peer_pid(-1), std::nullopt);
}

// The process that holds a file's lock, and the program it runs: not a
// process waiting for that lock, not a lock on another file of the folder.
TEST(Platform, TheHolderOfAFileLockAndItsProgram) {
  TempDir dir;
  const std::string held = dir / "held", other = dir / "other";
  testing::write_bytes(other, "");
  EXPECT_EQ(lock_holder(held), std::nullopt);  // no such file
  const UniqueFd mine(::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(mine.is_open());
  EXPECT_EQ(lock_holder(held), std::nullopt);  // not locked
  ASSERT_EQ(::flock(mine.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(lock_holder(held), std::optional<pid_t>(::getpid()));
  EXPECT_EQ(lock_holder(other), std::nullopt);

  // A child waits for the lock, then holds it until it is ended.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  // Ended and reaped on every path (only a pid of a child of this test is
  // ever signalled).
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  // "1: -> FLOCK  ADVISORY  WRITE <pid> ...": the child waits.
  const std::string waiting = "-> FLOCK  ADVISORY  WRITE " + std::to_string(child) + " ";
  ASSERT_TRUE(testing::block_until(
      [&] { return read_bytes("/proc/locks").find(waiting) != std::string::npos; }));
  EXPECT_EQ(lock_holder(held), std::optional<pid_t>(::getpid()));

  ::flock(mine.get(), LOCK_UN);
  ASSERT_TRUE(testing::block_until([&] { return lock_holder(held) == child; }));
  // A child made by fork runs this program too.
  EXPECT_EQ(process_program_path(child), own_program_path());
  EXPECT_EQ(process_program_path(::getpid()), own_program_path());
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  reaper.pid = -1;
  EXPECT_EQ(process_program_path(child), std::nullopt);
  EXPECT_EQ(lock_holder(held), std::nullopt);
}

}  // namespace
}  // namespace wf::platform
