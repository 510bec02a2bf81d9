// A stand-in for the DNS-SD library, for tests of the DNS-SD worker. The
// test program defines the library's functions itself (fake_dns_sd.cpp), so
// the worker calls these instead of a daemon's: browsing reports what the
// test says, and each resolve is answered as the test decides. It is
// therefore built into a test program of its own.
//
// Like the library, every reply reaches the worker through its reference's
// socket: one byte per waiting reply, one reply per DNSServiceProcessResult.
//
// One FakeDnssd at a time; the library's functions fail (as without a
// daemon) while there is none. Safe for use from the test's thread while
// the worker runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace wf::testing {

// How one resolve is answered.
struct ResolveAnswer {
  enum class Kind { Never, Fail, Reply };
  Kind kind = Kind::Never;
  // For a reply: the host, the service's port and its TXT record. The
  // host's address lookup then answers 192.0.2.1 at once.
  std::string host;
  std::uint16_t port = 0;
  std::string txt;
};

class FakeDnssd {
 public:
  // Called on the worker's thread for each resolve, with the service's name
  // and interface. Unset: resolves are never answered.
  using Resolver = std::function<ResolveAnswer(const std::string& name, std::uint32_t interface)>;

  FakeDnssd();
  ~FakeDnssd();
  FakeDnssd(const FakeDnssd&) = delete;
  FakeDnssd& operator=(const FakeDnssd&) = delete;

  // REQUIRES: before the worker starts.
  void set_resolver(Resolver resolver);

  // The browse reports the service `name` on `interface` as added or gone.
  // REQUIRES: the worker browses.
  void browse(const std::string& name, std::uint32_t interface, bool added);

  // Waits until every reply has been taken and the worker, having handled
  // them, is back at its poll; false when that takes more than 30 s.
  bool wait_idle() const;

  // Resolves started so far.
  std::size_t resolves_started() const;
  // The most resolves and address lookups that were under way at one time.
  std::size_t most_lookups_at_once() const;
};

}  // namespace wf::testing
