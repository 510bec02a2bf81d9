#include "store/state_saver.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <stop_token>
#include <thread>

#include "store/atomic_file.h"
#include "store/event_recorder.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;

// A node's share of the saving: the state lock and the settings it guards,
// a runtime and the events; the writer is a fake that keeps every state
// it was asked to write.
class StateSaverTest : public ::testing::Test {
 protected:
  StateSaver make(bool enabled, StateSaver::Writer writer = {}) {
    return StateSaver(
        ioc_.get_executor(), mu_, settings_, enabled, events_, 10ms,
        writer ? std::move(writer) : [this](const Settings& s) {
          written_.push_back(s.state);
          return Status();
        });
  }
  void change(const std::string& conv, std::int64_t ts) {
    std::lock_guard lock(mu_);
    settings_.state.last_read[conv] = ts;
  }
  // Runs the delayed saves until none is left.
  void run() {
    ioc_.restart();
    ioc_.run();
  }

  asio::io_context ioc_;
  std::mutex mu_;
  Settings settings_;
  EventRecorder events_;
  std::vector<State> written_;
};

TEST_F(StateSaverTest, ManyChangesOneWrite) {
  StateSaver saver = make(true);
  for (int i = 0; i < 100; ++i) {
    change("everyone", i);
    saver.schedule();
    EXPECT_TRUE(saver.pending());
  }
  run();
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].last_read.at("everyone"), 99);
  EXPECT_FALSE(saver.pending());
}

TEST_F(StateSaverTest, ChangeAfterTheSaveWokeGetsASaveOfItsOwn) {
  StateSaver* self = nullptr;
  StateSaver saver = make(true, [&](const Settings& s) {
    written_.push_back(s.state);
    // Another task changes the state while this save runs.
    if (written_.size() == 1) self->schedule();
    return Status();
  });
  self = &saver;
  saver.schedule();
  run();
  EXPECT_EQ(written_.size(), 2u);
}

// Changes from many threads while saves run on other threads: whatever the
// interleaving, the last save begins after the last change.
TEST_F(StateSaverTest, LastSaveHoldsEveryChange) {
  StateSaver saver = make(true);
  auto guard = asio::make_work_guard(ioc_);
  // Joined on every path: should a thread fail to start, the runners are
  // stopped first (their stop callback) so that the join cannot wait for ever.
  std::vector<std::jthread> runtime;
  for (int i = 0; i < 2; ++i) {
    runtime.emplace_back([this](std::stop_token stop) {
      std::stop_callback stop_running(stop, [this] { ioc_.stop(); });
      ioc_.run();
    });
  }
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const std::string conv = std::string("c").append(std::to_string(t));
      for (int i = 0; i < 200; ++i) {
        change(conv, i);
        saver.schedule();
      }
    });
  }
  for (auto& w : writers) w.join();
  guard.reset();
  for (auto& r : runtime) r.join();
  ASSERT_FALSE(written_.empty());
  EXPECT_EQ(written_.back(), settings_.state);
  EXPECT_FALSE(saver.pending());
}

TEST_F(StateSaverTest, FailedSaveIsLoggedAndLaterChangesStillSave) {
  testing::TempDir dir;
  settings_.data_dir = dir / "missing";
  StateSaver saver = make(true, [](const Settings& s) { return save_state(s.data_dir, s.state); });
  saver.schedule();
  run();
  EXPECT_EQ(events_.logs(), std::vector<std::string>{
                                "Could not save state: No such file or directory (os error 2)"});

  ASSERT_TRUE(create_dir_all(settings_.data_dir).ok());
  change("everyone", 7);
  saver.schedule();
  run();
  EXPECT_EQ(events_.logs().size(), 1u);
  EXPECT_EQ(testing::read_bytes(settings_.data_dir + "/state.json"),
            state_to_json(settings_.state));
}

TEST_F(StateSaverTest, SaveSwitchOffWritesNothing) {
  StateSaver saver = make(false);
  saver.schedule();
  EXPECT_FALSE(saver.pending());
  saver.save_now();
  run();
  EXPECT_TRUE(written_.empty());
}

TEST_F(StateSaverTest, SaveNowWritesAtOnce) {
  StateSaver saver = make(true);
  change("everyone", 3);
  saver.save_now();
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].last_read.at("everyone"), 3);
}

TEST_F(StateSaverTest, FinishWritesOnceAndNothingAfter) {
  StateSaver saver = make(true);
  change("everyone", 1);
  saver.schedule();
  saver.finish();
  ASSERT_EQ(written_.size(), 1u);
  // The save that was waiting, and one asked for later, write nothing.
  change("everyone", 2);
  saver.schedule();
  run();
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].last_read.at("everyone"), 1);
  saver.save_now();
  EXPECT_EQ(written_.size(), 1u);
}

TEST_F(StateSaverTest, KeepAliveIsHeldUntilTheSaveHasRun) {
  StateSaver saver = make(true);
  auto owner = std::make_shared<int>(0);
  saver.schedule(owner);
  EXPECT_EQ(owner.use_count(), 2);
  run();
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(written_.size(), 1u);
}

}  // namespace
}  // namespace wf
