// wf-hung-mount: runs a program beside a file system whose reads never
// return, as on a network mount whose server has gone (for the tests of a
// transfer whose file cannot be read to its end).
//
//   wf-hung-mount <mount point> <pid file> <program> [<argument>...]
//
// In a mount namespace of its own, a FUSE file system is mounted on
// <mount point> (an existing folder) and served by a child process. Its
// root holds three files, "large.bin" of 16 MiB, "small.bin" of 1 KiB and
// "partial.bin" of 16 MiB: opening and examining them answer at once;
// reading "partial.bin" gives zero bytes up to its 2 MiB mark (a read across
// the mark gives the bytes before it), and any other read never returns: a
// reader that is interrupted, or whose process ends, keeps waiting in the
// system. The child writes its pid into <pid file> (complete once it is
// there); ending it (any signal) ends the file system, and with it every
// read of it: they fail. It ends by itself once the process that started
// wf-hung-mount (the test) has ended. Then this process becomes <program>,
// which so sees the mount.
//
// Needs root and FUSE; without them it says why on standard error and
// exits with status 77.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kCannotRun = 77;
constexpr std::uint64_t kRootNode = FUSE_ROOT_ID;

struct StuckFile {
  std::uint64_t node;
  const char* name;
  std::uint64_t size;
  std::uint64_t answered;  // the bytes from its start that reads give
};
constexpr StuckFile kFiles[] = {{2, "large.bin", 16 << 20, 0},
                                {3, "small.bin", 1024, 0},
                                {4, "partial.bin", 16 << 20, 2 << 20}};
// Long enough that the system keeps what it was told.
constexpr std::uint64_t kValidSeconds = 3600;

int cannot_run(const std::string& what) {
  const std::string line = "wf-hung-mount: " + what + ": " + std::strerror(errno) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return kCannotRun;
}

fuse_attr attr_of(std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.uid = ::getuid();
  attr.gid = ::getgid();
  attr.blksize = 4096;
  attr.mode = S_IFDIR | 0755;
  attr.nlink = 2;
  for (const StuckFile& file : kFiles) {
    if (file.node != node) continue;
    attr.mode = S_IFREG | 0644;
    attr.nlink = 1;
    attr.size = file.size;
    attr.blocks = (file.size + 511) / 512;
  }
  return attr;
}

// Answers request `unique` with `error` (a negative errno, or 0) and the
// bytes of `body`.
void reply(int fuse, std::uint64_t unique, int error, const void* body = nullptr,
           std::size_t size = 0) {
  fuse_out_header head{};
  head.len = static_cast<std::uint32_t>(sizeof head + size);
  head.error = error;
  head.unique = unique;
  std::vector<char> out(sizeof head + size);
  std::memcpy(out.data(), &head, sizeof head);
  if (size > 0) std::memcpy(out.data() + sizeof head, body, size);
  (void)!::write(fuse, out.data(), out.size());
}

template <class Body>
void reply_with(int fuse, std::uint64_t unique, const Body& body) {
  reply(fuse, unique, 0, &body, sizeof body);
}

void answer(int fuse, const fuse_in_header& in, const char* arg) {
  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init{};
      std::memcpy(&init, arg, sizeof init);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init.max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = 65536;
      out.time_gran = 1;
      reply_with(fuse, in.unique, out);
      return;
    }
    case FUSE_LOOKUP: {
      for (const StuckFile& file : kFiles) {
        if (in.nodeid != kRootNode || std::strcmp(arg, file.name) != 0) continue;
        fuse_entry_out out{};
        out.nodeid = file.node;
        out.generation = 1;
        out.entry_valid = out.attr_valid = kValidSeconds;
        out.attr = attr_of(file.node);
        reply_with(fuse, in.unique, out);
        return;
      }
      reply(fuse, in.unique, -ENOENT);
      return;
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr_valid = kValidSeconds;
      out.attr = attr_of(in.nodeid);
      reply_with(fuse, in.unique, out);
      return;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      fuse_open_out out{};
      out.fh = in.nodeid;
      // Every read comes here, none is served from the system's cache.
      out.open_flags = in.opcode == FUSE_OPEN ? FOPEN_DIRECT_IO : 0;
      reply_with(fuse, in.unique, out);
      return;
    }
    case FUSE_READDIR:  // nothing to list
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_ACCESS: reply(fuse, in.unique, 0); return;
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = out.st.frsize = 4096;
      out.st.namelen = 255;
      reply_with(fuse, in.unique, out);
      return;
    }
    case FUSE_READ: {
      fuse_read_in read{};
      std::memcpy(&read, arg, sizeof read);
      for (const StuckFile& file : kFiles) {
        if (file.node != in.nodeid || read.offset >= file.answered) continue;
        const std::vector<char> zeros(
            std::min<std::uint64_t>(read.size, file.answered - read.offset));
        reply(fuse, in.unique, 0, zeros.data(), zeros.size());
      }
      return;  // past what it answers, a read is never answered
    }
    // An interruption of a read is never answered either; these two take
    // no answer at all.
    case FUSE_INTERRUPT:
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET: return;
    default: reply(fuse, in.unique, -ENOSYS); return;
  }
}

// Writes "<pid>\n" into `path`, whole or not at all.
void write_pid_file(const std::string& path) {
  const std::string temp = path + ".tmp";
  const std::string text = std::to_string(::getpid()) + "\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written) (void)::rename(temp.c_str(), path.c_str());
}

// The child: serves the file system until it is ended, unmounted, or
// `test` (a pidfd) ends.
[[noreturn]] void serve(int fuse, int test, const std::string& pid_file) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  write_pid_file(pid_file);
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 65536 + 4096);
  for (;;) {
    pollfd watched[2] = {{fuse, POLLIN, 0}, {test, POLLIN, 0}};
    if (::poll(watched, test >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (test >= 0 && watched[1].revents != 0) ::_exit(0);
    if ((watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) ::_exit(0);
    const ssize_t n = ::read(fuse, buffer.data(), buffer.size());
    if (n < 0) {
      // A request withdrawn before it was read, or no request after all.
      if (errno == ENOENT || errno == EINTR || errno == EAGAIN) continue;
      ::_exit(0);  // unmounted
    }
    if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof in);
    // A name that a request carries ends with its NUL.
    answer(fuse, in, buffer.data() + sizeof in);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: wf-hung-mount <mount point> <pid file> <program> [<argument>...]\n", stderr);
    return 2;
  }
  const std::string mount_point = argv[1];
  const std::string pid_file = argv[2];
  if (::unshare(CLONE_NEWNS) != 0) return cannot_run("cannot make a mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return cannot_run("cannot make the mounts private");
  }
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return cannot_run("cannot open /dev/fuse");
  const std::string options = "fd=" + std::to_string(fuse) +
                              ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid());
  if (::mount("wf-hung", mount_point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return cannot_run("cannot mount a FUSE file system on " + mount_point);
  }
  // The test's end ends the child: a pidfd of this process's parent.
  const int test = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  const pid_t child = ::fork();
  if (child < 0) return cannot_run("cannot start the file system's server");
  if (child == 0) serve(fuse, test, pid_file);
  ::close(fuse);
  if (test >= 0) ::close(test);
  ::execv(argv[3], argv + 3);
  return cannot_run(std::string("cannot run ") + argv[3]);
}
