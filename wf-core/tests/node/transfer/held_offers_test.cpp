#include "transfer/held_offers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peak_memory.h"
#include "platform/process_status.h"
#include "secure/channel.h"
#include "transfer/offer_checks.h"

namespace wf {
namespace {

// One step: device `device` takes a share of `bytes` under `name`, or (with
// `release`) gives the share `name` back; `refusal` is the text of a share
// not granted, empty for one granted.
struct Step {
  const char* name;
  const char* device;
  std::size_t bytes;
  const char* refusal = "";
  bool release = false;
};

// Devices hold up to 100 each (or one share alone of any size); beyond the
// first 10 of each, all together hold up to 150.
TEST(HeldOffers, EachDeviceAndAllDevicesHoldNoMoreThanTheirBound) {
  const std::string device_full(kDeviceOffersFull);
  const std::string all_full(kAllOffersFull);
  const Step steps[] = {
      // Alone, a share may be larger than a device's bound.
      {"a1", "a", 120},
      {"a2", "a", 1, device_full.c_str()},
      // 110 of a's and 40 of b's count against the 150 of all.
      {"b1", "b", 50},
      {"b2", "b", 1, all_full.c_str()},
      // The first 10 of each device do not: an ordinary offer comes in.
      {"c1", "c", 10},
      {"d1", "d", 10},
      {"c2", "c", 1, all_full.c_str()},
      // What goes is held no longer.
      {"a1", "a", 0, "", true},
      {"b2", "b", 50},
      {"b3", "b", 1, device_full.c_str()},
      // Alone, but b's 90 and its own 90 would pass the bound for all.
      {"a3", "a", 100, all_full.c_str()},
      {"a3", "a", 60},
      {"a4", "a", 41, device_full.c_str()},
      {"b1", "b", 0, "", true},
      {"b2", "b", 0, "", true},
      {"a5", "a", 40},
      {"a6", "a", 1, device_full.c_str()},
  };
  HeldOffers held(HeldOfferLimits{100, 150, 10});
  std::map<std::string, std::unique_ptr<HeldOffers::Share>> shares;
  for (const Step& step : steps) {
    if (step.release) {
      shares.erase(step.name);
      continue;
    }
    auto taken = held.take(step.device, step.bytes);
    EXPECT_EQ(taken ? "" : taken.error().message(), step.refusal) << step.name;
    if (taken) shares[step.name] = std::move(*taken);
  }
  EXPECT_EQ(held.held("a"), 100u);
  EXPECT_EQ(held.held("c"), 10u);
  EXPECT_EQ(held.held(), 120u);
  shares.clear();
  EXPECT_EQ(held.held(), 0u);
  EXPECT_EQ(held.held("a"), 0u);
}

// A share made larger is granted as a new one would be, the share itself
// not counted twice; made smaller, always.
TEST(HeldOffers, AShareGrowsOnlyWithinTheBounds) {
  HeldOffers held(HeldOfferLimits{100, 150, 10});
  auto alone = held.take("a", 5);
  ASSERT_TRUE(alone);
  // Alone, it may grow as far as the bound for all lets it.
  EXPECT_TRUE((*alone)->resize(160));
  EXPECT_EQ(held.held("a"), 160u);
  EXPECT_EQ((*alone)->resize(161).error().message(), kAllOffersFull);
  EXPECT_EQ((*alone)->bytes(), 160u);
  EXPECT_TRUE((*alone)->resize(60));
  // Beside another share of its device, only within the device's bound.
  auto second = held.take("a", 40);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->resize(41).error().message(), kDeviceOffersFull);
  EXPECT_TRUE((*second)->resize(2));
  EXPECT_EQ(held.held("a"), 62u);
  alone->reset();
  EXPECT_EQ(held.held("a"), 2u);
}

// How a share held before the new one stands when the new one is asked for.
enum class Pace {
  Waiting,  // its offer waits for the user: not under way
  Fresh,    // under way for less than a window
  Moved,    // under way for longer, and moved the floor within the last window
  Stalled,  // under way for longer, and moved less than the floor since
};

struct Held {
  const char* device;
  std::size_t bytes;
  Pace pace;
  bool chosen = false;
};

// Shares held, then a share of `bytes` asked for by `device`: granted or
// refused (`refusal`), and which of the shares held give way for it (their
// places in `held`).
struct GiveWayCase {
  const char* what;
  std::vector<Held> held;
  const char* device;
  std::size_t bytes;
  bool chosen;
  const char* refusal;
  std::vector<std::size_t> give_way;
};

// Devices hold up to 100 each (or one share alone of any size); beyond the
// first 10 of each, all devices the user did not choose hold up to 150. A
// device that holds nothing else makes room for itself when shares that do
// not move are enough, the largest first and only as many as it needs;
// shares that move, offers that wait for the user, shares of chosen
// devices and shares whose end would lower nothing (what a device holds
// within its first 10) never give way, and a chosen device is held to its
// own bound only. The shares that gave way are held until they go, and the
// new share is ready only then.
TEST(HeldOffers, SharesThatDoNotMoveGiveWayToADeviceThatHoldsNothingElse) {
  using namespace std::chrono_literals;
  const std::string device_full(kDeviceOffersFull);
  const std::string all_full(kAllOffersFull);
  const GiveWayCase cases[] = {
      {"a stalled share gives way",
       {{"a", 70, Pace::Stalled}, {"b", 60, Pace::Stalled}, {"c", 40, Pace::Moved}},
       "x",
       40,
       false,
       "",
       {0}},
      {"as many as needed, the largest first",
       {{"a", 60, Pace::Stalled}, {"b", 70, Pace::Stalled}, {"c", 40, Pace::Stalled}},
       "x",
       100,
       false,
       "",
       {1, 0}},
      {"too few stalled shares: none gives way",
       {{"a", 70, Pace::Stalled}, {"b", 60, Pace::Moved}, {"c", 40, Pace::Fresh}},
       "x",
       100,
       false,
       all_full.c_str(),
       {}},
      {"moving shares keep their room",
       {{"a", 70, Pace::Moved}, {"b", 80, Pace::Fresh}},
       "x",
       40,
       false,
       all_full.c_str(),
       {}},
      {"offers waiting for the user keep their room",
       {{"a", 80, Pace::Waiting}, {"b", 70, Pace::Waiting}},
       "x",
       40,
       false,
       all_full.c_str(),
       {}},
      {"a device that holds something else makes no room",
       {{"a", 70, Pace::Stalled}, {"b", 60, Pace::Stalled}, {"x", 20, Pace::Moved}},
       "x",
       40,
       false,
       all_full.c_str(),
       {}},
      {"chosen devices neither count nor give way",
       {{"c", 100, Pace::Stalled, true}, {"d", 100, Pace::Stalled, true}, {"a", 70, Pace::Stalled}},
       "x",
       120,
       false,
       "",
       {2}},
      {"a chosen device comes in while others hold all",
       {{"a", 70, Pace::Moved}, {"b", 80, Pace::Fresh}},
       "c",
       120,
       true,
       "",
       {}},
      {"a chosen device is held to its own bound",
       {{"c", 50, Pace::Stalled, true}, {"a", 80, Pace::Stalled}},
       "c",
       60,
       true,
       device_full.c_str(),
       {}},
      {"a share within its device's first 10 never gives way, however large beside others",
       {{"m", 100, Pace::Moved},
        {"n", 50, Pace::Moved},
        {"r", 9, Pace::Stalled},
        {"s", 8, Pace::Stalled},
        {"s", 7, Pace::Stalled},
        {"s", 6, Pace::Stalled},
        {"s", 5, Pace::Stalled},
        {"s", 4, Pace::Stalled}},
       "x",
       15,
       false,
       "",
       {3}},
      {"shares that lower nothing are no room: without others that do, none gives way",
       {{"m", 100, Pace::Moved},
        {"n", 70, Pace::Moved},
        {"r", 10, Pace::Stalled},
        {"t", 9, Pace::Stalled}},
       "x",
       15,
       false,
       all_full.c_str(),
       {}},
      // The larger shares come first, and lower nothing: they stay.
      {"shares that lower nothing make no room: they stay while a smaller one that lowers gives "
       "way",
       {{"m", 100, Pace::Moved},
        {"n", 62, Pace::Moved},
        {"r", 10, Pace::Stalled},
        {"t", 9, Pace::Stalled},
        {"u", 8, Pace::Stalled},
        {"u", 6, Pace::Stalled}},
       "x",
       15,
       false,
       "",
       {4}},
      // u's 9 lowers what counts by 7 (u holds 17), just what x needs; the
      // larger share of r, within its first 10, lowers nothing and stays.
      {"a share that lowers what counts by part of itself gives way",
       {{"m", 100, Pace::Moved},
        {"n", 58, Pace::Moved},
        {"r", 10, Pace::Stalled},
        {"u", 9, Pace::Stalled},
        {"u", 8, Pace::Stalled}},
       "x",
       22,
       false,
       "",
       {3}},
  };
  const auto window = 60s;
  const HeldOffers::Clock::time_point start{};
  const auto now = start + 2 * window;
  for (const GiveWayCase& c : cases) {
    HeldOffers held(HeldOfferLimits{100, 150, 10});
    std::vector<std::unique_ptr<HeldOffers::Share>> shares;
    std::vector<int> ended(c.held.size(), 0);
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      const Held& h = c.held[i];
      auto taken = held.take(h.device, h.bytes, h.chosen, start);
      ASSERT_TRUE(taken) << c.what << ": " << i;
      HeldOffers::Share& share = **taken;
      auto end = [&ended, i] { ++ended[i]; };
      switch (h.pace) {
        case Pace::Waiting: break;
        case Pace::Fresh: share.under_way(window, end, now - 1s); break;
        case Pace::Moved:
          share.under_way(window, end, start);
          share.moved(kMovingFloor - 1, start + 1s);
          share.moved(1, now - 1s);
          break;
        case Pace::Stalled:
          share.under_way(window, end, start);
          share.moved(kMovingFloor - 1, now - 1s);
          break;
      }
      shares.push_back(std::move(*taken));
    }
    const std::size_t before = held.held();
    auto taken = held.take(c.device, c.bytes, c.chosen, now);
    EXPECT_EQ(taken ? "" : taken.error().message(), c.refusal) << c.what;
    std::size_t gone = 0;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      const bool gives_way = std::find(c.give_way.begin(), c.give_way.end(), i) != c.give_way.end();
      EXPECT_EQ(shares[i]->gave_way(), gives_way) << c.what << ": " << i;
      EXPECT_EQ(ended[i], gives_way ? 1 : 0) << c.what << ": " << i;
      if (gives_way) gone += c.held[i].bytes;
    }
    // What gave way is held until it goes, and the new share is ready only
    // then: its offer waits to be put in memory.
    EXPECT_EQ(held.held(), before + (taken ? c.bytes : 0)) << c.what;
    if (taken) {
      EXPECT_EQ((*taken)->ready(), c.give_way.empty()) << c.what;
    }
    for (std::size_t i : c.give_way) shares[i].reset();
    EXPECT_EQ(held.held(), before - gone + (taken ? c.bytes : 0)) << c.what;
    if (taken) {
      EXPECT_TRUE((*taken)->ready()) << c.what;
      EXPECT_TRUE((*taken)->ready_signal().is_cancelled()) << c.what;
    }
    shares.clear();
    if (taken) taken->reset();
    EXPECT_EQ(held.held(), 0u) << c.what;
    EXPECT_EQ(held.held(c.device), 0u) << c.what;
  }
}

// A share that grows makes room as a new one does while its device holds
// nothing else, and grows once what gave way for it has gone; one that gave
// way grows no more.
TEST(HeldOffers, AGrowingShareMakesRoomAndOneThatGaveWayGrowsNoMore) {
  using namespace std::chrono_literals;
  HeldOffers held(HeldOfferLimits{100, 150, 10});
  const HeldOffers::Clock::time_point start{};
  int ended = 0;
  auto stalled = held.take("a", 100, false, start);
  ASSERT_TRUE(stalled);
  (*stalled)->under_way(
      60s, [&] { ++ended; }, start);
  auto frame = held.take("x", 40, false, start + 61s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(ended, 0);
  // The frame's share is ready: its offer is in memory, and what it grows
  // by must fit there now, beside the offer that gives way for it. The
  // room is made all the same, for the offer's next attempt.
  EXPECT_EQ((*frame)->resize(80, start + 61s).error().message(), kAllOffersFull);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE((*stalled)->gave_way());
  EXPECT_EQ(held.held(), 140u);
  EXPECT_EQ((*stalled)->resize(101).error().message(), kAllOffersFull);
  EXPECT_TRUE((*stalled)->resize(10));
  EXPECT_EQ(held.held(), 50u);
  EXPECT_TRUE((*frame)->resize(80, start + 61s));
  stalled->reset();
  EXPECT_EQ(held.held(), 80u);
  frame->reset();
  EXPECT_EQ(held.held(), 0u);
}

// A share granted by the room that others gave up is ready, its offer let
// into memory, only once what is in memory leaves it room: the shares that
// gave way count there until they go. Shares outside the bound for all (a
// chosen device's, or within a device's first 10) are ready at once, and so
// is one for which what is in memory has room.
TEST(HeldOffers, AShareIsReadyOnlyOnceWhatGaveWayForItHasGone) {
  using namespace std::chrono_literals;
  HeldOffers held(HeldOfferLimits{100, 150, 10});
  const HeldOffers::Clock::time_point start{};
  const auto now = start + 61s;
  auto stalled = held.take("a", 100, false, start);
  auto moving = held.take("b", 60, false, start);
  ASSERT_TRUE(stalled && moving);
  (*stalled)->under_way(
      60s, [] {}, start);
  (*moving)->under_way(
      60s, [] {}, now);
  // 90 + 50 beyond the first 10 of each: 60 more do not fit beside them.
  auto newcomer = held.take("x", 60, false, now);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE((*stalled)->gave_way());
  EXPECT_FALSE((*newcomer)->ready());
  const CancellationToken signal = (*newcomer)->ready_signal();
  EXPECT_FALSE(signal.is_cancelled());
  EXPECT_EQ(held.held(), 220u);

  auto small = held.take("y", 10, false, now);
  auto chosen = held.take("c", 100, true, now);
  auto fits = held.take("z", 20, false, now);  // 90 + 50 + 10 in memory
  ASSERT_TRUE(small && chosen && fits);
  EXPECT_TRUE((*small)->ready());
  EXPECT_TRUE((*chosen)->ready());
  EXPECT_TRUE((*fits)->ready());
  EXPECT_FALSE((*newcomer)->ready());

  // A share that waits goes without ever being ready; the one that gave
  // way going makes the newcomer ready.
  auto waiting = held.take("w", 30, false, now);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE((*waiting)->ready());
  waiting->reset();
  stalled->reset();
  EXPECT_TRUE((*newcomer)->ready());
  EXPECT_TRUE(signal.is_cancelled());
  EXPECT_EQ(held.held(), 60u + 60u + 10u + 100u + 20u);
}

struct Shape {
  const char* what;
  std::size_t files;
  std::size_t path_bytes;  // of each file's path, the item's name and "/" included
  std::size_t dirs;
  std::size_t dir_bytes;
};

// An offer of one folder "d" holding `files` files and `dirs` folders.
Offer offer_of(const Shape& shape) {
  Offer o;
  o.tid = "t-1";
  o.tops = {OfferTop{"d", true}};
  for (std::size_t i = 0; i < shape.files; ++i) {
    std::string rel = "d/" + std::to_string(i);
    rel.resize(std::max(rel.size(), shape.path_bytes), 'p');
    o.files.push_back(OfferFile{std::move(rel), 1});
  }
  for (std::size_t i = 0; i < shape.dirs; ++i) {
    std::string dir = "d/" + std::to_string(i);
    dir.resize(std::max(dir.size(), shape.dir_bytes), 'q');
    o.dirs.push_back(std::move(dir));
  }
  o.total = shape.files;
  return o;
}

// What an offer costs is what it holds on the heap once its frame is
// decoded, paths of a few bytes (which cost far more than their bytes on
// the wire) and of thousands alike. And every valid offer that a frame can
// carry, down to the costliest, is granted a share when nothing else is
// held.
TEST(OfferMemory, IsWhatADecodedOfferHoldsAndAnyValidOfferComesInAlone) {
  const Shape shapes[] = {
      {"20,000 files of tiny paths", 20000, 0, 0, 0},
      {"20,000 folders of tiny paths", 0, 0, 20000, 0},
      {"2,877 files of 3,830-byte paths", 2877, 3830, 0, 0},
      {"20,000 files and folders of 20-byte paths", 20000, 20, 20000, 20},
      // Near the largest frame: the costliest a frame can carry.
      {"20,000 files of 790-byte paths and 20,000 tiny folders", 20000, 790, 20000, 0},
  };
  for (const Shape& shape : shapes) {
    const std::string text = frame_to_json(frame::Offer{offer_of(shape)});
    ASSERT_LE(text.size(), kMaxFrameSize) << shape.what;
    const std::optional<std::size_t> before = testing::heap_in_use();
    std::optional<Offer> offer;
    {
      Result<Frame> frame = frame_from_json(text);
      ASSERT_TRUE(frame.ok()) << shape.what;
      offer = std::move(std::get<frame::Offer>(*frame).offer);
    }
    const std::optional<std::size_t> after = testing::heap_in_use();
    ASSERT_TRUE(validate_offer(*offer).ok()) << shape.what;
    const std::size_t cost = offer_memory(*offer);
    if (before && after) {
      const std::size_t held = *after - *before;
      // Counted as the allocator hands out its blocks: at least what it
      // holds, and hardly more.
      EXPECT_GE(cost, held) << shape.what;
      EXPECT_LE(cost, held + held / 50 + 4096) << shape.what;
    }
    std::cout << shape.what << ": a frame of " << text.size() << " bytes, " << cost
              << " bytes held\n";
    HeldOffers held;
    EXPECT_TRUE(held.take("d", cost).ok()) << shape.what;
  }
}

}  // namespace
}  // namespace wf
