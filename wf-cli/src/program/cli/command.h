// The command dispatcher: reads the command-line arguments, runs the one
// action they choose and gives the process exit status.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace wf {

// Exit statuses of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // an error, or a command whose outcome is a failure
inline constexpr int kExitUsage = 2;    // wrong arguments
// What the command did may have succeeded or not, and nothing tells which:
// a `wf send` held up while its transfer ended, once the node no longer
// knows how it ended.
inline constexpr int kExitUnknown = 3;

// The usage text: 17 lines joined by "\n", without a line end at the end.
// The second column of the command lines starts after 28 characters.
inline constexpr std::string_view USAGE =
    "wf \u2014 Wobblefern in the terminal\n"
    "\n"
    "USAGE:\n"
    "  wf                        Interactive chat and file transfer\n"
    "  wf peers                  List devices on the network\n"
    "  wf peers --remove-unused  Remove offline devices you've never exchanged\n"
    "                            messages or files with\n"
    "  wf send <device> <path>\u2026  Send files or folders (device: name, technical name or id)\n"
    "  wf say <device> <text>    Send a message (device \"everyone\" for #everyone)\n"
    "  wf receive                Let any device with a web browser send files here\n"
    "  wf qr                     Show a QR code phones can scan to connect\n"
    "  wf service start|stop|status|install|uninstall\n"
    "                            Manage the background service (install = start at login)\n"
    "  wf update [--check]       Install the newest version from wobblefern.net\n"
    "  wf --version\n"
    "\n"
    "Without a running service, wf runs Wobblefern itself until you quit.";

// The action of a command that needs the program's runtime (and mostly a
// node); called on that runtime.
using CommandAction = std::function<asio::awaitable<Result<int>>()>;

// The action the whole argument list (exact bytes) chooses; nothing for the
// usage and version texts and for wrong arguments.
std::optional<CommandAction> match_command(std::vector<std::string> args);

// What needs no runtime: prints the usage or version text and gives
// kExitSuccess, or, for wrong arguments, prints the usage on standard error
// and gives kExitUsage. Nothing for a command that has an action.
std::optional<int> run_plain_command(const std::vector<std::string>& args);

// Matches the whole argument list (the words after the program name, exact
// bytes) and runs its action: usage and version texts are printed here,
// wrong arguments print the usage on standard error and give kExitUsage
// without starting anything. An action's failure is returned as its error
// for the caller to report.
// REQUIRES: every argument is UTF-8 text; runs on the program's runtime.
asio::awaitable<Result<int>> run_command(std::vector<std::string> args);

// Wrong arguments: prints USAGE and "\n" on standard error and gives
// kExitUsage.
int usage_error();

}  // namespace wf
