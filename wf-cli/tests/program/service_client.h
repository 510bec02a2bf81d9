// Talking to a running wobblefern-service from a test, as `wf` does: connect
// once it answers, make calls, wait for events.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/race.h"
#include "ipc/ipc_client.h"
#include "wait_until.h"

namespace wf::testing {

// Connects once the service answers. A program started a moment ago gives
// no sign of being ready other than its socket answering, so this tries
// again every 20 ms, for at most a minute.
inline asio::awaitable<std::optional<IpcConnection>> connect_when_ready(RuntimeHandle rt,
                                                                        std::string dir) {
  std::optional<IpcConnection> link;
  const bool answered = co_await wait_until(
      [&]() -> asio::awaitable<bool> {
        auto connected = co_await ipc_connect(rt, dir, ClientRole::Cli);
        if (connected) link = std::move(*connected);
        co_return link.has_value();
      },
      kPatience, std::chrono::milliseconds(20));
  if (!answered) ADD_FAILURE() << "no service answered for " << dir;
  co_return std::move(link);
}

inline asio::awaitable<Result<Reply>> call(const IpcClient& client, Request request) {
  return ipc_call(client, std::move(request));
}

// What the node behind `client` shows its front ends now; nothing when it
// does not answer with one.
inline asio::awaitable<std::optional<Snapshot>> snapshot_of(const IpcClient& client) {
  Request hello = Request::Hello{};
  auto reply = co_await call(client, std::move(hello));
  if (!reply) co_return std::nullopt;
  auto* snapshot = std::get_if<Reply::Snapshot>(&reply->kind);
  if (snapshot == nullptr) co_return std::nullopt;
  co_return std::move(snapshot->snapshot);
}

inline asio::awaitable<std::optional<Snapshot>> snapshot_of(IpcConnection& link) {
  return snapshot_of(link.client);
}

// Whether the node behind `client` lists the device `id` as online.
inline asio::awaitable<bool> is_online(const IpcClient& client, std::string id) {
  std::optional<Snapshot> snapshot = co_await snapshot_of(client);
  if (!snapshot) co_return false;
  for (const PeerInfo& p : snapshot->peers) {
    if (p.id == id && p.online) co_return true;
  }
  co_return false;
}

inline asio::awaitable<bool> is_online(IpcConnection& link, std::string id) {
  return is_online(link.client, std::move(id));
}

// Waits until the service lists the device `id` as online, looking every
// 20 ms; false after a minute.
inline asio::awaitable<bool> sees_online(const IpcClient& client, std::string id) {
  co_return co_await wait_until([&] { return is_online(client, id); }, kPatience,
                                std::chrono::milliseconds(20));
}

inline asio::awaitable<bool> sees_online(IpcConnection& link, std::string id) {
  return sees_online(link.client, std::move(id));
}

// The next event from the service that `match` accepts; nothing when the
// connection ends or nothing comes within `timeout`.
inline asio::awaitable<std::optional<Event>> next_event(
    QueueReceiver<BackendMsg>& messages, std::function<bool(const Event&)> match,
    std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = co_await race(messages.recv(), deadline);
    if (!got.finished() || !got.value()) co_return std::nullopt;
    auto* event = std::get_if<BackendMsg::Event>(&got.value()->kind);
    if (event != nullptr && match(*event->event)) co_return std::move(*event->event);
  }
}

// The same for an event that comes at the end of something that moves at
// the machine's pace, a transfer: it is waited for as long as `progress()`
// changes (see wait_while_moving), and nothing comes once that has stood
// still for `still`.
inline asio::awaitable<std::optional<Event>> next_event_while_moving(
    QueueReceiver<BackendMsg>& messages, std::function<bool(const Event&)> match,
    std::function<std::uint64_t()> progress, Clock::duration still) {
  std::optional<Event> found;
  co_await wait_while_moving(
      [&] {
        while (!found) {
          std::optional<BackendMsg> got = messages.try_recv();
          if (!got) break;
          auto* event = std::get_if<BackendMsg::Event>(&got->kind);
          if (event != nullptr && match(*event->event)) found = std::move(*event->event);
        }
        return found.has_value();
      },
      progress, still);
  co_return found;
}

// The next row of any of `tids` among the events of `messages` in a state
// that `accept` takes; nothing when the connection ends or none comes
// within `timeout`.
inline asio::awaitable<std::optional<TransferSnapshot>> row_when_any(
    QueueReceiver<BackendMsg>& messages, std::vector<std::string> tids,
    std::function<bool(TransferState)> accept,
    std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto event = co_await next_event(
      messages,
      [&](const Event& e) {
        const auto* t = std::get_if<Event::Transfer>(&e.kind);
        return t != nullptr && std::count(tids.begin(), tids.end(), t->transfer.tid) != 0 &&
               accept(t->transfer.state);
      },
      timeout);
  if (!event) co_return std::nullopt;
  co_return std::get<Event::Transfer>(event->kind).transfer;
}

// The same for the one transfer `tid`.
inline asio::awaitable<std::optional<TransferSnapshot>> row_when(
    QueueReceiver<BackendMsg>& messages, std::string tid, std::function<bool(TransferState)> accept,
    std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::vector<std::string> one(1, std::move(tid));
  co_return co_await row_when_any(messages, std::move(one), std::move(accept), timeout);
}

// The row `tid` as the node behind `link` lists it now, if any;
// `answered`, when given, says whether the node answered at all.
inline asio::awaitable<std::optional<TransferSnapshot>> listed_row(IpcConnection& link,
                                                                   std::string tid,
                                                                   bool* answered = nullptr) {
  std::optional<Snapshot> snapshot = co_await snapshot_of(link);
  if (answered != nullptr) *answered = snapshot.has_value();
  if (!snapshot) co_return std::nullopt;
  for (const TransferSnapshot& t : snapshot->transfers) {
    if (t.tid == tid) co_return t;
  }
  co_return std::nullopt;
}

}  // namespace wf::testing
