// What a node answers to a request (`Reply`): eleven kinds, tagged by "type".
// A node in process returns the value; the service writes it under "ok" in
// a reply line (ipc/server_msg.h).
//
// Reading: an object whose "type" (once, anywhere among the members) names
// the kind by its tag or its index 0 to 10, the kind's one key beside it; or
// an array of the tag and the kind's value. ok ignores every other member.
// Writing: compact, "type" first. All functions are pure and safe for
// concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/peer_info.h"
#include "ipc/snapshot.h"
#include "ipc/transfer_snapshot.h"
#include "ipc/web_receive.h"
#include "json/value.h"
#include "json/writer.h"
#include "store/chat_entry.h"
#include "util/result.h"

namespace wf {

struct Reply {
  // Success with nothing to return.
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  // The whole state; the answer to hello.
  struct Snapshot {
    wf::Snapshot snapshot;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  // Entries of one conversation, oldest first.
  struct History {
    std::vector<ChatEntry> entries;
    friend bool operator==(const History&, const History&) = default;
  };
  // The entry recorded for a message just sent.
  struct Entry {
    ChatEntry entry;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // The id of the transfer just started.
  struct Transfer {
    std::string tid;
    friend bool operator==(const Transfer&, const Transfer&) = default;
  };
  // Settings applied; whether a change takes effect only after a restart.
  struct Config {
    bool restart_required = false;
    friend bool operator==(const Config&, const Config&) = default;
  };
  struct Link {
    std::string link;  // a pairing link
    friend bool operator==(const Link&, const Link&) = default;
  };
  struct Peer {
    PeerInfo peer;
    friend bool operator==(const Peer&, const Peer&) = default;
  };
  struct WebReceive {
    WebReceiveState state;
    friend bool operator==(const WebReceive&, const WebReceive&) = default;
  };
  // How many things the request affected.
  struct Count {
    std::uint64_t count = 0;
    friend bool operator==(const Count&, const Count&) = default;
  };
  // One transfer as it stands (the answer to transfer_status): its row, or
  // how it ended once the row is gone; none when the node knows no such
  // transfer. Last among the kinds, so that the numbers of the others stay.
  struct TransferStatus {
    std::optional<TransferSnapshot> transfer;
    friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
  };

  // In tag order: the index of a kind is its number in JSON.
  using Kind = std::variant<Ok, Snapshot, History, Entry, Transfer, Config, Link, Peer, WebReceive,
                            Count, TransferStatus>;

  Reply() = default;  // ok
  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  Reply(K&& k) : kind(std::forward<K>(k)) {}

  Kind kind;

  friend bool operator==(const Reply&, const Reply&) = default;
};

inline constexpr std::array<std::string_view, 11> kReplyTags = {
    "ok",   "snapshot", "history",     "entry", "transfer",       "config",
    "link", "peer",     "web_receive", "count", "transfer_status"};
static_assert(kReplyTags.size() == std::variant_size_v<Reply::Kind>);

inline std::string_view reply_tag(const Reply& r) { return kReplyTags[r.kind.index()]; }

Result<Reply> reply_from_content(const json::Value& v);

// Entries are written with every key, null for an absent text or file.
void write_reply(json::Writer& w, const Reply& reply);

}  // namespace wf
