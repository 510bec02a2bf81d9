// What the transfer tests of the room for offers share: offers of many
// paths, what an offer holds once decoded, and the test's own jobs on
// every thread of the blocking pool, which keep the node's jobs waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/blocking_pool.h"
#include "secure/frame.h"
#include "transfer/held_offers.h"
#include "wait_until.h"

namespace wf::testing_support {

// `count` files in the folder "d", each path `path_bytes` long: the first
// of `first_size` bytes, the others of one.
inline Offer offer_of_paths(std::string tid, int count, std::size_t path_bytes,
                            std::uint64_t first_size = 1) {
  Offer o;
  o.tid = std::move(tid);
  o.tops = {OfferTop{"d", true}};
  for (int i = 0; i < count; ++i) {
    std::string rel = "d/" + std::to_string(i) + "-";
    rel.resize(path_bytes, 'p');
    o.files.push_back(OfferFile{std::move(rel), i == 0 ? first_size : 1});
  }
  o.total = first_size + static_cast<std::uint64_t>(count - 1);
  return o;
}

// What `offer` holds once its frame is decoded, as the receiver holds it.
inline std::size_t decoded_memory(const Offer& offer) {
  Result<Frame> frame = frame_from_json(frame_to_json(frame::Offer{offer}));
  EXPECT_TRUE(frame.ok());
  return frame ? offer_memory(std::get<frame::Offer>(*frame).offer) : 0;
}

// Jobs of the test's own on every thread of the runtime's blocking pool,
// each waiting until release(): meanwhile every job of the node waits in
// the pool's queue, for as long as the test likes. Released when it goes.
class PoolHeld {
 public:
  PoolHeld() = default;
  PoolHeld(const PoolHeld&) = delete;
  PoolHeld& operator=(const PoolHeld&) = delete;
  ~PoolHeld() { open(); }

  // Starts `threads` jobs (the pool's size); true once all of them run.
  asio::awaitable<bool> take(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      auto hold = [gate = gate_] {
        std::unique_lock lock(gate->mu);
        ++gate->running;
        gate->opened.wait(lock, [&] { return gate->open; });
        return true;
      };
      // Awaited into a local: g++ 12 destroys a temporary twice when a
      // co_await sits inside a call's arguments, and the job holds the gate.
      BlockingJob<bool> job = co_await start_blocking(std::move(hold));
      jobs_.push_back(std::move(job));
    }
    co_return co_await testing::wait_until([&] {
      std::lock_guard lock(gate_->mu);
      return gate_->running == threads;
    });
  }

  // Lets the jobs end; once they have, the pool is the node's again.
  asio::awaitable<void> release() {
    open();
    for (BlockingJob<bool>& job : jobs_) (void)co_await job_result(job);
    jobs_.clear();
  }

 private:
  void open() {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
    gate_->opened.notify_all();
  }

  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    unsigned running = 0;  // guarded by mu
    bool open = false;     // guarded by mu
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::vector<BlockingJob<bool>> jobs_;
};

}  // namespace wf::testing_support
