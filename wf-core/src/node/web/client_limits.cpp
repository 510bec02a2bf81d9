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

ConnectionSlot::ConnectionSlot(std::shared_ptr<ClientLimits> limits, std::uint64_t id,
                               CancellationToken dropped)
    : limits_(std::move(limits)), id_(id), dropped_(std::move(dropped)) {}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : limits_(std::move(other.limits_)), id_(other.id_), dropped_(other.dropped_) {}

ConnectionSlot::~ConnectionSlot() {
  if (limits_) limits_->close_connection(id_);
}

bool ConnectionSlot::head_arrived() { return limits_->mark_head_arrived(id_); }

std::optional<ConnectionSlot> ClientLimits::open_connection(const asio::ip::address& address,
                                                            const CancellationToken& stop) {
  std::optional<CancellationToken> give_way;
  std::uint64_t id = 0;
  CancellationToken dropped = stop.child();
  {
    std::lock_guard lk(mu_);
    auto mine = per_address_.find(address);
    if (mine != per_address_.end() && mine->second >= limits_.connections_per_address) {
      return std::nullopt;
    }
    if (open_.size() >= limits_.connections_total) {
      auto waiting = pick_waiting_to_drop();
      if (waiting == open_.end()) return std::nullopt;
      give_way = waiting->second.dropped;
      forget_connection(waiting);
    }
    id = next_id_++;
    open_.emplace(id, Open{address, dropped, false});
    ++per_address_[address];
  }
  // Fired outside the lock: the dropped connection's task wakes and ends.
  if (give_way) give_way->cancel();
  return ConnectionSlot(shared_from_this(), id, std::move(dropped));
}

std::map<std::uint64_t, ClientLimits::Open>::iterator ClientLimits::pick_waiting_to_drop() {
  auto best = open_.end();
  std::size_t best_count = 0;
  // Oldest first, so the first of the largest holders wins a tie.
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.head_arrived) continue;
    const std::size_t count = per_address_.at(it->second.address);
    if (count > best_count) {
      best = it;
      best_count = count;
    }
  }
  return best;
}

void ClientLimits::forget_connection(std::map<std::uint64_t, Open>::iterator it) {
  auto mine = per_address_.find(it->second.address);
  if (--mine->second == 0) per_address_.erase(mine);
  open_.erase(it);
}

void ClientLimits::close_connection(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = open_.find(id);
  if (it != open_.end()) forget_connection(it);
}

bool ClientLimits::mark_head_arrived(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return false;
  it->second.head_arrived = true;
  return true;
}

bool ClientLimits::is_shut_out(const asio::ip::address& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = tries_.find(address);
  if (it == tries_.end()) return false;
  return it->second.shut_out_until && now < *it->second.shut_out_until;
}

WrongCodeAnswer ClientLimits::note_wrong_code(const asio::ip::address& address,
                                              Clock::time_point now, bool guess) {
  std::lock_guard lk(mu_);
  auto it = tries_.find(address);
  if (it == tries_.end()) {
    if (tries_.size() >= kTrackedAddressesBeforePruning) forget_expired(now);
    it = tries_.emplace(address, Tries{now, 0, now, 0, std::nullopt}).first;
  }
  Tries& t = it->second;
  if (now - t.window_start >= limits_.wrong_code_window) {
    t.window_start = now;
    t.count = 0;
  }
  if (++t.count > limits_.wrong_codes_allowed) t.shut_out_until = now + limits_.shut_out_time;
  if (!guess) return WrongCodeAnswer::NotFound;

  if (guesses_ == 0 || now - guesses_window_start_ >= limits_.wrong_code_window) {
    guesses_window_start_ = now;
    guesses_ = 0;
  }
  // An address's guesses are counted over the shut-out time, not its own
  // window: an address that paced its guesses just beyond its window would
  // otherwise never be shut out, and a whole network of them could try
  // codes at speed.
  if (t.guesses == 0 || now - t.guesses_start >= limits_.shut_out_time) {
    t.guesses_start = now;
    t.guesses = 0;
  }
  ++t.guesses;
  // Past the bound of all addresses, only an address that keeps guessing
  // is shut out: the others' guesses must not lock out a device whose user
  // mistyped once.
  if (++guesses_ <= limits_.wrong_guesses_allowed_overall ||
      t.guesses <= limits_.wrong_guesses_allowed_when_crowded) {
    return WrongCodeAnswer::NotFound;
  }
  t.shut_out_until = now + limits_.shut_out_time;
  return WrongCodeAnswer::Refused;
}

void ClientLimits::forget_expired(Clock::time_point now) {
  for (auto it = tries_.begin(); it != tries_.end();) {
    const Tries& t = it->second;
    const bool window_over = now - t.window_start >= limits_.wrong_code_window;
    const bool guesses_over = t.guesses == 0 || now - t.guesses_start >= limits_.shut_out_time;
    const bool refusal_over = !t.shut_out_until || now >= *t.shut_out_until;
    it = window_over && guesses_over && refusal_over ? tries_.erase(it) : std::next(it);
  }
}

bool is_code_guess(std::string_view path, std::string_view code) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string_view first = path.substr(0, path.find('/'));
  return first.size() == code.size() && first != code;
}

}  // namespace wf
