// A node for the benchmarks: its own data folder, nothing announced on the
// network (no beacons, no DNS-SD), so a run measures only its own traffic.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "async/runtime.h"
#include "node/node.h"

namespace wf::bench {

inline NodeOptions quiet_node_options(const std::string& dir) {
  NodeOptions o;
  o.data_dir = dir;
  o.beacons = o.broadcast = o.mdns = false;
  return o;
}

// Starts a quiet node on `dir`; a benchmark that cannot start one aborts.
inline asio::awaitable<std::shared_ptr<Node>> start_quiet_node(RuntimeHandle rt,
                                                               const std::string& dir) {
  auto started = co_await start_node(rt, quiet_node_options(dir));
  if (!started) std::abort();
  co_return std::move(*started);
}

}  // namespace wf::bench
