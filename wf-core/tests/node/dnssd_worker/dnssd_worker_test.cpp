// The DNS-SD worker against a stand-in library: what anyone on the network
// announces cannot make it hold more than kMaxServices names and instances
// or run more than kMaxLookups lookups at once.
#include "discovery/dnssd.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/dnssd_record.h"
#include "fake_dns_sd.h"
#include "node/node_fixture.h"

namespace wf {
namespace {

using testing::FakeDnssd;
using testing::ResolveAnswer;
using testing_support::numbered_device_id;

// A device that another computer announces.
LocalInfo announced(std::uint32_t n) {
  return LocalInfo{numbered_device_id(n), "box", "box" + std::to_string(n), "linux", "2.0.0", 47821,
                   DeviceKind::Computer};
}

std::string service_name(std::uint32_t n) { return "service-" + std::to_string(n); }

ResolveAnswer failure() {
  ResolveAnswer answer;
  answer.kind = ResolveAnswer::Kind::Fail;
  return answer;
}

ResolveAnswer reply_of(const LocalInfo& info) {
  return ResolveAnswer{ResolveAnswer::Kind::Reply, "box.local.", info.port, dnssd_txt_record(info)};
}

class DnssdWorker : public ::testing::Test {
 protected:
  void start() {
    auto [sender, receiver] = make_queue<DiscoveryEvent>();
    events_.emplace(std::move(receiver));
    const LocalInfo own{numbered_device_id(999'999), "here", "here", "linux", "2.0.0", 47822,
                        DeviceKind::Computer};
    auto started = start_dnssd(own, std::move(sender));
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    service_ = std::move(*started);
  }

  // The ids of the services reported gone so far.
  std::vector<std::string> removed() {
    std::vector<std::string> ids;
    while (auto event = events_->try_recv()) {
      if (auto* gone = std::get_if<DiscoveryEvent::Removed>(&event->kind)) ids.push_back(gone->id);
    }
    return ids;
  }

  void TearDown() override {
    if (service_) service_->stop();
  }

  // Declared first, so that it goes after the worker.
  FakeDnssd fake_;
  std::unique_ptr<MdnsService> service_;
  std::optional<QueueReceiver<DiscoveryEvent>> events_;
};

TEST_F(DnssdWorker, RunsAtMostItsNumberOfLookupsAtOnce) {
  // No resolve is ever answered: each stays under way until its deadline.
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint32_t names = kMaxLookups + 36;
  for (std::uint32_t n = 0; n < names; ++n) fake_.browse(service_name(n), 1, true);
  ASSERT_TRUE(fake_.wait_idle());
  EXPECT_EQ(fake_.most_lookups_at_once(), kMaxLookups);
}

TEST_F(DnssdWorker, KeepsAtMostItsNumberOfServiceNames) {
  // Every resolve fails at once, so lookups never pile up.
  fake_.set_resolver([](const std::string&, std::uint32_t) { return failure(); });
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint32_t names = kMaxServices + 76;
  for (std::uint32_t n = 0; n < names; ++n) fake_.browse(service_name(n), 1, true);
  ASSERT_TRUE(fake_.wait_idle());
  EXPECT_EQ(fake_.resolves_started(), kMaxServices);

  // A name it keeps is still resolved when it shows up on another
  // interface; one that went away makes room for a new one.
  fake_.browse(service_name(0), 2, true);
  fake_.browse(service_name(1), 1, false);
  fake_.browse("newcomer", 1, true);
  fake_.browse(service_name(kMaxServices), 1, true);
  ASSERT_TRUE(fake_.wait_idle());
  EXPECT_EQ(fake_.resolves_started(), kMaxServices + 2);
}

// One service name whose resolves answer with ever new devices (a forger's
// record) fills the table of instances; an instance beyond it is not kept,
// so its service going away reports nothing.
TEST_F(DnssdWorker, KeepsAtMostItsNumberOfInstances) {
  const std::string forger = dnssd_instance_name("box0", numbered_device_id(0));
  const LocalInfo late = announced(kMaxServices);
  const std::string late_name = dnssd_instance_name(late.tech, late.id);
  // The worker resolves one at a time, in the order of the browse.
  auto next = std::make_shared<std::uint32_t>(0);
  fake_.set_resolver([next, late_name](const std::string& name, std::uint32_t) {
    if (name == late_name) return failure();
    return reply_of(announced((*next)++));
  });
  ASSERT_NO_FATAL_FAILURE(start());
  fake_.browse(late_name, 1, true);  // its own resolve fails
  for (std::size_t i = 0; i <= kMaxServices; ++i) fake_.browse(forger, 1, true);
  ASSERT_TRUE(fake_.wait_idle());
  ASSERT_EQ(*next, kMaxServices + 1);
  fake_.browse(late_name, 1, false);
  fake_.browse(forger, 1, false);
  ASSERT_TRUE(fake_.wait_idle());
  // Only the forger's first instance, whose name is the service's, goes.
  EXPECT_EQ(removed(), std::vector<std::string>{numbered_device_id(0)});
}

}  // namespace
}  // namespace wf
