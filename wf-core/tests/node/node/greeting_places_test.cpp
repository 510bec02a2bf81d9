/*
 * Tables of arrivals drive GreetingPlaces, which bounds the places held in all and by one address.
 * Each take returns a Place; when a bound is exceeded an older Place has its given_way token
 * cancelled and no longer counts, while the newcomer gets in. Release or destruction gives a place
 * back, so the tests keep the Place objects alive for as long as a connection is meant to stay.
 */
#include "node/greeting_places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wf {
namespace {

asio::ip::address address_of(char who) {
  return asio::ip::make_address_v4("127.0.0." + std::to_string(who - 'a' + 2));
}

// Connections arrive from the addresses named by letters, in order, and
// all stay; the numbers of those that had to give way, in the order they
// did.
TEST(GreetingPlaces, NewcomersMakeTheOldestOfTheBusiestAddressGiveWay) {
  struct Case {
    const char* name;
    std::size_t total, per_address;
    std::string arrivals;
    std::vector<std::size_t> gave_way;
  };
  // In "aabc" with a total of 3, c arrives when a holds two places and b one, so a's oldest,
  // number 0, goes. In "bbaac" both hold two, and b's first is the older.
  const Case cases[] = {
      {"within both bounds", 4, 2, "aabb", {}},
      {"beyond an address's share: its own oldest", 8, 2, "aaab", {0}},
      {"every later one of that address", 8, 2, "aaaaa", {0, 1, 2}},
      {"node full: the address that holds the most", 3, 3, "aabc", {0}},
      {"as many each: the oldest of them", 4, 2, "bbaac", {0}},
      {"one each: the oldest", 2, 2, "abc", {0}},
      {"a flood from many addresses still lets the newest in", 2, 1, "abcd", {0, 1}},
  };
  for (const Case& c : cases) {
    GreetingPlaces places(c.total, c.per_address);
    // Holds each Place until the case ends; one destroyed early would free its slot and change who
    // has to give way.
    std::vector<GreetingPlaces::Place> taken;
    for (char who : c.arrivals) taken.push_back(places.take(address_of(who)));
    std::vector<std::size_t> gave_way;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (taken[i].given_way().is_cancelled()) gave_way.push_back(i);
    }
    EXPECT_EQ(gave_way, c.gave_way) << c.name;
    // A place that gave way leaves the count at once, though its object is still in the vector:
    // "aaaaa" takes five, loses three and counts two.
    EXPECT_EQ(places.size(), c.arrivals.size() - c.gave_way.size()) << c.name;
    EXPECT_LE(places.held_by(address_of(c.arrivals.front())), c.per_address) << c.name;
  }
}

TEST(GreetingPlaces, APlaceGoesBackOnceWhetherReleasedOrDestroyed) {
  GreetingPlaces places(2, 2);
  {
    GreetingPlaces::Place first = places.take(address_of('a'));
    GreetingPlaces::Place second = places.take(address_of('a'));
    EXPECT_EQ(places.size(), 2u);
    first.release();
    first.release();
    EXPECT_EQ(places.size(), 1u);
    EXPECT_EQ(places.held_by(address_of('a')), 1u);
  }
  EXPECT_EQ(places.size(), 0u);
  // A place that gave way is not given back a second time.
  GreetingPlaces::Place old = places.take(address_of('a'));
  GreetingPlaces::Place mid = places.take(address_of('b'));
  GreetingPlaces::Place now = places.take(address_of('c'));
  // With a total of 2, the arrival of c pushed out a, the oldest. Releasing it afterwards must
  // leave b and c counted; a second return would show as 1.
  EXPECT_TRUE(old.given_way().is_cancelled());
  old.release();
  EXPECT_EQ(places.size(), 2u);
}

}  // namespace
}  // namespace wf
