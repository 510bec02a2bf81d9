/*
 * Runs the life cycle of the browser upload server and publishes its state. A start binds a port,
 * fills in the WebSession record and spawns the accept loop; a stop resets the record at once or
 * marks it draining, and stop_if_drained later schedules the reset. Changes are made inside
 * web_session().with, and a copy of the state is published after the lock is released. The delayed
 * tasks look at the record again after sleeping, because it may have changed meanwhile.
 */
#include "web/session.h"

#include <algorithm>

#include "store/ids_and_text.h"
#include "web/addresses.h"
#include "web/server.h"
#include "web/web_host.h"

namespace wf {

namespace {

asio::awaitable<void> web_debounce_task(std::shared_ptr<WebHost> node) {
  co_await sleep_for(kProgressInterval);
  // Cleared before the snapshot is taken: the other way round, progress recorded between the two
  // would find a task still pending and might go unpublished.
  node->web_session().with([](WebSession& s) { s.publish_pending = false; });
  emit_web_snapshot(*node);
}

asio::awaitable<void> stop_after_drain_task(std::shared_ptr<WebHost> node,
                                            std::uint64_t generation) {
  co_await sleep_for(kStopAfterDrain);
  const bool reset = node->web_session().with([generation](WebSession& s) {
    // A new server, a start that cleared `draining` or a new upload calls this stop off. Scheduled
    // at generation 4, the task leaves a server of generation 5 alone.
    if (s.generation != generation || !s.state.draining || !s.running_uploads.empty()) {
      return false;
    }
    reset_web_session(s);
    return true;
  });
  if (reset) emit_web_snapshot(*node);
}

}  // namespace

Result<WebReceiveState> start_web_receive(const std::shared_ptr<WebHost>& node) {
  std::optional<WebReceiveState> running = node->web_session().with([](WebSession& s) {
    std::optional<WebReceiveState> copy;
    if (s.stop_token) {
      s.state.draining = false;  // a pending stop is called off
      s.state.urls = lan_urls(s.state.port, s.code);
      copy = s.state;
    }
    return copy;
  });
  if (running) {
    node->publish_web_state(*running);
    return std::move(*running);
  }

  auto bound = bind_web_listener(node->web_executor(), kWebPorts);
  if (!bound) return Error("could not start the web server: " + bound.error().full_text());
  asio::error_code ec;
  const asio::ip::tcp::endpoint local = bound->local_endpoint(ec);
  if (ec) return Error::from_errno(ec.value());
  CancellationToken token = node->stop_signal().child();

  // Binding ran without the lock: another start may have won meanwhile.
  WebServerLimits limits;
  std::optional<WebReceiveState> earlier;
  WebReceiveState started = node->web_session().with([&](WebSession& s) {
    if (s.stop_token) {
      earlier = s.state;
      return s.state;
    }
    s.code = new_short_code();
    ++s.generation;
    s.stop_token = token;
    s.running_uploads.clear();
    s.state.urls = lan_urls(local.port(), s.code);
    s.state.uploads.clear();
    s.state.port = local.port();
    s.state.running = true;
    s.state.draining = false;
    limits = s.limits;
    return s.state;
  });
  if (earlier) return std::move(*earlier);  // the new listener closes here

  node->spawn(web_accept_loop(std::move(*bound), node, token, limits));
  node->publish_web_state(started);
  return started;
}

WebReceiveState web_receive_state(const std::shared_ptr<WebHost>& node) {
  return node->web_session().with([](const WebSession& s) { return s.state; });
}

void stop_web_receive(const std::shared_ptr<WebHost>& node, bool cancel_uploads) {
  std::optional<WebReceiveState> changed = node->web_session().with([&](WebSession& s) {
    std::optional<WebReceiveState> copy;
    if (!s.stop_token) return copy;
    if (cancel_uploads || s.running_uploads.empty()) {
      reset_web_session(s);
    } else {
      // The token is not fired, so the accept loop and the uploads go on, and `running` stays true
      // until the delayed reset.
      s.state.draining = true;
    }
    copy = s.state;
    return copy;
  });
  if (changed) node->publish_web_state(std::move(*changed));
}

void reset_web_session(WebSession& session) {
  if (session.stop_token) {
    // Also fires the token of every running upload: they are its children.
    std::exchange(session.stop_token, std::nullopt)->cancel();
  }
  session.running_uploads.clear();
  for (WebUpload& upload : session.state.uploads) {
    if (upload.state == UploadState::Active) upload.state = UploadState::Canceled;
  }
  session.state.running = false;
  session.state.draining = false;
}

void record_upload_progress(const std::shared_ptr<WebHost>& node, const std::string& upload_id,
                            std::uint64_t received) {
  std::optional<WebReceiveState> now_due = node->web_session().with([&](WebSession& s) {
    std::optional<WebReceiveState> copy;
    auto it = std::find_if(s.state.uploads.begin(), s.state.uploads.end(),
                           [&](const WebUpload& u) { return u.id == upload_id; });
    if (it != s.state.uploads.end()) it->received = received;
    const auto now = Clock::now();
    // With the last publication at 1000 ms, a call at 1100 ms is too early and schedules
    // web_debounce_task, which publishes at about 1250 ms. Another call at 1120 ms finds the flag
    // set and just stores its count.
    if (s.last_published &&
        (now < *s.last_published || now - *s.last_published < kProgressInterval)) {
      if (!s.publish_pending) {
        s.publish_pending = true;
        node->spawn(web_debounce_task(node));
      }
      return copy;
    }
    s.last_published = now;
    copy = s.state;
    return copy;
  });
  if (now_due) node->publish_web_state(std::move(*now_due));
}

void emit_web_snapshot(WebHost& node) {
  WebReceiveState copy = node.web_session().with([](WebSession& s) {
    s.last_published = Clock::now();
    return s.state;
  });
  node.publish_web_state(std::move(copy));
}

// The predicate counts its removals and relies on being asked front to back, as append_upload puts
// new entries at the end. With limit 2, the list done, active, failed, done becomes active, done.
void prune_finished_uploads(std::vector<WebUpload>& uploads, std::size_t limit) {
  std::size_t removed = 0;
  std::erase_if(uploads, [&](const WebUpload& u) {
    if (removed == limit || u.state == UploadState::Active) return false;
    ++removed;
    return true;
  });
}

void append_upload(WebSession& session, WebUpload upload) {
  std::vector<WebUpload>& uploads = session.state.uploads;
  uploads.push_back(std::move(upload));
  // The new entry counts too: 501 entries ask for one removal. If all 501 are active, nothing goes
  // and the list stays over the bound.
  if (uploads.size() > kMaxListedUploads) {
    prune_finished_uploads(uploads, uploads.size() - kMaxListedUploads);
  }
}

// handle_upload calls this after writing its answer, when its own entry has already left
// running_uploads.
void stop_if_drained(const std::shared_ptr<WebHost>& node, WebSession& session) {
  if (session.state.draining && session.running_uploads.empty()) {
    node->spawn(stop_after_drain_task(node, session.generation));
  }
}

}  // namespace wf
