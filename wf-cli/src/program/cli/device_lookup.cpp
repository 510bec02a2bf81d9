#include "cli/device_lookup.h"

#include <algorithm>
#include <chrono>

#include "async/race.h"
#include "store/ids_and_text.h"
#include "store/lower_case.h"

namespace wf {

namespace {

using namespace std::chrono_literals;

constexpr auto kFindPatience = 10s;
constexpr auto kFindPollPause = 300ms;
constexpr auto kDiscoveryPause = 4s;
// An id prefix shorter than this could pick a device by chance.
constexpr std::size_t kMinIdPrefix = 4;

// The id that `lower_word` stands for: an id or the start of one as `wf
// peers` shows it, "rbhc-xte5-eqwr", without its dashes; any other word as
// it is.
std::string typed_id(std::string_view lower_word) {
  return id_from_fingerprint(lower_word).value_or(std::string(lower_word));
}

// `lower_word` begins the device's id: 4 bytes or more, also written with
// the dashes of `wf peers` ("rbhc-xte5").
bool id_begins_with(const PeerInfo& peer, std::string_view lower_word) {
  const std::string id = typed_id(lower_word);
  return id.size() >= kMinIdPrefix && peer.id.starts_with(id);
}

// The devices of `peers` that `word` names, in list order: the devices
// whose id it is, printed or whole, if any; else, if it is a device's
// name, the devices it names and those whose id it begins (a word that
// names one device and begins another's id names both); else the prefix
// matches.
std::vector<const PeerInfo*> candidates(const std::vector<PeerInfo>& peers, std::string_view word) {
  const std::string lower = to_lower_full(word);
  std::vector<const PeerInfo*> found;
  for (const PeerInfo& p : peers) {
    if (device_matches_id(p, lower)) found.push_back(&p);
  }
  if (!found.empty()) return found;
  const bool a_name = std::any_of(peers.begin(), peers.end(), [&](const PeerInfo& p) {
    return device_matches_exactly(p, lower);
  });
  for (const PeerInfo& p : peers) {
    const bool named = a_name ? device_matches_exactly(p, lower) || id_begins_with(p, lower)
                              : device_matches_prefix(p, lower);
    if (named) found.push_back(&p);
  }
  return found;
}

// The id under which `peer` is offered in an ambiguity message: as `wf
// peers` prints it, or whole when another device of `peers` prints the
// same. Either picks `peer` before any name.
std::string offered_id(const std::vector<PeerInfo>& peers, const PeerInfo& peer) {
  const std::string printed = format_fingerprint(peer.id);
  const bool shared = std::any_of(peers.begin(), peers.end(), [&](const PeerInfo& p) {
    return &p != &peer && format_fingerprint(p.id) == printed;
  });
  return shared ? peer.id : printed;
}

// "name (id {})" of each device, with its offered id, joined by ", ".
std::string join_names(const std::vector<PeerInfo>& peers,
                       const std::vector<const PeerInfo*>& matched) {
  std::string out;
  for (const PeerInfo* p : matched) {
    if (!out.empty()) out += ", ";
    out.append(p->name).append(" (id ").append(offered_id(peers, *p)).append(")");
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<PeerInfo>> fetch_peers(const Backend& backend) {
  Result<Snapshot> snapshot = co_await backend_snapshot(backend);
  if (!snapshot) co_return std::vector<PeerInfo>{};
  co_return std::move(snapshot->peers);
}

bool device_matches_id(const PeerInfo& peer, std::string_view lower_word) {
  return peer.id == lower_word || format_fingerprint(peer.id) == lower_word;
}

bool device_matches_exactly(const PeerInfo& peer, std::string_view lower_word) {
  return to_lower_full(peer.tech) == lower_word || to_lower_full(peer.name) == lower_word ||
         to_lower_full(peer.device_name) == lower_word;
}

bool device_matches_prefix(const PeerInfo& peer, std::string_view lower_word) {
  return id_begins_with(peer, lower_word) || to_lower_full(peer.name).starts_with(lower_word) ||
         to_lower_full(peer.device_name).starts_with(lower_word);
}

Result<PeerInfo> resolve_device(const std::vector<PeerInfo>& peers, std::string_view word) {
  const std::vector<const PeerInfo*> found = candidates(peers, word);
  // Built by appending: g++ 12 warns falsely (-Wrestrict) about a chain of
  // operator+ that starts with a short literal.
  std::string message;
  if (found.empty()) {
    message.append("no device called \"").append(word).append("\" (try `wf peers`)");
    return Error(std::move(message));
  }
  if (found.size() > 1) {
    message.append("\"").append(word).append("\" matches ");
    message.append(std::to_string(found.size())).append(": ").append(join_names(peers, found));
    return Error(std::move(message));
  }
  return *found.front();
}

asio::awaitable<Result<PeerInfo>> find_device(const Backend& backend, std::string word) {
  const auto deadline = Clock::now() + kFindPatience;
  for (;;) {
    std::vector<PeerInfo> peers = co_await fetch_peers(backend);
    Result<PeerInfo> found = resolve_device(peers, word);
    if (found && found->online) co_return found;
    if (Clock::now() >= deadline) {
      if (!found) co_return found;
      co_return Error(found->name + " is offline");
    }
    co_await sleep_for(kFindPollPause);
  }
}

asio::awaitable<void> wait_for_discovery(const Backend& backend) {
  if (backend.is_local()) co_await sleep_for(kDiscoveryPause);
}

std::string peer_label(const PeerInfo& peer) {
  if (peer.device_name.empty() || peer.device_name == peer.name) return peer.name;
  return peer.name + " (" + peer.device_name + ")";
}

}  // namespace wf
