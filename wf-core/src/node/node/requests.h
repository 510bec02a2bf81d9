// The node's answer to every front-end request: in process, a front end
// calls handle_request directly; the service program answers its socket
// clients through it.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ipc/reply.h"
#include "ipc/request.h"
#include "node/node.h"
#include "util/result.h"

namespace wf {

// What an in-process node answers to check_for_update and install_update.
inline constexpr std::string_view kUpdatesNeedService = "Updates need the Wobblefern service.";

// Answers one request with one Reply or one error (a sentence the front end
// shows as it is). Runs in the caller's task; it waits for the snapshot,
// history reads and removals on the blocking pool, and for dials. No lock is
// held across a wait. set_focus, open_window and quit change nothing here:
// they concern a service program's own window and life. Requests on files
// and transfers are refused for now ("... is not available in this build
// yet").
asio::awaitable<Result<Reply>> handle_request(std::shared_ptr<Node> node, Request request);

}  // namespace wf
