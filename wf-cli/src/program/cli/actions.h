// The actions the dispatcher chooses from: the interactive screen and the
// one-shot commands. Each runs as a task on the program's runtime, takes the
// words it needs and returns an exit status or an error, which the program
// prints as "wf: ..." with status 1.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "util/result.h"

namespace wf {

// The interactive chat and transfer screen (`wf` without arguments).
asio::awaitable<Result<int>> run_tui();
// `wf peers`: the device list.
asio::awaitable<Result<int>> run_peers();
// `wf peers --remove-unused`: forget offline devices never used.
asio::awaitable<Result<int>> run_remove_unused();
// `wf say <device> <text>`: `text` is the remaining words joined by spaces.
asio::awaitable<Result<int>> run_say(std::string device, std::string text);
// `wf send <device> <path>...`. REQUIRES: `paths` is not empty.
asio::awaitable<Result<int>> run_send(std::string device, std::vector<std::string> paths);
// `wf receive`: let a web browser upload files here.
asio::awaitable<Result<int>> run_receive();
// `wf qr`: the pairing QR code.
asio::awaitable<Result<int>> run_qr();
// `wf service <word>`: the word is checked by the service command itself.
asio::awaitable<Result<int>> run_service(std::string word);
// `wf update` and `wf update --check`.
asio::awaitable<Result<int>> run_update(bool check_only);

}  // namespace wf
