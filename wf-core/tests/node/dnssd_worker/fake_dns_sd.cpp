// The DNS-SD library's functions that the worker calls, acting on the test's
// FakeDnssd. Every reference is a pipe: a byte in it per waiting reply.
#include "fake_dns_sd.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/unique_fd.h"
#include "wait_until.h"

// The library's header only declares this struct, so the fake can define it, at global scope, to
// hold what it needs. pipe[0] is the end the worker polls. Under mu, each queued reply adds one
// byte and each reply taken removes one, so the socket stays readable while replies wait.
struct _DNSServiceRef_t {
  bool lookup = false;  // a resolve or an address lookup
  std::array<wf::platform::UniqueFd, 2> pipe;
  std::deque<std::function<void()>> replies;
};

namespace wf::testing {

namespace {

struct FakeState {
  FakeDnssd::Resolver resolver;
  // The open references, for wait_idle to search; the worker frees them through
  // DNSServiceRefDeallocate, not the fake.
  std::set<DNSServiceRef> refs;
  DNSServiceRef browse = nullptr;
  DNSServiceBrowseReply browse_reply = nullptr;
  void* browse_context = nullptr;
  std::size_t resolves = 0;
  std::size_t lookups = 0;
  std::size_t most_lookups = 0;
  // Counts the worker's calls, to tell whether it has come back to its poll
  // since it last took a reply.
  std::uint64_t calls = 0;
  // Both hold values of `calls`, so comparing them tells which happened later.
  std::uint64_t last_taken = 0;
  std::uint64_t last_polled = 0;
};

// Also guards the references' reply queues. It is not recursive, so it must be free while a
// resolver or a reply runs: a reply may call back into the library functions below, which lock it.
std::mutex mu;
FakeState* current = nullptr;  // guarded by mu

// REQUIRES: mu held and a current fake.
DNSServiceRef new_ref(bool lookup) {
  auto* ref = new _DNSServiceRef_t;
  ref->lookup = lookup;
  int ends[2];
  // Non-blocking, so that no read or write of a pipe can stall while mu is held.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    delete ref;
    return nullptr;
  }
  ref->pipe[0].reset(ends[0]);
  ref->pipe[1].reset(ends[1]);
  current->refs.insert(ref);
  if (lookup) {
    ++current->lookups;
    current->most_lookups = std::max(current->most_lookups, current->lookups);
  }
  return ref;
}

// REQUIRES: mu held.
void queue_reply(DNSServiceRef ref, std::function<void()> reply) {
  // The byte may wake the worker at once, but DNSServiceProcessResult needs mu and so finds the
  // reply and its byte together.
  ref->replies.push_back(std::move(reply));
  const char byte = 1;
  (void)!::write(ref->pipe[1].get(), &byte, 1);
}

// A failure reply of a resolve, as the library gives it.
void fail_resolve(DNSServiceRef ref, DNSServiceResolveReply reply, void* context) {
  reply(ref, 0, 0, kDNSServiceErr_Unknown, nullptr, nullptr, 0, 0, nullptr, context);
}

}  // namespace

FakeDnssd::FakeDnssd() {
  std::lock_guard lk(mu);
  current = new FakeState;
}

FakeDnssd::~FakeDnssd() {
  std::lock_guard lk(mu);
  delete current;
  current = nullptr;
}

void FakeDnssd::set_resolver(Resolver resolver) {
  std::lock_guard lk(mu);
  current->resolver = std::move(resolver);
}

void FakeDnssd::browse(const std::string& name, std::uint32_t interface, bool added) {
  std::lock_guard lk(mu);
  DNSServiceRef ref = current->browse;
  if (ref == nullptr) return;
  // Copied to locals because the lambda would not capture `current`: it would read the global
  // later, without the lock. `name` is captured as a copy too, since the reply runs after this
  // call has returned.
  const DNSServiceBrowseReply reply = current->browse_reply;
  void* context = current->browse_context;
  // The library has no flag for a removal: the missing Add flag says it.
  const DNSServiceFlags flags = added ? kDNSServiceFlagsAdd : 0;
  queue_reply(ref, [=] {
    reply(ref, flags, interface, kDNSServiceErr_NoError, name.c_str(), "_wobblefern2._tcp.",
          "local.", context);
  });
}

bool FakeDnssd::wait_idle() const {
  return wf::testing::block_until(
      [&] {
        std::lock_guard lk(mu);
        const bool waiting = std::any_of(current->refs.begin(), current->refs.end(),
                                         [](DNSServiceRef ref) { return !ref->replies.empty(); });
        // Empty queues are not enough, since a reply leaves its queue before it runs. With a poll
        // stamped 1 and a reply taken at 2, the worker counts as busy until its next
        // DNSServiceRefSockFD stamps 3. This holds for a worker that asks for its sockets anew
        // before each poll.
        return !waiting && current->last_polled > current->last_taken;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
}

std::size_t FakeDnssd::resolves_started() const {
  std::lock_guard lk(mu);
  return current->resolves;
}

std::size_t FakeDnssd::most_lookups_at_once() const {
  std::lock_guard lk(mu);
  return current->most_lookups;
}

}  // namespace wf::testing

using wf::testing::current;
using wf::testing::mu;

DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t,
                                                 const char*, const char*, const char*, const char*,
                                                 uint16_t, uint16_t, const void*,
                                                 DNSServiceRegisterReply, void*) {
  // No reply is ever queued for a registration, so its socket never becomes readable.
  std::lock_guard lk(mu);
  if (current == nullptr) return kDNSServiceErr_Unknown;
  *sdRef = wf::testing::new_ref(false);
  return *sdRef == nullptr ? kDNSServiceErr_Unknown : kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t,
                                               const char*, const char*,
                                               DNSServiceBrowseReply callBack, void* context) {
  std::lock_guard lk(mu);
  if (current == nullptr) return kDNSServiceErr_Unknown;
  *sdRef = wf::testing::new_ref(false);
  if (*sdRef == nullptr) return kDNSServiceErr_Unknown;
  // Remembered so that FakeDnssd::browse can queue replies here later; nothing is reported until
  // it does.
  current->browse = *sdRef;
  current->browse_reply = callBack;
  current->browse_context = context;
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags,
                                                uint32_t interfaceIndex, const char* name,
                                                const char*, const char*,
                                                DNSServiceResolveReply callBack, void* context) {
  wf::testing::FakeDnssd::Resolver resolver;
  {
    std::lock_guard lk(mu);
    if (current == nullptr) return kDNSServiceErr_Unknown;
    resolver = current->resolver;
  }
  // The test's resolver runs without the lock: it may take its time.
  const wf::testing::ResolveAnswer answer =
      resolver ? resolver(name, interfaceIndex) : wf::testing::ResolveAnswer{};
  std::lock_guard lk(mu);
  // Checked again because the fake may have been destroyed while the resolver ran unlocked.
  if (current == nullptr) return kDNSServiceErr_Unknown;
  DNSServiceRef ref = wf::testing::new_ref(true);
  if (ref == nullptr) return kDNSServiceErr_Unknown;
  ++current->resolves;
  using Kind = wf::testing::ResolveAnswer::Kind;
  // Kind::Never queues nothing: the reference stays open and counts as a lookup until the worker
  // deallocates it.
  if (answer.kind == Kind::Fail) {
    wf::testing::queue_reply(ref, [=] { wf::testing::fail_resolve(ref, callBack, context); });
  } else if (answer.kind == Kind::Reply) {
    const std::string full = std::string(name) + "._wobblefern2._tcp.local.";
    wf::testing::queue_reply(ref, [=] {
      // The library passes the port in network byte order, hence htons. The strings live in the
      // lambda's own copies, so the pointers are good only during the callback.
      callBack(ref, 0, interfaceIndex, kDNSServiceErr_NoError, full.c_str(), answer.host.c_str(),
               htons(answer.port), static_cast<uint16_t>(answer.txt.size()),
               reinterpret_cast<const unsigned char*>(answer.txt.data()), context);
    });
  }
  *sdRef = ref;
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags,
                                                    uint32_t interfaceIndex, const char* fullname,
                                                    uint16_t, uint16_t,
                                                    DNSServiceQueryRecordReply callBack,
                                                    void* context) {
  std::lock_guard lk(mu);
  if (current == nullptr) return kDNSServiceErr_Unknown;
  DNSServiceRef ref = wf::testing::new_ref(true);
  if (ref == nullptr) return kDNSServiceErr_Unknown;
  // Copied because the caller's string need not outlive this call, while the reply runs later.
  const std::string host = fullname;
  wf::testing::queue_reply(ref, [=] {
    const std::array<std::uint8_t, 4> address{192, 0, 2, 1};
    callBack(ref, kDNSServiceFlagsAdd, interfaceIndex, kDNSServiceErr_NoError, host.c_str(),
             kDNSServiceType_A, kDNSServiceClass_IN, 4, address.data(), 120, context);
  });
  *sdRef = ref;
  return kDNSServiceErr_NoError;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef) {
  std::lock_guard lk(mu);
  // Asking for the socket is taken as the sign that the worker is about to poll; wait_idle relies
  // on this stamp.
  if (current != nullptr) current->last_polled = ++current->calls;
  return sdRef->pipe[0].get();
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef) {
  std::function<void()> reply;
  {
    std::lock_guard lk(mu);
    if (current == nullptr || sdRef->replies.empty()) return kDNSServiceErr_Unknown;
    char byte = 0;
    (void)!::read(sdRef->pipe[0].get(), &byte, 1);
    // Moved out of the reference, so that the reply survives if its callback deallocates that same
    // reference.
    reply = std::move(sdRef->replies.front());
    sdRef->replies.pop_front();
    current->last_taken = ++current->calls;
  }
  // Run without mu, as the callback may start a resolve or deallocate sdRef. For that reason sdRef
  // is not touched after this point.
  reply();
  return kDNSServiceErr_NoError;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  {
    std::lock_guard lk(mu);
    // Without a current fake the reference is still freed, so a worker may clean up after the fake
    // has gone. Replies still waiting are dropped with it.
    if (current != nullptr) {
      current->refs.erase(sdRef);
      if (sdRef->lookup) --current->lookups;
      // Otherwise a later FakeDnssd::browse would queue its reply on a freed reference.
      if (current->browse == sdRef) current->browse = nullptr;
    }
  }
  delete sdRef;
}
