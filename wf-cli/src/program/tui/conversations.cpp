/*
 * Carries out conversation and settings actions by sending a request to the backend and putting
 * the outcome into TuiState. Opening, switching and reloading all end in the same two steps,
 * loading a history and marking it read, with `histories` as the cache between them. A refused
 * file transfer or setting change becomes the status text, while a failed history fetch or read
 * mark shows nothing.
 */
#include "tui/conversations.h"

#include <utility>
#include <vector>

#include "tui/screen.h"
#include "util/utf8.h"

namespace wf::tui {

namespace {

constexpr std::uint64_t kHistoryLimit = 500;

// Fetches the history of `key`; a failed fetch leaves it not loaded.
asio::awaitable<void> load_history(TuiState& state, const std::string& key) {
  // Requests are built before the co_await: GCC 12 mishandles temporaries
  // converted inside a co_await expression.
  Request request = Request::History{key, kHistoryLimit};
  Result<Reply> reply = co_await backend_request(state.backend, std::move(request));
  if (reply) {
    if (auto* history = std::get_if<Reply::History>(&reply->kind)) {
      // Replaces the whole entry rather than merging, so the newest fetch wins.
      state.histories[key] = std::move(history->entries);
    }
  }
}

// Marks `key` read when it has an unread count.
asio::awaitable<void> mark_read_if_unread(TuiState& state, const std::string& key) {
  // The local count goes before the request is sent, and the reply is not looked at, so the
  // conversation counts as read here whatever the backend answers.
  if (state.unread.erase(key) > 0) {
    Request request = Request::MarkRead{key};
    (void)co_await backend_request(state.backend, std::move(request));
  }
}

}  // namespace

asio::awaitable<void> open_conversation(TuiState& state, std::string key) {
  // Selection and scroll change before the first co_await, so whatever runs during the fetch
  // already sees the new conversation.
  state.selected = key;
  state.scroll = 0;
  // A loaded but empty history is present in the map and is not fetched again; a failed fetch
  // leaves no entry, so the next opening tries once more.
  if (!state.histories.contains(key)) co_await load_history(state, key);
  co_await mark_read_if_unread(state, key);
}

asio::awaitable<void> reload_open_conversation(TuiState& state) {
  state.histories.clear();
  // A copy, because the helpers keep a reference to the key across their co_await and `selected`
  // may change meanwhile.
  const std::string key = state.selected;
  co_await load_history(state, key);
  co_await mark_read_if_unread(state, key);
}

asio::awaitable<void> switch_conversation(TuiState& state, int delta) {
  const std::vector<std::string> ids = conversation_ids(state.devices);
  // Stays 0, the first conversation, when the selected id is no longer listed.
  std::size_t i = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] == state.selected) i = k;
  }
  const auto n = static_cast<long long>(ids.size());
  // Signed arithmetic with n added back, since % keeps the sign: from place 0 of 4 with delta -1,
  // (-1 % 4 + 4) % 4 gives 3. n must not be 0.
  const long long j = ((static_cast<long long>(i) + delta) % n + n) % n;
  std::string key = ids[static_cast<std::size_t>(j)];
  co_await open_conversation(state, std::move(key));
}

asio::awaitable<void> send_attachments(TuiState& state) {
  if (state.selected == kEveryone) {
    set_status_text(state, kFilesNeedDevice);
    co_return;
  }
  std::vector<std::string> paths;
  // The list is emptied before the request is awaited, so anything attached during the wait starts
  // a new list.
  for (const auto& p : std::exchange(state.attachments, {}))
    paths.push_back(utf8_lossy(p.native()));
  Request request = Request::SendFiles{state.selected, std::move(paths)};
  Result<Reply> reply = co_await backend_request(state.backend, std::move(request));
  if (!reply) set_status(state, reply.error().full_text());
}

asio::awaitable<void> change_setting(TuiState& state, ConfigPatch patch, std::string_view message) {
  Request request = Request::UpdateConfig{std::move(patch)};
  Result<Reply> reply = co_await backend_request(state.backend, std::move(request));
  if (!reply) {
    set_status(state, reply.error().full_text());
    co_return;
  }
  const auto* config = std::get_if<Reply::Config>(&reply->kind);
  if (config != nullptr && config->restart_required) {
    set_status(state, std::string(message) + " (takes effect after a restart)");
  } else {
    set_status_text(state, message);
  }
}

std::optional<TransferSnapshot> latest_transfer_for_peer(
    const std::map<std::string, TransferSnapshot>& transfers, std::string_view key) {
  const TransferSnapshot* latest = nullptr;
  for (const auto& [tid, t] : transfers) {
    // With >=, equal start times go to the later id in the map's order.
    if (t.peer_id == key && (latest == nullptr || t.started_at >= latest->started_at)) latest = &t;
  }
  if (latest == nullptr) return std::nullopt;
  return *latest;
}

}  // namespace wf::tui
