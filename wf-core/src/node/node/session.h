// Chat sessions: the one long-lived connection a node keeps to each device,
// carrying name changes ("info"), messages ("msg", "everyone"), their
// acknowledgements ("ack") and the closing "bye".
//
// When two connections of the same pair of devices exist at once, both
// devices keep the one dialled by the device whose id sorts first. A
// connection that is not (or no longer) its device's registered session
// delivers nothing into the history and is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "node/node.h"
#include "secure/channel.h"
#include "store/ids_and_text.h"

namespace wf {

// The longest names a peer may announce that this node keeps: 48
// characters. Its technical name, system and version texts are cut by
// bound_announced (store/ids_and_text.h).
inline constexpr std::size_t kMaxNameChars = 48;
// Limits of an incoming chat message; longer ones are dropped unanswered.
inline constexpr std::size_t kMaxMessageText = 65536;
inline constexpr std::size_t kMaxMessageId = 64;

// The first 48 characters (code points) of an announced name.
std::string cut_name(std::string_view name);

// Takes what a device announced (in a greeting or to discovery) into its
// saved record: the name cut to 48 characters, the other texts bounded, the
// kind, the port, `ip` as the host, and the time.
// REQUIRES: the caller holds the state lock.
void take_announcement(SeenPeer& peer, const LocalInfo& announced, const asio::ip::address& ip);

// Refreshes the saved device from a greeting (a greeting's port 0 keeps the
// saved port); saves and, when what a front end shows changed, publishes
// the device list.
void remember_peer(Node& node, const std::string& peer_id, const Hello& hello,
                   const asio::ip::address& ip);

// Makes `channel` the device's session (or closes it, for a blocked device)
// and starts its reader and writer tasks. `dialled`: this node dialled it.
void start_session(const std::shared_ptr<Node>& node, const std::string& peer_id,
                   SecureChannel channel, bool dialled);

// Removes the device's session when it is still the one of `serial`, notes
// the time, saves and publishes the device list.
void end_session(Node& node, const std::string& peer_id, std::uint64_t serial);

// How a dropped session's connection ends: closed at once, or after a
// "bye" that follows the frames already queued.
enum class Farewell { None, Bye };

// Removes the device's session whatever its serial and closes its
// connection (a blocked device, a device that said goodbye): at once, or,
// with Farewell::Bye, as soon as its writer has sent "bye". Either way the
// connection delivers nothing more. Returns whether there was a session.
// Publishes nothing.
bool drop_session(Node& node, const std::string& peer_id, Farewell farewell = Farewell::None);

// Whether the device has a session (it is online).
bool has_session(Node& node, const std::string& id);

// Remembers that a message `mid` goes to the device and awaits its "ack"
// (the last 4096 such ids per device). Until end_sent_message_wait, an
// "ack" of it is held back, so that the delivery mark never comes before
// the message's own entry.
void note_sent_message_id(Node& node, const std::string& peer_id, const std::string& mid);
// Called once the sent message's entry is recorded, or its frame never
// left: an "ack" held back meanwhile is recorded now.
void end_sent_message_wait(Node& node, const std::string& peer_id, const std::string& mid);

// Records an incoming message stamped with this node's clock: appended to
// the conversation's history file, then published. A failure to append is
// published as the log text "Could not save chat history: {}" and returned;
// the entry is not published then.
Status store_incoming_message(Node& node, const std::string& sender_id, const std::string& conv,
                              const std::string& mid, const std::string& text);

}  // namespace wf
