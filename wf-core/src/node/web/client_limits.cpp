#include "web/client_limits.h"

#include <iterator>

namespace wf {

namespace {

// Past this many remembered client addresses, those whose window and
// refusal are over are forgotten before a new one is added. Only addresses
// that completed a TCP handshake get here, so the table stays as small as
// the network.
constexpr std::size_t kTrackedAddressesBeforePruning = 1024;

}  // namespace

ConnectionSlot::ConnectionSlot(std::shared_ptr<ClientLimits> limits, asio::ip::address address)
    : limits_(std::move(limits)), address_(address) {}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : limits_(std::move(other.limits_)), address_(other.address_) {}

ConnectionSlot::~ConnectionSlot() {
  if (limits_) limits_->close_connection(address_);
}

std::optional<ConnectionSlot> ClientLimits::open_connection(const asio::ip::address& address) {
  {
    std::lock_guard lk(mu_);
    std::size_t& mine = open_[address];
    if (mine >= limits_.connections_per_address || open_total_ >= limits_.connections_total) {
      if (mine == 0) open_.erase(address);
      return std::nullopt;
    }
    ++mine;
    ++open_total_;
  }
  return ConnectionSlot(shared_from_this(), address);
}

void ClientLimits::close_connection(const asio::ip::address& address) {
  std::lock_guard lk(mu_);
  auto it = open_.find(address);
  if (it == open_.end()) return;
  --open_total_;
  if (--it->second == 0) open_.erase(it);
}

bool ClientLimits::is_shut_out(const asio::ip::address& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = tries_.find(address);
  if (it == tries_.end()) return false;
  return it->second.shut_out_until && now < *it->second.shut_out_until;
}

void ClientLimits::note_wrong_code(const asio::ip::address& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = tries_.find(address);
  if (it == tries_.end()) {
    if (tries_.size() >= kTrackedAddressesBeforePruning) forget_expired(now);
    it = tries_.emplace(address, Tries{now, 0, std::nullopt}).first;
  }
  Tries& t = it->second;
  if (now - t.window_start >= limits_.wrong_code_window) {
    t.window_start = now;
    t.count = 0;
  }
  if (++t.count > limits_.wrong_codes_allowed) t.shut_out_until = now + limits_.shut_out_time;
}

void ClientLimits::forget_expired(Clock::time_point now) {
  for (auto it = tries_.begin(); it != tries_.end();) {
    const Tries& t = it->second;
    const bool window_over = now - t.window_start >= limits_.wrong_code_window;
    const bool refusal_over = !t.shut_out_until || now >= *t.shut_out_until;
    it = window_over && refusal_over ? tries_.erase(it) : std::next(it);
  }
}

}  // namespace wf
