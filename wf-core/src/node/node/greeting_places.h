// The places of the connections a node is greeting, from accept to welcome.
// They are bounded twice: per source address and for the whole node. A
// newcomer is never turned away. When its address already holds its share,
// the oldest greeting of that address gives way; when the node holds its
// bound, the oldest greeting of the address that holds the most gives way.
// So connections that say nothing from one address cannot keep a device at
// another one out, and a flood from many addresses only shortens the time
// each waiting greeting gets (a real greeting needs milliseconds) instead
// of refusing every device that comes after it.
//
// Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include <asio/ip/address.hpp>

#include "async/cancellation_token.h"

namespace wf {

class GreetingPlaces {
 public:
  // One connection's place, given back when it is destroyed or released.
  // REQUIRES: the GreetingPlaces outlives it.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    // Fires when a newcomer took this place: the greeting must end.
    const CancellationToken& given_way() const { return given_way_; }
    // Gives the place back (the greeting is done); again does nothing.
    void release();

   private:
    friend class GreetingPlaces;
    Place(GreetingPlaces* places, asio::ip::address from, std::uint64_t serial,
          CancellationToken given_way)
        : places_(places),
          from_(std::move(from)),
          serial_(serial),
          given_way_(std::move(given_way)) {}

    GreetingPlaces* places_;
    asio::ip::address from_;
    std::uint64_t serial_;
    CancellationToken given_way_;
  };

  // REQUIRES: both bounds are at least 1.
  GreetingPlaces(std::size_t max_total, std::size_t max_per_address);
  GreetingPlaces(const GreetingPlaces&) = delete;
  GreetingPlaces& operator=(const GreetingPlaces&) = delete;

  // A place for a connection from `from`, making room as the rules above say.
  Place take(const asio::ip::address& from);

  // The places held now, in all and by one address.
  std::size_t size() const;
  std::size_t held_by(const asio::ip::address& from) const;

 private:
  struct Held {
    std::uint64_t serial;  // the order of arrival
    CancellationToken given_way;
  };
  using Table = std::map<asio::ip::address, std::deque<Held>>;

  // The address whose oldest greeting gives way when the node is full.
  // REQUIRES: mu_ held; the table is not empty.
  Table::iterator busiest();
  void give_back(const asio::ip::address& from, std::uint64_t serial);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  mutable std::mutex mu_;
  Table held_;  // each address's places, oldest first
  std::size_t total_ = 0;
  std::uint64_t next_serial_ = 0;
};

}  // namespace wf
