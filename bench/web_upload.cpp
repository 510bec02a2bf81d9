// One large upload by curl over loopback to the browser upload server,
// beside two references in the same run:
//   - the same upload by curl to Python's http.server with a small PUT
//     handler (written to a temporary file at run time) that reads the body
//     in 1 MiB pieces, writes it to a file and syncs it;
//   - a plain TCP copy of the same bytes: read from the file, sent, received
//     and written in 64 KiB pieces, synced at the end.
// All three write into the same folder: tmpfs (/dev/shm) by default, so
// that the disk does not decide; give another folder to measure a disk.
// The source is a sparse file, read without a disk read.
//
// Each round runs the three one after another; the figures of every round,
// then the least, the median and the most of each, are printed in MB/s
// (10^6 bytes) with the ratios (ours / Python, ours / plain copy) and the
// load average before and after.
//
//   bench_web_upload [--rounds N] [--mib N] [--wf-only] [folder, default /dev/shm]
//
// --wf-only runs only the upload to our server (for profiling it). Skipped,
// with a note, when curl is not installed; without /usr/bin/python3 the
// Python reference is left out.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "async/blocking_pool.h"
#include "async/runtime.h"
#include "cpu_time.h"
#include "figures.h"
#include "machine_load.h"
#include "node/node.h"
#include "node/requests.h"
#include "plain_copy.h"
#include "quiet_node.h"
#include "web/session.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

double mb_per_s(std::uint64_t bytes, Seconds took) {
  return static_cast<double>(bytes) / 1e6 / took.count();
}

bool has_size(const fs::path& file, std::uint64_t bytes) {
  std::error_code ec;
  return fs::file_size(file, ec) == bytes && !ec;
}

// The reference server: Python's http.server with a PUT handler that
// stores the body in "{out folder}/python.bin". It speaks HTTP/1.1, so it
// answers curl's "Expect: 100-continue" at once, as ours does.
constexpr const char* kPythonServer = R"(import http.server, os, sys
OUT = os.path.join(sys.argv[1], "python.bin")
class Put(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        with open(OUT, "wb") as f:
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                f.write(chunk)
                left -= len(chunk)
            f.flush()
            os.fsync(f.fileno())
        body = b"saved" if left == 0 else b"short"
        self.send_response(200 if left == 0 else 500)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Put)
os.write(1, b"%d\n" % server.server_address[1])
server.serve_forever()
)";

struct PythonServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Starts the reference server on a free loopback port; nothing when it
// does not start. Started before any thread of ours exists.
std::optional<PythonServer> start_python(const fs::path& root) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) return std::nullopt;
  const std::string script = (root / "put_server.py").string();
  std::ofstream(script) << kPythonServer;
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(port_pipe[1], STDOUT_FILENO);
    ::close(port_pipe[0]);
    ::close(port_pipe[1]);
    ::execl(python.c_str(), python.c_str(), script.c_str(), root.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(port_pipe[1]);
  std::string line;
  char c = 0;
  while (line.size() < 16 && ::read(port_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(port_pipe[0]);
  const int port = std::atoi(line.c_str());
  if (pid < 0 || port <= 0 || port > 65535) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return std::nullopt;
  }
  return PythonServer{pid, static_cast<std::uint16_t>(port)};
}

// Runs curl; the time it took, or nothing when it failed.
std::optional<Seconds> timed_curl(const std::string& arguments) {
  const std::string command = "curl -sSf -o /dev/null " + arguments;
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return Seconds(Clock::now() - start);
}

struct Figures {
  std::vector<double> ours, python, plain;
};

void print_spread(const char* what, const std::vector<double>& v) {
  if (v.empty()) return;
  std::printf("  %-34s least %7.1f  median %7.1f  most %7.1f MB/s\n", what,
              *std::min_element(v.begin(), v.end()), wf::bench::median(v),
              *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::uint64_t mib = 1024;
  bool wf_only = false;
  fs::path base = "/dev/shm";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--wf-only") == 0) {
      wf_only = true;
    } else {
      base = argv[i];
    }
  }
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    std::printf("curl not found: web upload bench skipped\n");
    return 0;
  }
  const std::uint64_t bytes = mib * 1024 * 1024;

  std::string pattern = (base / "wf-bench-web-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
    return 1;
  }
  const fs::path root = pattern;
  const fs::path downloads = root / "downloads";
  const std::string source = (root / "source.bin").string();
  fs::create_directories(root / "data");
  fs::create_directories(downloads);
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return 1;
    ::close(fd);
  }

  std::optional<PythonServer> python;
  if (!wf_only) {
    python = start_python(root);
    if (!python) std::printf("Python reference left out: /usr/bin/python3 did not start\n");
  }

  std::printf("%llu MiB by curl over loopback into %s (%s), %d round(s)\n",
              static_cast<unsigned long long>(mib), root.c_str(),
              wf::bench::file_system_of(root).c_str(), rounds);
  std::printf("load average before: %s\n", wf::bench::load_average().c_str());
  std::fflush(stdout);

  Figures figures;
  bool failed = false;
  auto runtime = wf::Runtime::create();
  if (!runtime.ok()) return 1;
  (*runtime)->block_on([&]() -> asio::awaitable<void> {
    std::shared_ptr<wf::Node> node =
        co_await wf::bench::start_quiet_node((*runtime)->handle(), (root / "data").string());
    node->state.with([&](wf::Settings& s) { s.config.download_dir = downloads.string(); });
    auto answer = co_await wf::handle_request(node, wf::Request::WebReceiveStart{});
    const auto* web = answer.ok() ? std::get_if<wf::Reply::WebReceive>(&answer->kind) : nullptr;
    if (web == nullptr) {
      failed = true;
      co_return;
    }
    const std::string code = node->web.with([](const wf::WebSession& s) { return s.code; });
    const std::string ours = "-X POST -T '" + source +
                             "' 'http://127.0.0.1:" + std::to_string(web->state.port) + "/" + code +
                             "/upload?name=bench.bin'";
    const std::string theirs = python ? "-T '" + source +
                                            "' 'http://127.0.0.1:" + std::to_string(python->port) +
                                            "/python.bin'"
                                      : "";

    for (int round = 1; round <= rounds && !failed; ++round) {
      std::printf("round %d:", round);
      const double own_before = wf::bench::own_cpu_s(), curl_before = wf::bench::children_cpu_s();
      auto took = co_await wf::run_blocking([&] { return timed_curl(ours); });
      const double own_cpu = wf::bench::own_cpu_s() - own_before,
                   curl_cpu = wf::bench::children_cpu_s() - curl_before;
      bool saved = false;
      for (const auto& entry : fs::directory_iterator(downloads)) {
        saved = saved || (entry.is_regular_file() && has_size(entry.path(), bytes));
        fs::remove_all(entry.path());
      }
      if (!took || !saved) {
        std::printf(" the upload to our server failed\n");
        failed = true;
        break;
      }
      figures.ours.push_back(mb_per_s(bytes, *took));
      std::printf("  ours %7.1f MB/s (CPU s: server %.2f, curl %.2f)", figures.ours.back(), own_cpu,
                  curl_cpu);
      if (python) {
        const double python_before = wf::bench::process_cpu_s(python->pid);
        auto theirs_took = co_await wf::run_blocking([&] { return timed_curl(theirs); });
        const double python_cpu = wf::bench::process_cpu_s(python->pid) - python_before;
        const bool theirs_saved = has_size(root / "python.bin", bytes);
        fs::remove(root / "python.bin");
        if (theirs_took && theirs_saved) {
          figures.python.push_back(mb_per_s(bytes, *theirs_took));
          std::printf("  Python %7.1f MB/s (CPU s %.2f; ours %.2fx)", figures.python.back(),
                      python_cpu, figures.ours.back() / figures.python.back());
        } else {
          std::printf("  Python failed");
        }
      }
      if (!wf_only) {
        const fs::path copy = root / "copy.bin";
        const Seconds plain = co_await wf::run_blocking(
            [&] { return wf::bench::plain_tcp_copy(source, copy.string()); });
        fs::remove(copy);
        figures.plain.push_back(mb_per_s(bytes, plain));
        std::printf("  plain copy %7.1f MB/s (ours %.2f of it)", figures.plain.back(),
                    figures.ours.back() / figures.plain.back());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    co_await wf::stop_node(node);
  }());
  if (python) {
    ::kill(python->pid, SIGTERM);
    ::waitpid(python->pid, nullptr, 0);
  }
  fs::remove_all(root);
  if (failed) return 1;

  std::printf("load average after: %s\n", wf::bench::load_average().c_str());
  print_spread("ours (curl to the upload server)", figures.ours);
  print_spread("Python http.server PUT sink", figures.python);
  print_spread("plain TCP copy", figures.plain);
  if (!figures.python.empty()) {
    std::printf("  median ratio ours / Python:     %.2f\n",
                wf::bench::median(figures.ours) / wf::bench::median(figures.python));
  }
  if (!figures.plain.empty()) {
    std::printf("  median ratio ours / plain copy: %.2f\n",
                wf::bench::median(figures.ours) / wf::bench::median(figures.plain));
  }
  return 0;
}
