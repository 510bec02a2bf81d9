// What a node announces (`Event`): nine kinds, tagged by "type". The node
// publishes the values on its broadcast (every subscriber gets a copy); the
// service writes them under "event" in an event line (ipc/server_msg.h).
//
// Reading: an object whose "type" (once, anywhere among the members) names
// the kind by its tag or its index 0 to 8, the kind's keys beside it, each
// required and allowed once; or an array of the tag and the kind's values
// in order. Writing: compact, "type" first. All functions are pure and safe
// for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/peer_info.h"
#include "ipc/pending_offer.h"
#include "ipc/transfer_snapshot.h"
#include "ipc/web_receive.h"
#include "json/value.h"
#include "json/writer.h"
#include "store/chat_entry.h"
#include "store/config.h"
#include "util/result.h"

namespace wf {

struct Event {
  // The device list changed; the whole current list.
  struct Peers {
    std::vector<PeerInfo> peers;
    friend bool operator==(const Peers&, const Peers&) = default;
  };
  // A new entry in a conversation.
  struct Entry {
    ChatEntry entry;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // The receiving device acknowledged message `mid` of conversation `conv`.
  struct Delivered {
    std::string conv;
    std::string mid;
    friend bool operator==(const Delivered&, const Delivered&) = default;
  };
  // A transfer's progress or state changed.
  struct Transfer {
    TransferSnapshot transfer;
    friend bool operator==(const Transfer&, const Transfer&) = default;
  };
  // An incoming offer waits for the user's answer.
  struct Offer {
    PendingOffer offer;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  // The offer of that transfer no longer waits for an answer.
  struct OfferClosed {
    std::string tid;
    friend bool operator==(const OfferClosed&, const OfferClosed&) = default;
  };
  // The settings changed; the whole new settings.
  struct Config {
    wf::Config config;
    friend bool operator==(const Config&, const Config&) = default;
  };
  // A notice for the user, mostly a failure in the background.
  struct Log {
    std::string message;
    friend bool operator==(const Log&, const Log&) = default;
  };
  // The browser-receive state changed.
  struct WebReceive {
    WebReceiveState state;
    friend bool operator==(const WebReceive&, const WebReceive&) = default;
  };

  // In tag order: the index of a kind is its number in JSON.
  using Kind =
      std::variant<Peers, Entry, Delivered, Transfer, Offer, OfferClosed, Config, Log, WebReceive>;

  Event() = default;  // an empty device list
  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  Event(K&& k) : kind(std::forward<K>(k)) {}

  Kind kind;

  friend bool operator==(const Event&, const Event&) = default;
};

inline constexpr std::array<std::string_view, 9> kEventTags = {"peers",    "entry", "delivered",
                                                               "transfer", "offer", "offer_closed",
                                                               "config",   "log",   "web_receive"};
static_assert(kEventTags.size() == std::variant_size_v<Event::Kind>);

Result<Event> event_from_content(const json::Value& v);

// Entries are written with every key, null for an absent text or file.
void write_event(json::Writer& w, const Event& event);

}  // namespace wf
