// The program's own path and detached programs, on this system.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "store/temp_dir.h"

namespace wf::platform {
namespace {

using testing::exists;
using testing::read_bytes;
using testing::TempDir;

TEST(Platform, OwnProgramPathIsThisTestProgram) {
  std::optional<std::string> path = own_program_path();
  ASSERT_TRUE(path.has_value());
  char* real = ::realpath(path->c_str(), nullptr);
  ASSERT_NE(real, nullptr) << *path;
  const std::string canonical = real;
  std::free(real);
  EXPECT_TRUE(canonical.ends_with("/wf-base-tests")) << canonical;
  struct stat mine {}, reported {};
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

TEST(Platform, SpawnedProgramIsDetachedWithNullStreams) {
  TempDir dir;
  const std::string script = dir / "report.sh";
  // The program reports its own standard streams (read before any
  // redirection), whether it leads a session of its own, and the signals it
  // blocks; the report appears in one step.
  testing::write_bytes(script,
                       "#!/bin/sh\n"
                       "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                       "echo \"$streams\" > \"$0.tmp\"\n"
                       "test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ && echo leader >> \"$0.tmp\"\n"
                       "grep SigBlk /proc/$$/status >> \"$0.tmp\"\n"
                       "mv \"$0.tmp\" \"$0.out\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  {
    BlockedSignal blocked(SIGTERM);
    ASSERT_TRUE(spawn_detached(script).ok());
  }
  const std::string report = script + ".out";
  // The program runs on its own: nothing to wait for but its file.
  for (int i = 0; i < 3000 && !exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_bytes(report),
            "/dev/null\n/dev/null\n/dev/null\nleader\nSigBlk:\t0000000000000000\n");
}

TEST(Platform, SpawnFailsForAMissingProgram) {
  TempDir dir;
  Status spawned = spawn_detached(dir / "missing");
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().kind(), ErrorKind::NotFound) << spawned.error().full_text();
}

}  // namespace
}  // namespace wf::platform
