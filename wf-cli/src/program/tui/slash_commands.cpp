/*
 * Splits the typed line into a name and an argument, picks a branch by name and lets it leave its
 * result in the TuiState. Branches that query the node build one Request and await
 * backend_request; settings go through change_setting as a ConfigPatch with one field set here.
 * The path helpers at the end only rework text, and download_folder chains them so that a failure
 * at its first step ends as the text the person typed.
 */
#include "tui/slash_commands.h"

#include <utility>
#include <vector>

#include "cli/qr_code.h"
#include "tui/conversations.h"
#include "tui/dropped_paths.h"
#include "util/utf8.h"

namespace wf::tui {

namespace {

constexpr std::string_view kLinkScheme = "wobblefern://";

struct CommandLine {
  std::string name;
  std::string rest;
};

// Only the first space character splits, so "send  a b" gives the name "send" and the argument "a
// b", whose inner spaces stay for the handler to interpret. Without a space the argument is empty,
// which run_slash_command tests through has_rest.
CommandLine parse(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, blank)),
          std::string(trim_unicode_white_space(line.substr(blank + 1)))};
}

asio::awaitable<void> show_qr(TuiState& state) {
  Request request = Request::ConnectLink{};
  Result<Reply> reply = co_await backend_request(state.backend, std::move(request));
  if (!reply) {
    set_status(state, reply.error().full_text());
  } else if (auto* link = std::get_if<Reply::Link>(&reply->kind)) {
    // The link is kept beside its drawn code so that the popup can show both. A successful reply
    // of another kind leaves the overlay as it was.
    state.overlay = Overlay{Overlay::Qr{render_qr(link->link), link->link}};
  }
}

asio::awaitable<void> add(TuiState& state, const std::string& rest) {
  // The prefix alone decides, compared with its case: text starting with the scheme goes whole as
  // a link, and all other text is sent as a peer to add.
  Request request = rest.starts_with(kLinkScheme) ? Request(Request::AddFromLink{rest})
                                                  : Request(Request::AddPeer{rest});
  Result<Reply> reply = co_await backend_request(state.backend, std::move(request));
  if (!reply) {
    set_status(state, reply.error().full_text());
  } else if (auto* peer = std::get_if<Reply::Peer>(&reply->kind)) {
    set_status(state, "Connected to " + peer->peer.name);
  } else {
    // A success that carries no Peer has no name to show, so the message repeats what was typed.
    set_status(state, "Added " + rest + "; connecting\u2026");
  }
}

asio::awaitable<void> send_paths(TuiState& state, const std::string& rest) {
  std::vector<std::string> list = split_shell_words(rest);
  // Shell splitting turns "my file.txt" into "my" and "file.txt". Unless both exist, the whole
  // argument is parsed again as dropped paths, which gets path_exists to test candidates with.
  if (list.empty() || !all_paths_exist(list)) list = parse_dropped_paths(rest, path_exists);
  // Every path is checked before attachments is touched, so one missing path sends nothing and
  // leaves the waiting attachments unchanged. An empty list passes through this loop and gets the
  // usage message below.
  for (const std::string& path : list) {
    if (!path_exists(path)) {
      set_status(state, "not found: " + path);
      co_return;
    }
  }
  if (list.empty()) {
    set_status_text(state, "usage: /send <path>\u2026");
    co_return;
  }
  state.attachments.insert(state.attachments.end(), list.begin(), list.end());
  co_await send_attachments(state);
}

std::string download_folder(const std::string& rest) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing; the argument is then
  // used as typed.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  Result<std::filesystem::path> folder =
      ec ? Result<std::filesystem::path>(Error("cannot read the current folder: " + ec.message()))
         : Result<std::filesystem::path>(absolute_folder(cwd, rest));
  return text_or_fallback(lossy_path_text(std::move(folder)), rest);
}

asio::awaitable<void> answer_offer(TuiState& state, bool accept) {
  if (state.offers.empty()) {
    set_status_text(state, "No pending offers.");
    co_return;
  }
  // Offers are held oldest first, so the front one is answered. It is not removed here: it stays
  // listed until the node closes it.
  Request request = Request::RespondOffer{state.offers.front().tid, accept};
  (void)co_await backend_request(state.backend, std::move(request));
}

asio::awaitable<void> cancel(TuiState& state) {
  std::optional<TransferSnapshot> latest =
      latest_transfer_for_peer(state.transfers, state.selected);
  if (!latest) {
    set_status_text(state, "No transfer to cancel here.");
    co_return;
  }
  Request request = Request::CancelTransfer{latest->tid};
  (void)co_await backend_request(state.backend, std::move(request));
}

asio::awaitable<void> autoaccept(TuiState& state, const std::string& rest) {
  ConfigPatch patch;
  // Just these three exact words turn the setting off; any other argument, or none at all, turns
  // it on.
  const bool off = rest == "off" || rest == "false" || rest == "no";
  patch.auto_accept = !off;
  co_await change_setting(
      state, std::move(patch),
      off ? "You'll be asked before each transfer" : "Files are accepted automatically");
}

}  // namespace

asio::awaitable<void> run_slash_command(TuiState& state, std::string_view line) {
  // The parsed copy owns its strings, so nothing after the first co_await reads `line`, whose text
  // may belong to a buffer that changes meanwhile.
  const CommandLine c = parse(line);
  const std::string& n = c.name;
  // A branch that tests this falls through to the unknown-command message when its argument is
  // missing, while "/send" alone still reaches its own usage text.
  const bool has_rest = !c.rest.empty();
  if (n == "?" || n == "help") {
    state.overlay = Overlay{Overlay::Help{}};
  } else if (n == "q" || n == "quit" || n == "exit") {
    state.quit = "";
  } else if (n == "peers") {
    state.overlay = Overlay{Overlay::Devices{}};
  } else if (n == "qr") {
    co_await show_qr(state);
  } else if (n == "add" && has_rest) {
    co_await add(state, c.rest);
  } else if (n == "send" || n == "files") {
    co_await send_paths(state, c.rest);
  } else if (n == "name" && has_rest) {
    ConfigPatch patch;
    patch.display_name = c.rest;
    co_await change_setting(state, std::move(patch), "Name changed");
  } else if (n == "tech" && has_rest) {
    ConfigPatch patch;
    patch.technical_name = c.rest;
    co_await change_setting(state, std::move(patch), "Technical name changed");
  } else if (n == "downloads" && has_rest) {
    ConfigPatch patch;
    patch.download_dir = download_folder(c.rest);
    co_await change_setting(state, std::move(patch), "Download folder changed");
  } else if (n == "autoaccept") {
    co_await autoaccept(state, c.rest);
  } else if (n == "accept" || n == "decline") {
    co_await answer_offer(state, n == "accept");
  } else if (n == "cancel") {
    co_await cancel(state);
  } else {
    set_status(state, "unknown command /" + n + " \u2014 try /help");
  }
}

std::filesystem::path absolute_folder(const std::filesystem::path& cwd,
                                      const std::filesystem::path& folder) {
  const std::filesystem::path joined = folder.is_absolute() ? folder : cwd / folder;
  std::filesystem::path out = joined.root_path();
  for (const auto& part : joined.relative_path()) {
    // A trailing separator shows up as an empty last part, and appending that would put the
    // separator back. With the folder "./docs//x/" and cwd "/home/a" the result is
    // "/home/a/docs/x". A ".." is kept because dropping it together with the part before it could
    // name another folder when that part is a symbolic link.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

Result<std::string> lossy_path_text(Result<std::filesystem::path> path) {
  if (!path) return std::move(path).error();
  return utf8_lossy(path->native());
}

std::string text_or_fallback(Result<std::string> text, std::string_view fallback) {
  return text ? std::move(*text) : std::string(fallback);
}

}  // namespace wf::tui
