/*
 * Finds other devices and registers this one through the DNS-SD library, driven by a single poll
 * loop. Each running operation is an entry in ops_, and the loop polls its socket next to the wake
 * pipe. Library callbacks only append to a thread-local list, which the loop works off after the
 * library has returned, so that handling an event may free operations. A browse reply starts a
 * resolve, the resolve's reply starts an address query, and the first address becomes a Found
 * event. Commands go into the shared queue first and are followed by a wake byte.
 */
#include "discovery/dnssd.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "async/race.h"
#include "discovery/dnssd_record.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "util/utf8.h"

namespace wf {

namespace detail {

struct DnssdCommand {
  bool stop = false;
  LocalInfo info;  // for an update
};

// The worker's command queue. Closed once the worker has ended, so that a
// command nobody will read is dropped and wakes nobody.
struct DnssdCommands {
  // Guards both fields below, which the worker and the threads holding the handle share.
  std::mutex mu;
  std::deque<DnssdCommand> items;
  bool closed = false;

  // False tells the caller that the worker has ended and that no wake byte is needed.
  bool push(DnssdCommand command) {
    std::lock_guard lk(mu);
    if (closed) return false;
    items.push_back(std::move(command));
    return true;
  }
  // Swaps the whole queue out under the lock, so the worker carries out the commands without
  // holding up threads that push.
  std::deque<DnssdCommand> take_all() {
    std::lock_guard lk(mu);
    return std::exchange(items, {});
  }
  // Closing and clearing under one lock leaves no gap in which a late command could still be
  // queued.
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    items.clear();
  }
};

}  // namespace detail

namespace {

constexpr std::chrono::seconds kLookupTimeout{10};

struct RefDeleter {
  void operator()(DNSServiceRef ref) const { DNSServiceRefDeallocate(ref); }
};
// Releasing the reference ends its operation.
using ServiceRef = std::unique_ptr<std::remove_pointer_t<DNSServiceRef>, RefDeleter>;

enum class OpKind { Register, Browse, Resolve, AddressLookup };

// One running library operation. A deadline is set for resolves and address lookups alone, and its
// presence is also what counts an operation towards kMaxLookups.
struct ServiceOp {
  OpKind kind;
  std::optional<Clock::time_point> deadline;  // for resolves and lookups
  ServiceRef ref;
  LocalInfo peer;  // for an address lookup: who is being looked up
};

// What the library's callbacks report, for the worker to act on after
// DNSServiceProcessResult has returned.
struct CallbackEvent {
  struct Browse {
    std::string name, type, domain;
    std::uint32_t interface = 0;
    bool added = false;
  };
  struct Resolved {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> txt;
    std::uint32_t interface = 0;
  };
  struct Address {
    std::array<std::uint8_t, 4> ipv4{};
  };
  struct Failed {};

  // The operation's key in ops_. The entry may be gone by the time the event is handled, so
  // handlers look it up again.
  std::uint64_t op = 0;
  std::variant<Browse, Resolved, Address, Failed> kind;
};

// Callbacks run only on the worker thread, inside DNSServiceProcessResult.
thread_local std::vector<CallbackEvent> callback_events;

// The context handed to the library is the operation's number, not a pointer to its entry, so an
// event that outlives its operation finds no entry instead of freed memory.
void* context_of(std::uint64_t op) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(op));
}
std::uint64_t op_of(void* context) { return reinterpret_cast<std::uintptr_t>(context); }
std::string text_of(const char* s) { return s == nullptr ? std::string() : utf8_lossy(s); }

void push_failed(void* context) {
  callback_events.push_back({op_of(context), CallbackEvent::Failed{}});
}

// Success needs no action; a failure leads to a new registration in failed().
void DNSSD_API on_register_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                 const char*, const char*, const char*, void* context) {
  if (error != kDNSServiceErr_NoError) push_failed(context);
}

void DNSSD_API on_browse_reply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface,
                               DNSServiceErrorType error, const char* name, const char* type,
                               const char* domain, void* context) {
  if (error != kDNSServiceErr_NoError) return push_failed(context);
  // The Add flag tells a service that appeared from one that went away; both arrive through this
  // callback.
  callback_events.push_back(
      {op_of(context), CallbackEvent::Browse{text_of(name), text_of(type), text_of(domain),
                                             interface, (flags & kDNSServiceFlagsAdd) != 0}});
}

void DNSSD_API on_resolve_reply(DNSServiceRef, DNSServiceFlags, std::uint32_t interface,
                                DNSServiceErrorType error, const char*, const char* host,
                                std::uint16_t port, std::uint16_t txt_len, const unsigned char* txt,
                                void* context) {
  if (error != kDNSServiceErr_NoError) return push_failed(context);
  // The library passes the port in network byte order. Texts and TXT bytes are copied because its
  // buffers last only as long as the callback.
  CallbackEvent::Resolved r{text_of(host), ntohs(port), {}, interface};
  if (txt != nullptr) r.txt.assign(txt, txt + txt_len);
  callback_events.push_back({op_of(context), std::move(r)});
}

// The A record of the resolved host. (A query for the record rather than
// DNSServiceGetAddrInfo, which Avahi's compatibility library lacks.)
void DNSSD_API on_address_reply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t,
                                DNSServiceErrorType error, const char*, std::uint16_t type,
                                std::uint16_t, std::uint16_t length, const void* data,
                                std::uint32_t, void* context) {
  if (error != kDNSServiceErr_NoError) return push_failed(context);
  // Withdrawn records and anything but a four-byte A record are passed over without failing the
  // lookup, which goes on waiting until its deadline.
  if ((flags & kDNSServiceFlagsAdd) == 0 || type != kDNSServiceType_A || length != 4 ||
      data == nullptr) {
    return;
  }
  CallbackEvent::Address a;
  std::memcpy(a.ipv4.data(), data, 4);
  callback_events.push_back({op_of(context), a});
}

Error dnssd_error(const char* call, DNSServiceErrorType code) {
  return Error(std::string(call) + " failed (dns_sd error " + std::to_string(code) + ")");
}

// The worker's state, owned by the worker thread once it runs.
class DnssdWorker {
 public:
  DnssdWorker(LocalInfo info, QueueSender<DiscoveryEvent> events)
      : info_(std::move(info)), events_(std::move(events)) {}

  Status register_service();
  Status browse();
  // Serves until Stop or a poll failure.
  void run(int wake_fd, detail::DnssdCommands& commands);

 private:
  void track(DNSServiceRef ref, OpKind kind, LocalInfo peer = {});
  std::size_t lookups_under_way() const;
  int poll_timeout(Clock::time_point now) const;
  // False when the worker is to end.
  bool take_commands(int wake_fd, detail::DnssdCommands& commands);
  void handle(CallbackEvent event);
  void browsed(const CallbackEvent::Browse& b);
  void resolved(std::uint64_t op, const CallbackEvent::Resolved& r);
  void failed(std::uint64_t op);

  // What this device announces. It is replaced by each update and also serves to recognize the
  // device's own service.
  LocalInfo info_;
  // Erasing an entry releases its reference and so ends the operation; nothing else has to be
  // called.
  std::map<std::uint64_t, ServiceOp> ops_;
  // Numbers are not reused, so a late event cannot hit a newer operation.
  std::uint64_t next_op_ = 1;
  // Filled when a resolve succeeds. A service that goes away is reported as Removed only if it has
  // an entry here.
  std::map<std::string, std::string> instances_;             // instance name -> device id
  std::map<std::string, std::set<std::uint32_t>> services_;  // name -> interfaces seen on
  QueueSender<DiscoveryEvent> events_;
};

// Takes ownership of `ref` and files it under next_op_. The library call before it was given the
// same number as its context, so no other track() may come between the two.
void DnssdWorker::track(DNSServiceRef ref, OpKind kind, LocalInfo peer) {
  std::optional<Clock::time_point> deadline;
  if (kind == OpKind::Resolve || kind == OpKind::AddressLookup)
    deadline = Clock::now() + kLookupTimeout;
  ops_.emplace(next_op_++, ServiceOp{kind, deadline, ServiceRef(ref), std::move(peer)});
}

Status DnssdWorker::register_service() {
  const std::string name = dnssd_instance_name(info_.tech, info_.id);
  // c_str() would end at the zero byte and a shorter name would be registered.
  if (name.find('\0') != std::string::npos) return Error("instance name holds a zero byte");
  const std::string txt = dnssd_txt_record(info_);
  const std::string type(kDnssdServiceType);
  DNSServiceRef ref = nullptr;
  // The record has seven entries of at most 256 bytes each with their length byte, 1792 in all, so
  // its size fits the 16-bit parameter. The library wants the port in network byte order.
  const DNSServiceErrorType error = DNSServiceRegister(
      &ref, 0, 0, name.c_str(), type.c_str(), nullptr, nullptr, htons(info_.port),
      static_cast<std::uint16_t>(txt.size()), txt.data(), on_register_reply, context_of(next_op_));
  if (error != kDNSServiceErr_NoError) return dnssd_error("DNSServiceRegister", error);
  track(ref, OpKind::Register);
  return {};
}

Status DnssdWorker::browse() {
  const std::string type(kDnssdServiceType);
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType error =
      DNSServiceBrowse(&ref, 0, 0, type.c_str(), nullptr, on_browse_reply, context_of(next_op_));
  if (error != kDNSServiceErr_NoError) return dnssd_error("DNSServiceBrowse", error);
  track(ref, OpKind::Browse);
  return {};
}

// Resolves and address lookups count together against the one limit.
std::size_t DnssdWorker::lookups_under_way() const {
  return static_cast<std::size_t>(std::count_if(ops_.begin(), ops_.end(), [](const auto& entry) {
    return entry.second.deadline.has_value();
  }));
}

// The wait until the nearest deadline in milliseconds, or -1, which makes poll wait without limit,
// when no operation has one.
int DnssdWorker::poll_timeout(Clock::time_point now) const {
  std::optional<Clock::time_point> nearest;
  for (const auto& [id, op] : ops_) {
    if (op.deadline && (!nearest || *op.deadline < *nearest)) nearest = op.deadline;
  }
  if (!nearest) return -1;
  if (*nearest <= now) return 1;
  // The cast rounds down, so 1 ms is added: with 1500.4 ms left the wait is 1501 ms, and poll does
  // not return just before the deadline. The cap keeps the value within an int.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*nearest - now).count();
  return static_cast<int>(std::min<long long>(ms + 1, 1 << 30));
}

bool DnssdWorker::take_commands(int wake_fd, detail::DnssdCommands& commands) {
  std::array<char, 64> drain;
  // The pipe is drained before the queue is taken. In the other order, a command pushed in between
  // would lose its wake byte and lie unread until something else woke the worker.
  while (::read(wake_fd, drain.data(), drain.size()) > 0) {
  }
  for (detail::DnssdCommand& command : commands.take_all()) {
    // Commands queued behind a stop are dropped.
    if (command.stop) return false;
    info_ = std::move(command.info);
    // The old registration is withdrawn before the new one is made, so the two do not stand side
    // by side. With port 0 it stays withdrawn.
    std::erase_if(ops_, [](const auto& entry) { return entry.second.kind == OpKind::Register; });
    if (info_.port != 0) (void)register_service();
  }
  return true;
}

void DnssdWorker::run(int wake_fd, detail::DnssdCommands& commands) {
  for (;;) {
    // Built anew each round because operations come and go. The wake pipe is entry 0, so the
    // operation ids[i] belongs to fds[i + 1].
    std::vector<pollfd> fds{{wake_fd, POLLIN, 0}};
    std::vector<std::uint64_t> ids;
    for (const auto& [id, op] : ops_) {
      fds.push_back({DNSServiceRefSockFD(op.ref.get()), POLLIN, 0});
      ids.push_back(id);
    }
    // The timeout is computed inside the lambda, so a retry after a signal waits only for the time
    // that remains.
    const int ready = platform::retry_on_eintr(
        [&] { return ::poll(fds.data(), fds.size(), poll_timeout(Clock::now())); });
    if (ready < 0) return;
    if (ready > 0) {
      if (fds[0].revents != 0 && !take_commands(wake_fd, commands)) return;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // Looked up again by number, since take_commands() may just have withdrawn a registration
        // whose socket was polled.
        auto it = ops_.find(ids[i]);
        if (fds[i + 1].revents == 0 || it == ops_.end()) continue;
        // The callbacks run inside this call. Its own error is turned into the same Failed event
        // that a callback would report.
        if (DNSServiceProcessResult(it->second.ref.get()) != kDNSServiceErr_NoError) {
          callback_events.push_back({ids[i], CallbackEvent::Failed{}});
        }
      }
      // Handled only after the loop over the sockets, as handlers add and erase entries of ops_.
      for (CallbackEvent& event : std::exchange(callback_events, {})) handle(std::move(event));
    }
    const auto now = Clock::now();
    // Runs after the events, so an answer read in this round still counts even if its deadline has
    // just passed.
    std::erase_if(ops_, [&](const auto& entry) {
      return entry.second.deadline && *entry.second.deadline <= now;
    });
  }
}

void DnssdWorker::handle(CallbackEvent event) {
  if (auto* b = std::get_if<CallbackEvent::Browse>(&event.kind)) {
    browsed(*b);
  } else if (auto* r = std::get_if<CallbackEvent::Resolved>(&event.kind)) {
    resolved(event.op, *r);
  } else if (auto* a = std::get_if<CallbackEvent::Address>(&event.kind)) {
    auto it = ops_.find(event.op);
    // A second address from the same batch ends here, because the first one erased the lookup.
    if (it == ops_.end() || it->second.kind != OpKind::AddressLookup) return;
    // Only the first address of a lookup is reported.
    events_.send(DiscoveryEvent{
        DiscoveryEvent::Found{it->second.peer, asio::ip::address_v4(a->ipv4), true}});
    // The query would otherwise keep running and hold its place among the lookups until the
    // deadline.
    ops_.erase(it);
  } else {
    failed(event.op);
  }
}

// A service is gone only when no interface shows it. Seen on interfaces 2 and 3, its removal from
// 2 leaves {3} and reports nothing; the removal from 3 then sends Removed, if it had been
// resolved.
void DnssdWorker::browsed(const CallbackEvent::Browse& b) {
  if (!b.added) {
    auto it = services_.find(b.name);
    if (it == services_.end()) return;
    it->second.erase(b.interface);
    if (!it->second.empty()) return;  // still seen on another interface
    services_.erase(it);
    if (auto inst = instances_.find(b.name); inst != instances_.end()) {
      events_.send(DiscoveryEvent{DiscoveryEvent::Removed{inst->second}});
      instances_.erase(inst);
    }
    return;
  }
  // Browsing also shows this device's own registration.
  if (b.name == dnssd_instance_name(info_.tech, info_.id)) return;
  // A full table still takes further interfaces for names it already holds.
  if (!services_.contains(b.name) && services_.size() >= kMaxServices) return;
  // Recorded before the lookup limit is checked, so removals are tracked even for a service that
  // is not resolved now.
  services_[b.name].insert(b.interface);
  if (lookups_under_way() >= kMaxLookups) return;
  DNSServiceRef ref = nullptr;
  if (DNSServiceResolve(&ref, 0, b.interface, b.name.c_str(), b.type.c_str(), b.domain.c_str(),
                        on_resolve_reply, context_of(next_op_)) == kDNSServiceErr_NoError) {
    track(ref, OpKind::Resolve);
  }
}

void DnssdWorker::resolved(std::uint64_t op, const CallbackEvent::Resolved& r) {
  // A resolve keeps running until it is released. Ending it here also frees its place for the
  // address lookup below.
  ops_.erase(op);
  std::optional<LocalInfo> peer = parse_dnssd_txt(r.txt, r.port);
  // The second check for this device, by id, also holds when its service carries another instance
  // name.
  if (!peer || peer->id == info_.id) return;
  // The event does not carry the browsed name, so the key is built from the record in the form
  // used for registering.
  const std::string name = dnssd_instance_name(peer->tech, peer->id);
  if (instances_.contains(name) || instances_.size() < kMaxServices) instances_[name] = peer->id;
  if (r.host.find('\0') != std::string::npos) return;
  DNSServiceRef ref = nullptr;
  if (DNSServiceQueryRecord(&ref, 0, r.interface, r.host.c_str(), kDNSServiceType_A,
                            kDNSServiceClass_IN, on_address_reply,
                            context_of(next_op_)) == kDNSServiceErr_NoError) {
    // The identity waits in the operation until handle() joins it with the address.
    track(ref, OpKind::AddressLookup, std::move(*peer));
  }
}

// Registrations and browses are started again, while resolves and lookups are just dropped. When
// one batch holds two failures of an operation, the second finds no entry, so it is restarted
// once.
void DnssdWorker::failed(std::uint64_t op) {
  auto it = ops_.find(op);
  if (it == ops_.end()) return;
  const OpKind kind = it->second.kind;
  ops_.erase(it);
  if (kind == OpKind::Register) (void)register_service();
  if (kind == OpKind::Browse) (void)browse();
}

// A pipe whose two ends are close-on-exec and non-blocking: the worker
// drains the read end without waiting, and a wake byte never blocks the
// writer (a full pipe already wakes the worker).
Result<WakePipe> make_wake_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return Error::last_os_error();
  // Both ends get an owner before anything else can fail, so the error return below closes them.
  WakePipe fds{platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
  for (const platform::UniqueFd& end : fds) {
    const int fd = end.get();
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return Error::last_os_error();
    }
  }
  return fds;
}

}  // namespace

MdnsService::MdnsService(std::shared_ptr<detail::DnssdCommands> commands, std::thread worker,
                         WakePipe wake_pipe)
    : commands_(std::move(commands)),
      worker_(std::move(worker)),
      wake_pipe_(std::move(wake_pipe)) {}

MdnsService::~MdnsService() { stop(); }

void MdnsService::update(const LocalInfo& info) {
  if (commands_->push(detail::DnssdCommand{false, info})) wake();
}

void MdnsService::stop() {
  // After the first join the thread is no longer joinable, which makes a later stop(), such as the
  // destructor's, do nothing.
  if (!worker_.joinable()) return;
  if (commands_->push(detail::DnssdCommand{true, {}})) wake();
  worker_.join();
}

void MdnsService::wake() {
  const char byte = 1;
  (void)!::write(wake_pipe_[1].get(), &byte, 1);
}

Result<std::unique_ptr<MdnsService>> start_dnssd(const LocalInfo& info,
                                                 QueueSender<DiscoveryEvent> events) {
  // Registration and browsing start on the calling thread, before the worker exists, so that their
  // errors can be returned. On such a return the worker object's release ends whatever had already
  // started.
  platform::prepare_dnssd_library();
  auto made = make_wake_pipe();
  if (!made) return std::move(made).error();
  WakePipe wake_pipe = std::move(*made);
  auto worker = std::make_unique<DnssdWorker>(info, std::move(events));
  // With port 0 there is nothing to register and the device only browses.
  Status started = info.port != 0 ? worker->register_service() : Status();
  if (started) started = worker->browse();
  if (!started) return std::move(started).error();
  auto commands = std::make_shared<detail::DnssdCommands>();
  // The thread gets the bare descriptor. The handle owns the pipe and joins the thread before
  // closing it.
  const int wake_fd = wake_pipe[0].get();
  std::thread thread;
  try {
    thread = std::thread([worker = std::move(worker), commands, wake_fd]() mutable {
      platform::name_this_thread("wf-dnssd");
      worker->run(wake_fd, *commands);
      commands->close();
      // Withdraws the registration, ends every operation and closes the
      // DNS-SD source's queue.
      worker.reset();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("could not start the DNS-SD thread: ") + e.what());
  }
  return std::make_unique<MdnsService>(std::move(commands), std::move(thread),
                                       std::move(wake_pipe));
}

}  // namespace wf
