// The slash commands of the interactive screen: a line that starts with "/"
// when Enter is pressed. Each command sends at most a few requests to the
// node, awaits their replies and leaves a status message or an overlay.
// Run on the screen loop's task only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "tui/state.h"
#include "util/result.h"

namespace wf::tui {

// Runs `line`: the Enter line, trimmed, without its leading "/". The name
// is the text up to the first blank and is compared with its case; the
// rest is the argument, trimmed.
asio::awaitable<void> run_slash_command(TuiState& state, std::string_view line);

// `folder` made absolute against `cwd` without touching the file system:
// "." parts and repeated separators drop out, ".." parts stay as written.
std::filesystem::path absolute_folder(const std::filesystem::path& cwd,
                                      const std::filesystem::path& folder);

// A path as text, byte sequences that are not UTF-8 replaced by U+FFFD; a
// failure passes through.
Result<std::string> lossy_path_text(Result<std::filesystem::path> path);
// The text, or a copy of `fallback` for a failure.
std::string text_or_fallback(Result<std::string> text, std::string_view fallback);

}  // namespace wf::tui
