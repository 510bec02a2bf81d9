// Network namespaces for tests that need a network between programs: two
// namespaces joined by a veth pair on a private test subnet that exists
// only inside them, and an mDNS daemon (with its own D-Bus) inside one
// namespace, bound to its end of the pair. Everything is taken down when
// its handle goes, also when the test fails.
//
// Needs root (as in CI) and iproute2; create() says why when namespaces
// cannot be made here, so that the test can skip with that message.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "run_program.h"
#include "store/temp_dir.h"

namespace wf::testing {

class NetnsPair {
 public:
  // Namespace i (0 or 1) holds interface i with address 10.213.0.(i+1)/24
  // and the subnet's broadcast address.
  static constexpr const char* kAddresses[2] = {"10.213.0.1", "10.213.0.2"};

  // Two new namespaces with unique names, or nothing with `why_not` set.
  static std::optional<NetnsPair> create(std::string& why_not);

  NetnsPair(NetnsPair&& other) noexcept;
  NetnsPair& operator=(NetnsPair&&) = delete;
  ~NetnsPair();

  const std::string& name(int i) const { return names_[i]; }
  const std::string& interface(int i) const { return interfaces_[i]; }

  // Gives interface i one more address of the test subnet ("10.213.0.3"),
  // so that programs in namespace i can speak from several addresses. ""
  // on success, else why not.
  std::string add_address(int i, const std::string& address) const;

  // Starts `program` inside namespace i.
  RunningProgram start(int i, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<EnvChange>& env = {}) const;

 private:
  NetnsPair() = default;

  std::array<std::string, 2> names_, interfaces_;
  bool owned_ = false;
};

// A test on a new pair of namespaces, skipped with the reason where they
// cannot be made. A derived SetUp calls this one first and returns when
// IsSkipped().
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    auto made = NetnsPair::create(why_not);
    if (made) pair_.emplace(std::move(*made));
    if (!pair_) GTEST_SKIP() << "network namespaces cannot be created here: " << why_not;
  }

  std::optional<NetnsPair> pair_;
};

// A network namespace of its own that holds only its loopback interface,
// up, with the MTU given: the programs started in it, and the test's own
// threads that enter it, speak to each other on 127.0.0.1 as on a machine
// whose loopback has that MTU. Taken down when its handle goes, also when
// the test fails.
//
// Needs root and iproute2, as NetnsPair does; create() says why not.
class LoopbackNamespace {
 public:
  // A new namespace with a unique name, or nothing with `why_not` set.
  static std::optional<LoopbackNamespace> create(int mtu, std::string& why_not);

  LoopbackNamespace(LoopbackNamespace&& other) noexcept;
  LoopbackNamespace& operator=(LoopbackNamespace&&) = delete;
  ~LoopbackNamespace();

  const std::string& name() const { return name_; }

  // Starts `program` inside the namespace (in place of `ip`, which keeps
  // its process id).
  RunningProgram start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<EnvChange>& env = {}) const;

  // The calling thread is inside the namespace for as long as this lives,
  // and back in its own afterwards: the sockets it makes, and the threads
  // it starts meanwhile (a runtime's workers), belong to the namespace.
  // Local sockets named by a path reach programs outside as before.
  class Inside {
   public:
    Inside(Inside&& other) noexcept;
    Inside& operator=(Inside&&) = delete;
    ~Inside();

   private:
    friend class LoopbackNamespace;
    explicit Inside(int home) : home_(home) {}
    int home_ = -1;  // the thread's own namespace, to go back to
  };
  // Enters the namespace; nothing (with `why_not`) when the thread cannot.
  std::optional<Inside> enter(std::string& why_not) const;

 private:
  LoopbackNamespace() = default;

  std::string name_;
  bool owned_ = false;
};

// The path of the `ip` program, or "" when iproute2 is missing.
std::string ip_program();

// avahi-daemon and a D-Bus of its own inside one namespace, announcing on
// one interface only. The programs that use it get bus_env().
class MdnsDaemon {
 public:
  // Starts both and waits until the daemon serves; nothing (with
  // `why_not`) when a program is missing or it does not come up.
  static std::optional<MdnsDaemon> start(const NetnsPair& pair, int i, std::string& why_not);

  MdnsDaemon(MdnsDaemon&&) noexcept = default;
  ~MdnsDaemon() = default;  // the programs are killed, the folder removed

  EnvChange bus_env() const { return {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus_path_}; }

 private:
  MdnsDaemon() = default;

  std::unique_ptr<TempDir> dir_;
  std::string bus_path_;
  std::optional<RunningProgram> bus_, daemon_;
};

}  // namespace wf::testing
