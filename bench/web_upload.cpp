// One 1 GiB upload to the browser upload server over loopback with curl,
// beside a plain TCP copy of the same bytes into the same folder (read
// from the file, sent, received and written in 64 KiB pieces, synced at
// the end, as the server does). Prints both rates in MB/s (10^6 bytes).
//
//   bench_web_upload [size in MiB, default 1024]
//
// Skipped, with a note, when curl is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking_pool.h"
#include "async/runtime.h"
#include "node/node.h"
#include "node/requests.h"
#include "temp_folder.h"
#include "web/session.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kPiece = 64 * 1024;

double mb_per_s(std::uint64_t bytes, Seconds took) {
  return static_cast<double>(bytes) / 1e6 / took.count();
}

// Sends `source` over a loopback TCP connection to a thread that writes it
// to `target`; the time from the first byte read to the synced copy.
Seconds plain_tcp_copy(const std::string& source, const std::string& target) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  const auto start = std::chrono::steady_clock::now();
  std::thread receiver([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(kPiece);
    for (;;) {
      const ssize_t n = ::read(conn, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) done += ::write(out, buf.data() + done, n - done);
    }
    ::fsync(out);
    ::close(out);
    ::close(conn);
  });
  const int conn = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(kPiece);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) done += ::send(conn, buf.data() + done, n - done, MSG_NOSIGNAL);
  }
  ::shutdown(conn, SHUT_WR);
  receiver.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(in);
  ::close(conn);
  ::close(listener);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    std::printf("curl not found: web upload bench skipped\n");
    return 0;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib * 1024 * 1024;

  const auto made = wf::bench::make_temp_folder("wf-bench-web");
  if (!made) return 1;
  const fs::path root(*made);
  const std::string source = (root / "source.bin").string();
  fs::create_directories(root / "data");
  fs::create_directories(root / "downloads");
  {
    // A sparse file: both runs read the same bytes without a disk read.
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return 1;
    ::close(fd);
  }

  auto runtime = wf::Runtime::create();
  if (!runtime.ok()) return 1;
  wf::NodeOptions options;
  options.data_dir = (root / "data").string();
  options.beacons = options.broadcast = options.mdns = options.listen = false;
  auto result = (*runtime)->block_on([&]() -> asio::awaitable<int> {
    auto started = co_await wf::start_node((*runtime)->handle(), options);
    if (!started.ok()) co_return 1;
    std::shared_ptr<wf::Node> node = *started;
    node->state.with([&](wf::Settings& s) { s.config.download_dir = (root / "downloads").string(); });
    auto answer = co_await wf::handle_request(node, wf::Request::WebReceiveStart{});
    const auto* web = answer.ok() ? std::get_if<wf::Reply::WebReceive>(&answer->kind) : nullptr;
    if (web == nullptr) co_return 1;
    const std::string code = node->web.with([](const wf::WebSession& s) { return s.code; });
    const std::string url = "http://127.0.0.1:" + std::to_string(web->state.port) + "/" + code +
                            "/upload?name=bench.bin";
    const std::string command = "curl -sSf -o /dev/null -X POST -T '" + source + "' '" + url + "'";
    const auto start = std::chrono::steady_clock::now();
    const int status = co_await wf::run_blocking([&] { return std::system(command.c_str()); });
    const Seconds took = std::chrono::steady_clock::now() - start;
    if (status != 0) co_return 1;
    std::printf("curl upload to the server: %8.1f MB/s  (%llu MiB in %.2f s)\n",
                mb_per_s(bytes, took), static_cast<unsigned long long>(mib), took.count());
    co_await wf::stop_node(node);
    co_return 0;
  }());
  if (result != 0) {
    std::printf("the upload failed\n");
    fs::remove_all(root);
    return 1;
  }
  for (const auto& entry : fs::directory_iterator(root / "downloads")) fs::remove_all(entry.path());

  const Seconds took = plain_tcp_copy(source, (root / "downloads" / "copy.bin").string());
  std::printf("plain TCP copy:            %8.1f MB/s  (%llu MiB in %.2f s)\n",
              mb_per_s(bytes, took), static_cast<unsigned long long>(mib), took.count());
  fs::remove_all(root);
  return 0;
}
