// The DNS-SD worker: the node's second discovery source. It registers this
// device as an instance of "_wobblefern2._tcp" with its TXT record, browses
// for other instances, resolves each one (TXT record and port), looks up
// the host's IPv4 address and reports devices found and gone as
// DiscoveryEvent values.
//
// Every call into the DNS-SD library happens on one plain thread of its
// own, "wf-dnssd". Other threads reach it only through the handle below: a
// command queue followed by one byte on a wake pipe that the worker polls
// with the library's sockets.
//
// A registration or browse that fails after start is made again at once; a
// resolve or address lookup that fails or takes more than 10 s is given up
// (the device is found again when browsing reports it again, or by
// beacons). Services come from anyone on the network, so the worker keeps
// at most kMaxServices names and kMaxLookups lookups under way; what comes
// beyond is ignored.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <thread>

#include "async/queue.h"
#include "discovery/discovery_event.h"
#include "identity/local_info.h"
#include "platform/unique_fd.h"
#include "util/result.h"

namespace wf {

namespace detail {
struct DnssdCommands;
}

inline constexpr std::size_t kMaxServices = 1024;
inline constexpr std::size_t kMaxLookups = 64;

// The worker's wake pipe: its read end, then its write end.
using WakePipe = std::array<platform::UniqueFd, 2>;

// The node's handle on the running worker. Released without stop(), it
// stops the worker and waits for it all the same.
// update() is safe from any thread; stop() and the release block until the
// worker thread has ended (call them from the blocking pool).
class MdnsService {
 public:
  // Made by start_dnssd.
  MdnsService(std::shared_ptr<detail::DnssdCommands> commands, std::thread worker,
              WakePipe wake_pipe);
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;
  ~MdnsService();

  // Registers again with `info` (withdrawn only, when its port is 0).
  void update(const LocalInfo& info);
  // Stops the worker (the registration is withdrawn, every browse and
  // lookup ends, the DNS-SD source's queue closes) and waits for it.
  void stop();

 private:
  void wake();

  std::shared_ptr<detail::DnssdCommands> commands_;
  std::thread worker_;
  // Both ends stay open until the handle goes, so a wake byte never meets a
  // pipe without a reader (which would raise SIGPIPE).
  WakePipe wake_pipe_;
};

// Registers `info` (when its port is not 0) and starts browsing, then the
// worker thread. Errors: "DNSServiceRegister failed (dns_sd error {})",
// "DNSServiceBrowse failed (dns_sd error {})" (with no DNS-SD daemon every
// call fails so), or the pipe's or the thread's; nothing is left running.
Result<std::unique_ptr<MdnsService>> start_dnssd(const LocalInfo& info,
                                                 QueueSender<DiscoveryEvent> events);

}  // namespace wf
