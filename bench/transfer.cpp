// Transfers between two nodes on loopback into tmpfs: one 2 GiB file and
// 10,000 files of 4 KiB. The receiving node runs in a child process so
// that each node's peak resident memory can be read on its own. When an
// OpenSSH server, scp and rsync are installed, the same trees go through
// scp (chacha20-poly1305 and aes128-gcm) and rsync over ssh, to an sshd
// that this program starts on a loopback port with its own host key and
// removes again. Prints MB/s, files/s and each ratio to ours.
//
//   bench_transfer [--wf-only] [folder on tmpfs, default /dev/shm]
//
// --wf-only leaves out the comparison.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "async/race.h"
#include "async/runtime.h"
#include "identity/identity.h"
#include "ipc/request.h"
#include "machine_load.h"
#include "node/node.h"
#include "node/requests.h"
#include "node/transfer_table.h"
#include "platform/process_status.h"
#include "quiet_node.h"
#include "store/atomic_file.h"

namespace {

using namespace wf;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kBigFile = 2ull << 30;
constexpr int kSmallFiles = 10000;
constexpr std::uint64_t kSmallSize = 4096;

void write_config(const std::string& dir, const std::string& name, std::uint16_t port,
                  const std::string& downloads) {
  const std::string text = "{\"display_name\":\"" + name + "\",\"technical_name\":\"" + name +
                           "\",\"tcp_port\":" + std::to_string(port) + ",\"download_dir\":\"" +
                           downloads + "\",\"auto_accept\":true}";
  if (!write_file_atomically(dir + "/config.json", text).ok()) std::abort();
}

void write_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(std::min<std::uint64_t>(size, 1 << 20));
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const std::uint64_t v = (seed + at + i) * 0x9e3779b97f4a7c15ull;
      std::memcpy(&block[i], &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  }
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Resets the peak so that each run is measured on its own.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/clear_refs") << "5";
}

// The child: a receiving node on any free port, which it writes to
// `port_out` once it listens; it runs until it is killed.
[[noreturn]] void run_receiver(const std::string& dir, int port_out) {
  // Ends with the benchmark, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto rt = Runtime::create();
  if (!rt) std::_Exit(1);
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    auto node = co_await start_node((*rt)->handle(), bench::quiet_node_options(dir));
    if (!node) std::_Exit(1);
    const std::uint16_t port = (*node)->tcp_port;
    if (::write(port_out, &port, sizeof port) != sizeof port) std::_Exit(1);
    for (;;) co_await sleep_for(std::chrono::hours(1));
  }());
  std::_Exit(0);
}

asio::awaitable<double> send_and_wait(std::shared_ptr<Node> node, std::string peer, std::string path) {
  auto events = node->subscribe();
  const auto begin = Clock::now();
  Request r;
  r.kind = Request::SendFiles{peer, std::vector<std::string>(1, path)};
  auto reply = co_await handle_request(node, std::move(r));
  if (!reply) std::abort();
  const std::string tid = std::get<Reply::Transfer>(reply->kind).tid;
  for (;;) {
    auto got = co_await events.recv();
    if (!got.has_value()) continue;
    const auto* t = std::get_if<Event::Transfer>(&got.value().kind);
    if (t == nullptr || t->transfer.tid != tid || !is_finished(t->transfer.state)) continue;
    if (t->transfer.state != TransferState::Done) {
      std::fprintf(stderr, "transfer ended %s: %s\n",
                   std::string(transfer_state_name(t->transfer.state)).c_str(),
                   t->transfer.error.value_or("").c_str());
      std::abort();
    }
    co_return Seconds(Clock::now() - begin).count();
  }
}

struct Trees {
  fs::path big;    // one file
  fs::path small;  // a folder of small files
};

Trees make_trees(const fs::path& root) {
  Trees t{root / "big.bin", root / "small"};
  fs::create_directories(t.small);
  write_file(t.big, kBigFile, 1);
  for (int i = 0; i < kSmallFiles; ++i) {
    // Built in steps: g++ 12 warns falsely (-Wrestrict) on "f" + text + ".bin".
    std::string name = "f";
    name += std::to_string(i);
    name += ".bin";
    write_file(t.small / name, kSmallSize, static_cast<std::uint64_t>(i));
  }
  return t;
}

// ---- the same trees through OpenSSH ----

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::optional<double> timed(const std::string& command) {
  const auto begin = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return Seconds(Clock::now() - begin).count();
}

struct Sshd {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string options;  // what ssh and scp are given: key, no host checks
  std::string ssh() const { return "ssh -p " + std::to_string(port) + " " + options; }
  std::string scp() const { return "scp -q -P " + std::to_string(port) + " " + options; }
  bool made_privsep_dir = false;
};

// An sshd started as root refuses to run without its privilege separation
// folder, which the system's ssh service normally makes at its start.
constexpr const char* kPrivsepDir = "/run/sshd";

std::optional<Sshd> start_sshd(const fs::path& dir, std::uint16_t port) {
  fs::create_directories(dir);
  const std::string d = dir.string();
  const std::string keys = "ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " +
                           d + "/user_key && cp " + d + "/user_key.pub " + d + "/authorized_keys";
  if (std::system(keys.c_str()) != 0) return std::nullopt;
  std::ofstream(dir / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                     << "/host_key\nAuthorizedKeysFile " << d
                                     << "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                                        "PasswordAuthentication no\nLogLevel ERROR\nSubsystem sftp internal-sftp\n";
  bool made_privsep_dir = false;
  if (::geteuid() == 0 && !fs::exists(kPrivsepDir)) {
    std::error_code ec;
    made_privsep_dir = fs::create_directory(kPrivsepDir, ec);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // sshd re-executes itself, so it needs its absolute path.
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(), nullptr);
    std::_Exit(127);
  }
  Sshd s{pid, port,
         "-i " + d + "/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR",
         made_privsep_dir};
  for (int i = 0; i < 100; ++i) {
    if (std::system((s.ssh() + " 127.0.0.1 true 2>/dev/null").c_str()) == 0) return s;
    ::usleep(50000);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (made_privsep_dir) fs::remove(kPrivsepDir);
  return std::nullopt;
}

void print_row(const char* what, double seconds, double ours, bool files) {
  const double rate = files ? kSmallFiles / seconds : static_cast<double>(kBigFile) / 1e6 / seconds;
  std::printf("  %-48s %9.1f %s   ours is %.2fx\n", what, rate, files ? "files/s" : "MB/s  ",
              seconds / ours);
}

// A loopback port that is free now, for the sshd.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The same trees through scp with each cipher and through rsync over ssh.
void compare_with_openssh(const fs::path& root, const Trees& trees, std::uint16_t ssh_port,
                          double big_s, double small_s) {
  if (!fs::exists("/usr/sbin/sshd") || !have("scp") || !have("rsync")) {
    std::printf("scp/rsync comparison skipped: openssh-server, scp or rsync is not installed\n");
  } else if (auto sshd = start_sshd(root / "ssh", ssh_port)) {
    const fs::path out = root / "ssh-out";
    std::printf("OpenSSH on the same loopback (ratio: their time / ours):\n");
    for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"}) {
      fs::remove_all(out);
      fs::create_directories(out);
      const std::string scp = sshd->scp() + " -o Ciphers=" + cipher + " ";
      auto big = timed(scp + trees.big.string() + " 127.0.0.1:" + out.string() + "/");
      auto small = timed(scp + "-r " + trees.small.string() + " 127.0.0.1:" + out.string() + "/");
      const std::string name = std::string("scp ") + cipher;
      if (big) print_row((name + ", 2 GiB").c_str(), *big, big_s, false);
      if (small) print_row((name + ", 10,000 files").c_str(), *small, small_s, true);
    }
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string rsync = "rsync -a -e '" + sshd->ssh() + "' ";
    if (auto big = timed(rsync + trees.big.string() + " 127.0.0.1:" + out.string() + "/")) {
      print_row("rsync over ssh, 2 GiB", *big, big_s, false);
    }
    if (auto small = timed(rsync + trees.small.string() + " 127.0.0.1:" + out.string() + "/")) {
      print_row("rsync over ssh, 10,000 files", *small, small_s, true);
    }
    ::kill(sshd->pid, SIGTERM);
    ::waitpid(sshd->pid, nullptr, 0);
    if (sshd->made_privsep_dir) fs::remove(kPrivsepDir);
  } else {
    std::printf("scp/rsync comparison skipped: the sshd did not start\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool compare = true;
  fs::path base = "/dev/shm";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wf-only") == 0) {
      compare = false;
    } else {
      base = argv[i];
    }
  }
  std::string pattern = (base / "wf-bench-transfer-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  const std::string sender_dir = (root / "sender").string(), receiver_dir = (root / "receiver").string();
  fs::create_directories(sender_dir);
  fs::create_directories(receiver_dir);
  const fs::path downloads = root / "downloads";
  write_config(sender_dir, "sender", 0, (root / "unused").string());
  write_config(receiver_dir, "receiver", 0, downloads.string());
  auto receiver_identity = load_or_create_identity(receiver_dir);
  if (!receiver_identity) return 1;
  const std::string receiver_id = receiver_identity->device_id;

  std::printf("writing the trees in %s ...\n", root.c_str());
  std::fflush(stdout);
  const Trees trees = make_trees(root / "source");

  // Forked before any thread exists.
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) run_receiver(receiver_dir, port_pipe[1]);
  ::close(port_pipe[1]);
  std::uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0) {
    std::fprintf(stderr, "the receiving node did not start\n");
    return 1;
  }
  ::close(port_pipe[0]);

  double big_s = 0, small_s = 0;
  long send_rss_big = 0, recv_rss_big = 0, send_rss_small = 0, recv_rss_small = 0;
  {
    auto rt = Runtime::create();
    if (!rt) return 1;
    (*rt)->block_on([&]() -> asio::awaitable<void> {
      auto started = co_await start_node((*rt)->handle(), bench::quiet_node_options(sender_dir));
      if (!started) std::abort();
      std::shared_ptr<Node> node = std::move(*started);
      node->state.with([&](Settings& s) {
        SeenPeer& p = s.state.peers_seen[receiver_id];
        p.name = "receiver";
        p.host = "127.0.0.1";
        p.port = port;
      });
      std::printf("load average before: %s\n", bench::load_average().c_str());
      reset_peak(0);
      reset_peak(child);
      big_s = co_await send_and_wait(node, receiver_id, trees.big.string());
      send_rss_big = testing::status_kib(0, "VmHWM");
      recv_rss_big = testing::status_kib(child, "VmHWM");
      reset_peak(0);
      reset_peak(child);
      small_s = co_await send_and_wait(node, receiver_id, trees.small.string());
      send_rss_small = testing::status_kib(0, "VmHWM");
      recv_rss_small = testing::status_kib(child, "VmHWM");
      std::printf("load average after: %s\n", bench::load_average().c_str());
      co_await stop_node(node);
    }());
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::printf("wf, loopback into tmpfs:\n");
  std::printf("  one file of 2 GiB:        %8.1f MB/s  (%.2f s)  peak RSS sender %llu KiB, receiver %llu KiB\n",
              static_cast<double>(kBigFile) / 1e6 / big_s, big_s,
              static_cast<unsigned long long>(send_rss_big), static_cast<unsigned long long>(recv_rss_big));
  std::printf("  10,000 files of 4 KiB:    %8.1f files/s (%.2f s)  peak RSS sender %llu KiB, receiver %llu KiB\n",
              kSmallFiles / small_s, small_s, static_cast<unsigned long long>(send_rss_small),
              static_cast<unsigned long long>(recv_rss_small));

  if (compare) compare_with_openssh(root, trees, free_port(), big_s, small_s);
  fs::remove_all(root);
  return 0;
}
