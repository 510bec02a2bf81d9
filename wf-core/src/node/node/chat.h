// Sending a chat message: to one device over its session (dialling it when
// there is none), or to "everyone" over every session; the outgoing entry is
// recorded in the conversation and returned.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "node/node.h"
#include "store/chat_entry.h"

namespace wf {

// Errors: "message is empty" (nothing but white space), "message is too
// long" (over 65536 bytes), "You blocked {}. Unblock it to send messages.",
// "{} is not reachable right now" (with ": " and the dial's error when a
// dial failed), "{} went offline" (the session's writer has ended), {} being
// the device's display name.
asio::awaitable<Result<ChatEntry>> send_chat_message(std::shared_ptr<Node> node, std::string conv,
                                                     std::string text);

}  // namespace wf
