/*
 * Spawns a child with its standard output and error on two pipes, and collects what it prints in a
 * handle that owns the process id and the read ends. Reading goes through read_some, which serves
 * both pipes together, so a child blocked on one full pipe cannot stall a reader waiting on the
 * other. The process id carries the state: positive while there is a child to signal or reap, -1
 * after a failed start, a move or wait(). wait() moves the collected text into its result, so
 * out() and err() are to be read before it.
 */
#include "run_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <csignal>
#include <utility>

extern char** environ;

namespace wf::testing {

namespace {

// The current environment with `changes` applied, as NAME=value texts.
std::vector<std::string> environment_with(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const EnvChange& c : changes) {
      // The '=' keeps a change to "HOME" from also dropping an entry such as "HOMEDIR=/x".
      if (entry.starts_with(c.name + '=')) {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const EnvChange& c : changes) {
    // A change without a value stays dropped, while an empty text still sets the variable, as
    // "NAME=".
    if (c.value) env.push_back(c.name + "=" + *c.value);
  }
  return env;
}

// The pointers lead into the strings' own buffers, so `texts` must outlive the result unchanged;
// the null ends the list for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads what the pipes hold, waiting at most `timeout_ms` (-1: no limit) for
// the first of them to have something; a pipe at its end gets fd -1.
// Returns false when nothing came in time.
bool read_some(platform::UniqueFd& out_fd, platform::UniqueFd& err_fd, std::string& out,
               std::string& err, int timeout_ms) {
  pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  platform::UniqueFd* open_fds[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  const int ready = ::poll(fds, 2, timeout_ms);
  if (ready < 0 && errno != EINTR) ADD_FAILURE() << "poll: " << std::strerror(errno);
  // An interrupted poll also counts as nothing read; callers loop and work out the time left
  // again.
  if (ready <= 0) return false;
  for (int i = 0; i < 2; ++i) {
    // poll skips a negative descriptor. A hang-up without data also sets revents, and the read
    // below then finds the end.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    const ssize_t n = platform::retry_on_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else {
      // A read error closes the pipe just as its end does, so drain cannot loop on it.
      open_fds[i]->reset();
    }
  }
  return true;
}

// Reads both pipes until each reaches its end, whichever fills first.
void drain(platform::UniqueFd& out_fd, platform::UniqueFd& err_fd, std::string& out,
           std::string& err) {
  while (out_fd.is_open() || err_fd.is_open()) read_some(out_fd, err_fd, out, err, -1);
}

}  // namespace

RunningProgram start_program(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<EnvChange>& env) {
  int out_ends[2], err_ends[2];
  // Close-on-exec leaves the child only the copies dup2 makes at 1 and 2; a stray write end in
  // another child would hold back the end of the stream.
  if (::pipe2(out_ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return RunningProgram(-1, {}, {});
  }
  platform::UniqueFd out_pipe[2] = {platform::UniqueFd(out_ends[0]),
                                    platform::UniqueFd(out_ends[1])};
  if (::pipe2(err_ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return RunningProgram(-1, {}, {});
  }
  platform::UniqueFd err_pipe[2] = {platform::UniqueFd(err_ends[0]),
                                    platform::UniqueFd(err_ends[1])};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1].get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1].get(), 2);

  std::vector<std::string> argv_texts{path};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = environment_with(env);
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The pipe ends only when no write end is open, so the parent's copies must go or drain would
  // wait forever.
  out_pipe[1].reset();
  err_pipe[1].reset();
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(rc);
    return RunningProgram(-1, {}, {});
  }
  return RunningProgram(pid, std::move(out_pipe[0]), std::move(err_pipe[0]));
}

// The source gets -1, so its destructor does not kill the child that now belongs here.
RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

bool RunningProgram::wait_for_output(std::string_view text, int timeout_ms, bool from_err) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string& stream = from_err ? err_ : out_;
  for (;;) {
    // Searches all text kept so far, so a match split over two reads is found, and so is one that
    // came just before the stream closed.
    if (stream.find(text) != std::string::npos) return true;
    if (!(from_err ? err_fd_ : out_fd_).is_open()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Output on either pipe ends this read; after 300 ms of a 1000 ms timeout the next one waits
    // at most 700.
    read_some(out_fd_, err_fd_, out_, err_, static_cast<int>(left.count()));
  }
}

// kill() with -1 would signal every process it may reach, hence the need for started().
void RunningProgram::send_signal(int signal_number) const { ::kill(pid_, signal_number); }

ProgramRun RunningProgram::wait() {
  ProgramRun run;
  if (pid_ <= 0) return run;
  // Comes before waitpid, as a child blocked on a full pipe would never exit.
  drain(out_fd_, err_fd_, out_, err_);
  run.out = std::move(out_);
  run.err = std::move(err_);
  int status = 0;
  if (platform::retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); }) < 0) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    pid_ = -1;
    return run;
  }
  // Once reaped, the id may be given to another process, which the destructor must not kill.
  pid_ = -1;
  // An exit with 3 gives exit_status 3 and signal 0; a SIGKILL leaves exit_status -1 and sets
  // signal 9.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

ProgramRun RunningProgram::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return wait();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_fd_.is_open() || err_fd_.is_open()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the program did not end within " << limit.count()
                    << " ms and was killed; until then it printed on its standard output \"" << out_
                    << "\" and on its standard error \"" << err_ << "\"";
      ::kill(pid_, SIGKILL);
      // wait() below still collects the remaining output and reaps the killed program.
      break;
    }
    read_some(out_fd_, err_fd_, out_, err_, static_cast<int>(left.count()));
  }
  return wait();
}

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<EnvChange>& env) {
  RunningProgram program = start_program(path, args, env);
  if (!program.started()) return ProgramRun{};
  return program.wait();
}

}  // namespace wf::testing
