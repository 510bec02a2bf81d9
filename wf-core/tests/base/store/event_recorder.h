// A StoreEvents that keeps what was published, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "store/store_events.h"

namespace wf::testing {

class EventRecorder : public StoreEvents {
 public:
  void publish_entry(ChatEntry entry) override {
    std::lock_guard lock(mu_);
    order_.push_back("entry: " + entry.mid);
    entries_.push_back(std::move(entry));
  }
  void publish_log(std::string message) override {
    std::lock_guard lock(mu_);
    order_.push_back("log: " + message);
    logs_.push_back(std::move(message));
  }

  std::vector<ChatEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Every event as "entry: <mid>" or "log: <text>", in publishing order.
  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ChatEntry> entries_;
  std::vector<std::string> logs_;
  std::vector<std::string> order_;
};

}  // namespace wf::testing
