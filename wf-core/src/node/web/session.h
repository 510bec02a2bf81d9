// Receiving files from a web browser: the node's record of its browser
// upload server (`WebSession`, the node's `web`) and the operations that
// start it, stop it (at once, or once the running uploads have ended) and
// keep every front end informed.
//
// The server listens on a well-known port at a path made of a random
// five-character code; a new start makes a new code, so an address from an
// earlier start no longer works. Every change of the record is published as
// a web_receive event with a copy of the whole state, taken under the lock
// and sent after it; progress is published at most once per 150 ms.
//
// The record is guarded by the node's `web` lock, held only for short
// sections that never wait. Operations marked "lock held" expect the caller
// to hold it; all others take it themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/race.h"
#include "ipc/web_receive.h"
#include "util/result.h"
#include "web/client_limits.h"

namespace wf {

class WebHost;

// At most this many uploads are listed; finished ones go first.
inline constexpr std::size_t kMaxListedUploads = 500;
// Progress is published at most this often.
inline constexpr std::chrono::milliseconds kProgressInterval{150};
// A stop that waited for uploads takes effect this long after the last one.
inline constexpr std::chrono::seconds kStopAfterDrain{3};

struct WebSession {
  WebReceiveState state;
  std::string code;  // the path code of the current or last server
  std::optional<Clock::time_point> last_published;
  // The uploads whose body is being received, by upload id.
  std::map<std::string, CancellationToken> running_uploads;
  // Counts the starts of a new server, so that a delayed stop can tell that
  // the server was started anew meanwhile.
  std::uint64_t generation = 0;
  // Present exactly while a server runs; a child of the node's stop signal.
  std::optional<CancellationToken> stop_token;
  bool publish_pending = false;  // a delayed publication is scheduled
  // The limits the next server started runs with.
  WebServerLimits limits;
};

// Starts the server (port 80, 8080, 8000, 47822 or any free one, on every
// IPv4 address) and returns the new state; while one runs, calls off a
// pending stop, recomputes the links and returns the state. Fails with
// "could not start the web server: {}" when no port binds.
Result<WebReceiveState> start_web_receive(const std::shared_ptr<WebHost>& node);

// A copy of the state as it is; changes nothing and publishes nothing.
WebReceiveState web_receive_state(const std::shared_ptr<WebHost>& node);

// Stops the server at once when `cancel_uploads` is set or no upload runs
// (running uploads end as canceled); otherwise it keeps serving the running
// uploads and stops kStopAfterDrain after the last one ends. Nothing
// happens, and nothing is published, when no server runs.
void stop_web_receive(const std::shared_ptr<WebHost>& node, bool cancel_uploads);

// Lock held. Fires the server's stop token (the accept loop, connections
// still reading their head and every running upload end), marks active
// uploads canceled and clears running and draining. Port, links, code and
// the other uploads stay.
void reset_web_session(WebSession& session);

// Stores an upload's received bytes (an unknown id stores nothing) and
// publishes now, or at most kProgressInterval after the last publication.
void record_upload_progress(const std::shared_ptr<WebHost>& node, const std::string& upload_id,
                            std::uint64_t received);

// Publishes the state now.
void emit_web_snapshot(WebHost& node);

// Removes up to `limit` finished entries, oldest first; active entries are
// never removed and the others keep their order.
void prune_finished_uploads(std::vector<WebUpload>& uploads, std::size_t limit);

// Lock held. Appends a new upload and keeps the list within
// kMaxListedUploads as far as finished entries allow.
void append_upload(WebSession& session, WebUpload upload);

// Lock held. Schedules the delayed stop when a stop waits for uploads and
// none runs any more.
void stop_if_drained(const std::shared_ptr<WebHost>& node, WebSession& session);

}  // namespace wf
