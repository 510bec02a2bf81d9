// `wf say <device> <text>` (run_say in cli/actions.h).
#include <chrono>

#include "async/race.h"
#include "cli/actions.h"
#include "cli/backend.h"
#include "cli/command.h"
#include "cli/device_lookup.h"

namespace wf {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEveryone = "everyone";
// Lets the message leave before an in-process node says "bye".
constexpr auto kSendGrace = 300ms;

bool is_everyone(std::string_view word) {
  // Equal lengths keep the index into kEveryone within range below, and rule out mere prefixes
  // such as "every".
  if (word.size() != kEveryone.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Folds ASCII capitals only, so "EveryOne" matches; other bytes are compared unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kEveryone[i]) return false;
  }
  return true;
}

// The conversation of the device word: "everyone", or the found device's id.
asio::awaitable<Result<std::string>> conversation_of(const Backend& backend, std::string word) {
  // This word is taken before any device lookup, so a device with that name can't be addressed by
  // it in any letter case.
  if (is_everyone(word)) {
    co_await wait_for_discovery(backend);
    co_return std::string(kEveryone);
  }
  WF_CO_TRY_ASSIGN(PeerInfo device, co_await find_device(backend, std::move(word)));
  co_return std::move(device.id);
}

asio::awaitable<Result<int>> say(const Backend& backend, std::string device, std::string text) {
  WF_CO_TRY_ASSIGN(std::string conv, co_await conversation_of(backend, std::move(device)));
  Request message = Request::SendMessage{std::move(conv), std::move(text)};
  Result<Reply> reply = co_await backend_request(backend, std::move(message));
  // The pause runs before the reply is checked, so a refused message is reported only after it as
  // well.
  co_await sleep_for(kSendGrace);
  if (!reply) co_return std::move(reply).error();
  co_return kExitSuccess;
}

}  // namespace

asio::awaitable<Result<int>> run_say(std::string device, std::string text) {
  WF_CO_TRY_ASSIGN(BackendConnection open, co_await connect_backend(true));
  // Errors inside say() return only to here, kept in the result, so the shutdown below runs
  // whether or not the message was sent.
  Result<int> result = co_await say(open.backend, std::move(device), std::move(text));
  co_await shutdown_backend(open.backend);
  co_return result;
}

}  // namespace wf
