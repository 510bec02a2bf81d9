// The devices the user chose by their own act: a saved device with an
// alias, a pin or a file policy of its own (not follow_settings), or one
// the user sent something to (a message to it, or files). A blocked device
// is none. Nothing another device does makes a device chosen: it cannot
// set a saved device's fields, and what it writes into its conversation is
// received, not sent. What incoming offers hold in memory treats a chosen
// device apart (transfer/held_offers.h): no other device keeps it out.
//
// That the user sent something to a device is known without reading a
// file for each offer: from the outgoing transfers the node lists (every
// job of the outbox has a row), from a note made in memory when the user
// sends, and, for what was sent before this run, from the last mebibyte of
// the device's conversation, read at most once per device and run (a
// device can make its own history long, so only that tail, and only once;
// what the tail showed is kept, a "no" for the kRememberedUnsent devices
// asked about last).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

namespace wf {

class Node;

// How many devices the notes remember as sent nothing, the oldest
// forgotten first (asked again, each reads its tail once more).
inline constexpr std::size_t kRememberedUnsent = 1024;

// What the node knows of the devices the user sent something to. Safe for
// concurrent use.
class SentToNotes {
 public:
  // The user sent something to `device` just now.
  void note(const std::string& device);
  // True: sent to (noted, or seen in its history); false: its history was
  // looked at and showed nothing sent; nothing: not looked at yet.
  std::optional<bool> known(const std::string& device) const;
  // What the history of `device` showed: whether something was sent to it.
  void looked(const std::string& device, bool sent);

 private:
  mutable std::mutex mu_;
  std::set<std::string> sent_;            // guarded by mu_
  std::set<std::string> unsent_;          // guarded by mu_
  std::deque<std::string> unsent_order_;  // the entries of unsent_, oldest first; guarded by mu_
};

// Notes that the user sent something to `device`.
void note_sent_to(Node& node, const std::string& device);

// Whether the user chose `device` (see above). Reads the tail of its
// conversation on the blocking pool when nothing else tells, once per run.
asio::awaitable<bool> chosen_by_user(std::shared_ptr<Node> node, std::string device);

}  // namespace wf
