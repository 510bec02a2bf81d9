// The round trip of a chat message between two nodes on loopback: from
// sending it to the delivered event of its acknowledgement, over 10,000
// messages; prints the median and the 99th percentile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "async/race.h"
#include "async/runtime.h"
#include "node/chat.h"
#include "node/dial.h"
#include "node/node.h"
#include "node/session.h"
#include "store/atomic_file.h"
#include "quiet_node.h"
#include "temp_folder.h"

namespace {

using namespace wf;
using Micros = std::chrono::duration<double, std::micro>;

std::string make_dir(const char* name) {
  const auto made = bench::make_temp_folder(name);
  if (!made) std::abort();
  const std::string pattern = *made;
  const std::string config = std::string("{\"display_name\":\"") + name + "\",\"tcp_port\":0}";
  if (!write_file_atomically(pattern + "/config.json", config).ok()) std::abort();
  return pattern;
}

asio::awaitable<std::vector<double>> measure(RuntimeHandle rt, int count) {
  const std::string dir_a = make_dir("wf-bench-a"), dir_b = make_dir("wf-bench-b");
  auto a = co_await bench::start_quiet_node(rt, dir_a);
  auto b = co_await bench::start_quiet_node(rt, dir_b);
  const asio::ip::tcp::endpoint to_b(asio::ip::address_v4::loopback(), b->tcp_port);
  if (!(co_await connect_peer(to_b, a, b->identity.device_id))) std::abort();
  while (!has_session(*b, a->identity.device_id)) {
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  auto events = a->subscribe();
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    auto sent = co_await send_chat_message(a, b->identity.device_id, "ping " + std::to_string(i));
    if (!sent) std::abort();
    for (;;) {
      auto got = co_await events.recv();
      if (got.is_closed()) std::abort();
      if (!got.has_value()) continue;
      auto* d = std::get_if<Event::Delivered>(&got.value().kind);
      if (d && d->mid == sent->mid) break;
    }
    samples.push_back(Micros(Clock::now() - begin).count());
  }
  co_await stop_node(a);
  co_await stop_node(b);
  std::filesystem::remove_all(dir_a);
  std::filesystem::remove_all(dir_b);
  co_return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto runtime = wf::Runtime::create();
  if (!runtime) return 1;
  std::vector<double> samples = (*runtime)->block_on(measure((*runtime)->handle(), count));
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  std::printf("chat round trip over %d messages: median %.0f us, 99th percentile %.0f us\n",
              count, median, p99);
  return 0;
}
