// Transfers between two nodes on loopback, each beside its references in the
// same round. The receiving node runs in a child process, so that each
// node's memory can be read on its own. Cases:
//
//   big    one file of 2 GiB; beside scp with the ciphers chacha20-poly1305
//          and aes128-gcm, a plain TCP copy of the same file (read, sent,
//          received, written, synced) and SHA-256 of as many bytes on one
//          core (the copy and the digest are ceilings, not rivals)
//   small  20,000 files of 1 KiB in one folder; beside rsync -a over ssh and
//          tar piped to ssh
//   many   the same 20,000 files sent five times (100,000 files); beside
//          five rsyncs and five tars; prints the sending node's resident
//          memory after each send beside what its heap holds in use
//
// Each of our runs also prints how many cores each side kept busy (its CPU
// seconds over the run's time) and each side's peak resident memory.
//
// The trees are made on tmpfs; the receiving folders (ours and the
// references') are on tmpfs too, or with --disk on a real disk: a folder
// beside this program (the build folder) unless one is given. On a disk
// every reference is followed by `sync -f` of the receiving folder, as our
// receiver syncs each file before it confirms it.
//
// scp, rsync and tar go to an sshd that this program starts on a free
// loopback port with its own keys. When run as root, that sshd runs in a
// mount namespace of its own where the user's login shell is /bin/sh, so
// that no session pays for the start-up of the user's ~/.bashrc; otherwise
// the time of `ssh host true`, measured in the same round, is taken off each
// session. That time is printed either way.
//
// Each figure is printed per round with the ratio of ours to it, then the
// median of the rounds; the load average before and after each round.
//
//   bench_transfer [--rounds N] [--cases big,small,many] [--disk [FOLDER]]
//                  [--wf-only] [--pause] [--tmpfs FOLDER] [--workers N]
//                  [--default-arenas]
//
// Defaults: one round of big and small into tmpfs (/dev/shm). --wf-only
// leaves out the references; --pause stops before each case's sends,
// printing the process ids of both nodes, and right after them, each time
// until a line is read from the standard input (to attach a profiler and
// stop it again). --workers gives each node's runtime N threads instead of
// one per core, to see what the hops between threads cost. Both nodes set
// up the allocator as the service does at its start; --default-arenas
// leaves its number of heaps at the C library's default, to see what that
// setting changes.
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "async/runtime.h"
#include "cpu_time.h"
#include "figures.h"
#include "identity/identity.h"
#include "ipc/request.h"
#include "machine_load.h"
#include "node/node.h"
#include "node/requests.h"
#include "node/transfer_table.h"
#include "plain_copy.h"
#include "platform/memory.h"
#include "platform/process_status.h"
#include "quiet_node.h"
#include "store/atomic_file.h"

namespace {

using namespace wf;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kBigFile = 2ull << 30;
constexpr int kSmallFiles = 20000;
constexpr std::uint64_t kSmallSize = 1024;
constexpr int kManySends = 5;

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
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  }
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Resets the peak so that each run is measured on its own.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/clear_refs")
      << "5";
}

// The child: a receiving node on any free port, which it writes to
// `port_out` once it listens; it runs until it is killed.
[[noreturn]] void run_receiver(const std::string& dir, int port_out, unsigned workers) {
  // Ends with the benchmark, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto rt = Runtime::create(workers);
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

asio::awaitable<double> send_and_wait(std::shared_ptr<Node> node, std::string peer,
                                      std::string path) {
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
    const auto* t = std::get_if<Event::Transfer>(&got.value()->kind);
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

// ---- what is measured, and how it is printed ----

enum class Case { Big, Small, Many };

struct CaseInfo {
  const char* name;
  const char* title;
  const char* unit;  // "MB/s" or "files/s"
  double amount;     // MB or files moved by one run of the case
};

CaseInfo info_of(Case c) {
  switch (c) {
    case Case::Big:
      return {"big", "one file of 2 GiB", "MB/s", static_cast<double>(kBigFile) / 1e6};
    case Case::Small: return {"small", "20,000 files of 1 KiB", "files/s", kSmallFiles};
    case Case::Many:
      return {"many", "100,000 files of 1 KiB (five sends of 20,000)", "files/s",
              static_cast<double>(kSmallFiles) * kManySends};
  }
  std::abort();
}

// The rates of one case over the rounds: ours first, then each reference
// in the order they were first measured.
struct CaseFigures {
  std::vector<double> ours;
  std::vector<std::string> names;
  std::map<std::string, std::vector<double>> rates;
  void add(const std::string& name, double rate) {
    if (rates.find(name) == rates.end()) names.push_back(name);
    rates[name].push_back(rate);
  }
};

void print_reference(const CaseInfo& info, const std::string& name, double rate, double ours) {
  std::printf("    %-44s %10.1f %-7s  ours / it: %.2f\n", name.c_str(), rate, info.unit,
              ours / rate);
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

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Sshd {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string options;  // what ssh and scp are given: key, no host checks
  // Whether sessions start in /bin/sh instead of the user's login shell.
  bool quick_shell = false;
  bool made_privsep_dir = false;
  std::string ssh() const { return "ssh -p " + std::to_string(port) + " " + options; }
  std::string scp() const { return "scp -q -P " + std::to_string(port) + " " + options; }
};

// An sshd started as root refuses to run without its privilege separation
// folder, which the system's ssh service normally makes at its start.
constexpr const char* kPrivsepDir = "/run/sshd";

// A copy of the system's user list in which the user running this program
// has /bin/sh as login shell.
bool write_quick_passwd(const fs::path& path) {
  std::ifstream in("/etc/passwd");
  std::ofstream out(path);
  const passwd* me = ::getpwuid(::geteuid());
  if (!in || !out || me == nullptr) return false;
  const std::string prefix = std::string(me->pw_name) + ":";
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) {
      const std::size_t shell = line.rfind(':');
      line = line.substr(0, shell + 1) + "/bin/sh";
      found = true;
    }
    out << line << '\n';
  }
  return found && static_cast<bool>(out.flush());
}

// In the sshd's child before it runs sshd: a mount namespace of its own in
// which `passwd` stands for /etc/passwd. Nothing changes outside it, and it
// ends with the sshd.
bool enter_quick_shell_namespace(const std::string& passwd) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

void stop_sshd(Sshd& sshd) {
  ::kill(sshd.pid, SIGTERM);
  ::waitpid(sshd.pid, nullptr, 0);
  if (sshd.made_privsep_dir) fs::remove(kPrivsepDir);
}

std::optional<Sshd> start_sshd(const fs::path& dir, std::uint16_t port) {
  fs::create_directories(dir);
  const std::string d = dir.string();
  const std::string keys = "ssh-keygen -q -t ed25519 -N '' -f " + d +
                           "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + d +
                           "/user_key && cp " + d + "/user_key.pub " + d + "/authorized_keys";
  if (std::system(keys.c_str()) != 0) return std::nullopt;
  std::ofstream(dir / "sshd_config")
      << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
      << "/host_key\nAuthorizedKeysFile " << d
      << "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
         "PasswordAuthentication no\nLogLevel ERROR\nSubsystem sftp internal-sftp\n";
  const std::string passwd = d + "/passwd";
  const bool try_quick_shell = ::geteuid() == 0 && write_quick_passwd(passwd);
  bool made_privsep_dir = false;
  if (::geteuid() == 0 && !fs::exists(kPrivsepDir)) {
    std::error_code ec;
    made_privsep_dir = fs::create_directory(kPrivsepDir, ec);
  }
  // The child tells through this pipe whether it entered its namespace.
  int told[2];
  if (::pipe(told) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(told[0]);
    const char quick = try_quick_shell && enter_quick_shell_namespace(passwd) ? 1 : 0;
    if (::write(told[1], &quick, 1) != 1) std::_Exit(127);
    ::close(told[1]);
    // sshd re-executes itself, so it needs its absolute path.
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(),
            nullptr);
    std::_Exit(127);
  }
  ::close(told[1]);
  char quick = 0;
  if (::read(told[0], &quick, 1) != 1) quick = 0;
  ::close(told[0]);
  Sshd s{
      pid, port,
      "-i " + d +
          "/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR",
      quick == 1, made_privsep_dir};
  for (int i = 0; i < 100; ++i) {
    if (std::system((s.ssh() + " 127.0.0.1 true 2>/dev/null").c_str()) == 0) return s;
    ::usleep(50000);
  }
  stop_sshd(s);
  return std::nullopt;
}

// A loopback port that is free now, for the sshd.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// ---- one run ----

struct Options {
  int rounds = 1;
  std::vector<Case> cases{Case::Big, Case::Small};
  bool compare = true;
  bool pause = false;
  bool disk = false;
  unsigned workers = 0;  // each node's runtime threads; 0: one per core
  bool default_arenas = false;
  fs::path tmpfs = "/dev/shm";
  fs::path disk_folder;  // empty: beside this program
};

struct Bench {
  Options options;
  fs::path root;          // on tmpfs: the trees and both nodes' data folders
  fs::path receive_root;  // where the receiving folders are (tmpfs or disk)
  fs::path downloads;     // the receiving node's download folder
  fs::path big;           // the big file
  fs::path small;         // the folder of small files
  pid_t receiver = -1;
  std::optional<Sshd> sshd;
  std::map<Case, CaseFigures> figures;
};

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

// With --pause: stops until a line is read, before and after our sends.
void wait_for_enter(const std::string& what) {
  std::printf("  pause %s; press Enter to go on\n", what.c_str());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
}

// A session's extra cost to take off its time: the login start-up measured
// in this round when the sshd could not be given a quick shell.
struct SshCost {
  double login_s = 0;
  double taken_off = 0;
};

SshCost measure_ssh_start(const Sshd& sshd) {
  SshCost cost;
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    if (auto t = timed(sshd.ssh() + " 127.0.0.1 true")) times.push_back(*t);
  }
  cost.login_s = bench::median(times);
  cost.taken_off = sshd.quick_shell ? 0 : cost.login_s;
  std::printf("    (ssh 127.0.0.1 true: %.3f s, %s)\n", cost.login_s,
              sshd.quick_shell ? "login shell /bin/sh, nothing taken off"
                               : "taken off each ssh session below");
  return cost;
}

// Runs `command` `sessions` times' worth of ssh sessions as one reference;
// adds `sync -f` of `target` on a disk. The rate, or nothing on a failure.
std::optional<double> reference_seconds(Bench& b, const std::vector<std::string>& commands,
                                        const fs::path& target, const SshCost& cost) {
  double total = 0;
  for (const std::string& command : commands) {
    std::string line = command;
    if (b.options.disk) line += " && sync -f " + quoted(target.string());
    auto t = timed(line);
    if (!t) return std::nullopt;
    total += *t - cost.taken_off;
  }
  return total;
}

void measure_references(Bench& b, Case c, double ours) {
  const CaseInfo info = info_of(c);
  CaseFigures& fig = b.figures[c];
  const fs::path out = b.receive_root / "reference-out";
  auto note = [&](const std::string& name, std::optional<double> seconds) {
    fs::remove_all(out);
    if (!seconds || *seconds <= 0) {
      std::printf("    %-44s failed\n", name.c_str());
      return;
    }
    const double rate = info.amount / *seconds;
    fig.add(name, rate);
    print_reference(info, name, rate, ours);
  };
  auto fresh = [&](const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
  };

  if (c == Case::Big) {
    note("plain TCP copy (ceiling)",
         bench::plain_tcp_copy(b.big.string(), (fresh(out) / "copy.bin").string()).count());
    note("SHA-256 on one core (ceiling)", bench::sha256_one_core(kBigFile).count());
  }
  if (!b.sshd) return;
  const SshCost cost = measure_ssh_start(*b.sshd);
  const std::string host = "127.0.0.1:";
  if (c == Case::Big) {
    for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"}) {
      const std::string scp = b.sshd->scp() + " -o Ciphers=" + cipher + " ";
      fresh(out);
      note(std::string("scp ") + cipher,
           reference_seconds(
               b, {scp + quoted(b.big.string()) + " " + host + quoted(out.string() + "/")}, out,
               cost));
    }
    return;
  }
  const int sends = c == Case::Many ? kManySends : 1;
  std::vector<std::string> rsyncs, tars;
  for (int i = 0; i < sends; ++i) {
    const std::string target = (out / std::to_string(i)).string();
    rsyncs.push_back("rsync -a -e " + quoted(b.sshd->ssh()) + " " + quoted(b.small.string()) + " " +
                     host + quoted(target + "/"));
    tars.push_back("tar -C " + quoted(b.small.parent_path().string()) + " -cf - " +
                   quoted(b.small.filename().string()) + " | " + b.sshd->ssh() + " 127.0.0.1 " +
                   quoted("mkdir -p " + target + " && tar -C " + target + " -xf -"));
  }
  fresh(out);
  note("rsync -a over ssh" + std::string(b.options.disk ? ", then sync" : ""),
       reference_seconds(b, rsyncs, out, cost));
  fresh(out);
  note("tar piped to ssh" + std::string(b.options.disk ? ", then sync" : ""),
       reference_seconds(b, tars, out, cost));
}

asio::awaitable<void> run_case(Bench& b, std::shared_ptr<Node> node, std::string receiver_id,
                               Case c) {
  const CaseInfo info = info_of(c);
  const std::string source = c == Case::Big ? b.big.string() : b.small.string();
  const int sends = c == Case::Many ? kManySends : 1;
  if (b.options.pause) {
    wait_for_enter(std::string("before ") + info.name + ": sender pid " +
                   std::to_string(::getpid()) + ", receiver pid " + std::to_string(b.receiver));
  }
  reset_peak(0);
  reset_peak(b.receiver);
  double seconds = 0;
  std::ostringstream memory;
  const double sender_cpu = bench::own_cpu_s(), receiver_cpu = bench::process_cpu_s(b.receiver);
  for (int i = 0; i < sends; ++i) {
    seconds += co_await send_and_wait(node, receiver_id, source);
    if (c == Case::Many) {
      // Resident memory beside what the heap holds in use: a gap that grows
      // is memory freed but kept by the allocator, a heap that grows is
      // memory still referenced.
      const struct mallinfo2 heap = ::mallinfo2();
      memory << (i == 0 ? "" : ", ") << testing::status_kib(0, "VmRSS") / 1024
             << " MiB (heap in use " << (heap.uordblks + heap.hblkhd) / (1 << 20) << " MiB)";
    }
  }
  const double rate = info.amount / seconds;
  b.figures[c].ours.push_back(rate);
  std::printf("  %s: ours %.1f %s (%.2f s)\n", info.title, rate, info.unit, seconds);
  std::printf(
      "    cores busy: sender %.2f, receiver %.2f; peak RSS: sender %ld MiB, receiver %ld MiB\n",
      (bench::own_cpu_s() - sender_cpu) / seconds,
      (bench::process_cpu_s(b.receiver) - receiver_cpu) / seconds,
      testing::status_kib(0, "VmHWM") / 1024, testing::status_kib(b.receiver, "VmHWM") / 1024);
  if (c == Case::Many) {
    std::printf("    sender VmRSS after each send: %s\n", memory.str().c_str());
    // What of it the allocator gives back when asked.
    ::malloc_trim(0);
    std::printf("    sender VmRSS after malloc_trim: %ld MiB\n",
                testing::status_kib(0, "VmRSS") / 1024);
  }
  if (b.options.pause) wait_for_enter(std::string("after ") + info.name);
  empty_folder(b.downloads);
  if (b.options.compare) measure_references(b, c, rate);
  std::fflush(stdout);
}

void print_summary(const Bench& b) {
  std::printf("median of %d round(s), receiving into %s (%s):\n", b.options.rounds,
              b.receive_root.c_str(), bench::file_system_of(b.receive_root.string()).c_str());
  for (Case c : b.options.cases) {
    const CaseInfo info = info_of(c);
    const auto it = b.figures.find(c);
    if (it == b.figures.end()) continue;
    const double ours = bench::median(it->second.ours);
    std::printf("  %s: ours %.1f %s\n", info.title, ours, info.unit);
    for (const std::string& name : it->second.names) {
      print_reference(info, name, bench::median(it->second.rates.at(name)), ours);
    }
  }
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc && argv[i + 1][0] != '-';
    if (a == "--rounds" && has_value) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--cases" && has_value) {
      o.cases.clear();
      std::istringstream list(argv[++i]);
      std::string name;
      while (std::getline(list, name, ',')) {
        if (name == "big") {
          o.cases.push_back(Case::Big);
        } else if (name == "small") {
          o.cases.push_back(Case::Small);
        } else if (name == "many") {
          o.cases.push_back(Case::Many);
        } else {
          return std::nullopt;
        }
      }
    } else if (a == "--disk") {
      o.disk = true;
      if (has_value) o.disk_folder = argv[++i];
    } else if (a == "--tmpfs" && has_value) {
      o.tmpfs = argv[++i];
    } else if (a == "--workers" && has_value) {
      o.workers = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--default-arenas") {
      o.default_arenas = true;
    } else if (a == "--wf-only") {
      o.compare = false;
    } else if (a == "--pause") {
      o.pause = true;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::optional<fs::path> make_folder(const fs::path& base) {
  std::string pattern = (base / "wf-bench-transfer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
    return std::nullopt;
  }
  return fs::path(pattern);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(
        stderr,
        "usage: bench_transfer [--rounds N] [--cases big,small,many] [--disk [FOLDER]] [--wf-only] "
        "[--pause] [--tmpfs FOLDER] [--workers N] [--default-arenas]\n");
    return 2;
  }
  Bench b;
  b.options = *parsed;
  // As the service starts; the receiving node's process inherits it.
  platform::keep_allocator_limits();
  if (!b.options.default_arenas) platform::limit_allocator_arenas();
  if (b.options.disk && b.options.disk_folder.empty()) {
    b.options.disk_folder = fs::read_symlink("/proc/self/exe").parent_path();
  }
  const auto root = make_folder(b.options.tmpfs);
  if (!root) return 1;
  b.root = *root;
  if (b.options.disk) {
    const auto on_disk = make_folder(b.options.disk_folder);
    if (!on_disk) return 1;
    b.receive_root = *on_disk;
  } else {
    b.receive_root = b.root;
  }
  const std::string sender_dir = (b.root / "sender").string(),
                    receiver_dir = (b.root / "receiver").string();
  fs::create_directories(sender_dir);
  fs::create_directories(receiver_dir);
  b.downloads = b.receive_root / "downloads";
  fs::create_directories(b.downloads);
  write_config(sender_dir, "sender", 0, (b.root / "unused").string());
  write_config(receiver_dir, "receiver", 0, b.downloads.string());
  auto receiver_identity = load_or_create_identity(receiver_dir);
  if (!receiver_identity) return 1;
  const std::string receiver_id = receiver_identity->device_id;

  bool any_small = false, any_big = false;
  for (Case c : b.options.cases) (c == Case::Big ? any_big : any_small) = true;
  std::printf("writing the trees in %s ...\n", b.root.c_str());
  std::fflush(stdout);
  b.big = b.root / "source" / "big.bin";
  b.small = b.root / "source" / "small";
  fs::create_directories(b.small);
  if (any_big) write_file(b.big, kBigFile, 1);
  for (int i = 0; any_small && i < kSmallFiles; ++i) {
    // Built in steps: g++ 12 warns falsely (-Wrestrict) on "f" + text + ".bin".
    std::string name = "f";
    name += std::to_string(i);
    name += ".bin";
    write_file(b.small / name, kSmallSize, static_cast<std::uint64_t>(i));
  }

  if (b.options.compare) {
    if (!fs::exists("/usr/sbin/sshd") || !have("scp") || !have("rsync") || !have("tar")) {
      std::printf("ssh references left out: openssh-server, scp, rsync or tar is not installed\n");
    } else {
      b.sshd = start_sshd(b.root / "ssh", free_port());
      if (!b.sshd) std::printf("ssh references left out: the sshd did not start\n");
    }
  }

  // Forked before any thread exists.
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return 1;
  b.receiver = ::fork();
  if (b.receiver == 0) run_receiver(receiver_dir, port_pipe[1], b.options.workers);
  ::close(port_pipe[1]);
  std::uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0) {
    std::fprintf(stderr, "the receiving node did not start\n");
    return 1;
  }
  ::close(port_pipe[0]);

  std::printf("receiving into %s (%s)\n", b.downloads.c_str(),
              bench::file_system_of(b.receive_root.string()).c_str());
  {
    auto rt = Runtime::create(b.options.workers);
    if (!rt) return 1;
    (*rt)->block_on([&]() -> asio::awaitable<void> {
      std::shared_ptr<Node> node = co_await bench::start_quiet_node((*rt)->handle(), sender_dir);
      node->state.with([&](Settings& s) {
        SeenPeer& p = s.state.peers_seen[receiver_id];
        p.name = "receiver";
        p.host = "127.0.0.1";
        p.port = port;
      });
      for (int round = 1; round <= b.options.rounds; ++round) {
        std::printf("round %d, load average before: %s\n", round, bench::load_average().c_str());
        for (Case c : b.options.cases) co_await run_case(b, node, receiver_id, c);
        std::printf("  load average after: %s\n", bench::load_average().c_str());
      }
      co_await stop_node(node);
    }());
  }
  ::kill(b.receiver, SIGKILL);
  ::waitpid(b.receiver, nullptr, 0);
  if (b.sshd) stop_sshd(*b.sshd);

  print_summary(b);
  fs::remove_all(b.root);
  if (b.receive_root != b.root) fs::remove_all(b.receive_root);
  return 0;
}
