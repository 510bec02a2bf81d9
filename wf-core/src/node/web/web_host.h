// What the browser upload server needs of the node that runs it, and all
// the web module knows of it: the server's record, the executor, stop
// signal and task list, the events to front ends, two settings, and the
// claims that incoming transfers hold on download names and free space.
// The node implements it (node/node.h); a shared pointer to it keeps the
// node alive. Safe for concurrent use.
#pragma once

#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/guarded.h"
#include "async/task.h"
#include "filenames/reserved_names.h"
#include "ipc/web_receive.h"

namespace wf {

struct WebSession;
class SpaceClaims;

class WebHost {
 public:
  virtual ~WebHost() = default;

  // The record of the upload server (web/session.h) under its lock.
  virtual Guarded<WebSession>& web_session() = 0;
  // The executor the server's sockets run on.
  virtual asio::any_io_executor web_executor() = 0;
  // The node-wide stop signal; a server's stop token is a child of it.
  virtual const CancellationToken& stop_signal() = 0;
  // Starts `task`; it is ended when the node stops.
  virtual AbortHandle spawn(asio::awaitable<void> task) = 0;
  // Hands a web_receive event with `state` to every front end. Never waits.
  virtual void publish_web_state(WebReceiveState state) = 0;
  // The display name (the upload page's title) and the download folder, as
  // configured now.
  virtual std::string display_name() = 0;
  virtual std::string download_dir() = 0;
  // Download paths claimed by incoming transfers that are not filled yet,
  // and what they still have to write.
  virtual ReservedNames& download_names() = 0;
  virtual SpaceClaims& download_space() = 0;
};

}  // namespace wf
