// What a front end asks of a node: `Request`, with the two partial records
// of settings and device changes, and the request line that carries one
// request over the service socket: {"id":N,"req":{...}}.
//
// The front end writes requests (append_request_line); the service program
// reads them (request_line_from_json). Writing is exact and
// compact: "type" first, then the kind's keys in declaration order, every
// key written, null for an absent value. Reading follows the lenient rules
// of every service record (object or array form, tag as name or index,
// unknown keys skipped, a repeated key refused).
//
// Values are plain and copyable. All functions are pure and safe for
// concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "store/chat_entry.h"
#include "store/config.h"
#include "store/state.h"
#include "util/result.h"

namespace wf {

// Which kind of front end says hello. This program's front ends are all "cli".
enum class ClientRole : std::uint8_t { Gui, Cli };
inline constexpr std::array<std::string_view, 2> kClientRoleNames = {"gui", "cli"};

// The settings changes of update_config: one optional field per key of
// Config except beacon_targets, which no patch changes. Absent: unchanged.
// An absent manual_peers differs from a present empty list.
struct ConfigPatch {
  std::optional<std::string> display_name;
  std::optional<std::string> technical_name;
  std::optional<std::string> download_dir;
  std::optional<bool> auto_accept;
  std::optional<bool> play_sounds;
  std::optional<bool> show_notifications;
  std::optional<bool> start_at_login;
  std::optional<std::uint16_t> tcp_port;
  std::optional<std::uint16_t> udp_port;
  std::optional<std::vector<std::string>> manual_peers;
  std::optional<PhotoFormat> photo_format;
  std::optional<bool> check_for_updates;
  std::optional<ChatStyle> chat_style;

  friend bool operator==(const ConfigPatch&, const ConfigPatch&) = default;
};

// The changes of update_peer to one saved device. Absent: unchanged.
struct PeerPatch {
  std::optional<std::string> alias;
  std::optional<bool> pinned;
  std::optional<bool> blocked;
  std::optional<FilePolicy> files;

  friend bool operator==(const PeerPatch&, const PeerPatch&) = default;
};

struct Request {
  // The first request of a front end; answered with the whole state.
  struct Hello {
    ClientRole role = ClientRole::Cli;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  // The latest `limit` entries of a conversation (a device id or "everyone").
  struct History {
    std::string conv;
    std::uint64_t limit = 0;
    friend bool operator==(const History&, const History&) = default;
  };
  struct SendMessage {
    std::string conv;
    std::string text;
    friend bool operator==(const SendMessage&, const SendMessage&) = default;
  };
  struct SendFiles {
    std::string peer;                // device id
    std::vector<std::string> paths;  // the chosen files and folders
    friend bool operator==(const SendFiles&, const SendFiles&) = default;
  };
  struct CancelTransfer {
    std::string tid;
    friend bool operator==(const CancelTransfer&, const CancelTransfer&) = default;
  };
  // The user's answer to a pending incoming offer.
  struct RespondOffer {
    std::string tid;
    bool accept = false;
    friend bool operator==(const RespondOffer&, const RespondOffer&) = default;
  };
  struct MarkRead {
    std::string conv;
    friend bool operator==(const MarkRead&, const MarkRead&) = default;
  };
  struct UpdateConfig {
    ConfigPatch patch;
    friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
  };
  // An address typed by the user: host or host:port.
  struct AddPeer {
    std::string spec;
    friend bool operator==(const AddPeer&, const AddPeer&) = default;
  };
  struct AddFromLink {
    std::string link;  // a pairing link
    friend bool operator==(const AddFromLink&, const AddFromLink&) = default;
  };
  // Asks for this device's pairing link.
  struct ConnectLink {
    friend bool operator==(const ConnectLink&, const ConnectLink&) = default;
  };
  struct UpdatePeer {
    std::string id;
    PeerPatch patch;
    friend bool operator==(const UpdatePeer&, const UpdatePeer&) = default;
  };
  struct ForgetPeer {
    std::string id;
    friend bool operator==(const ForgetPeer&, const ForgetPeer&) = default;
  };
  // dry_run: only count the devices that would be forgotten.
  struct ForgetUnusedPeers {
    bool dry_run = false;
    friend bool operator==(const ForgetUnusedPeers&, const ForgetUnusedPeers&) = default;
  };
  struct WebReceiveStart {
    friend bool operator==(const WebReceiveStart&, const WebReceiveStart&) = default;
  };
  struct WebReceiveStop {
    bool cancel_uploads = false;
    friend bool operator==(const WebReceiveStop&, const WebReceiveStop&) = default;
  };
  // Whether the front end has the focus, and the conversation it shows.
  struct SetFocus {
    bool focused = false;
    std::optional<std::string> conv;
    friend bool operator==(const SetFocus&, const SetFocus&) = default;
  };
  struct OpenWindow {
    friend bool operator==(const OpenWindow&, const OpenWindow&) = default;
  };
  struct CheckForUpdate {
    friend bool operator==(const CheckForUpdate&, const CheckForUpdate&) = default;
  };
  struct InstallUpdate {
    friend bool operator==(const InstallUpdate&, const InstallUpdate&) = default;
  };
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  // Asks for the browser-receive state as it is, changing nothing (unlike
  // web_receive_start, which calls off a pending stop, or starts a server
  // when none runs); answered with web_receive. Last among the kinds, so
  // that the numbers of the others stay.
  struct WebReceiveStatus {
    friend bool operator==(const WebReceiveStatus&, const WebReceiveStatus&) = default;
  };
  // Asks how the transfer `tid` stands, changing nothing: its row while the
  // node lists it, else, for one this device sent, how it ended while the
  // node keeps that (hours after the row is gone); answered with
  // transfer_status, whose transfer is null when the node knows no such
  // transfer. For a front end that missed the transfer's events.
  struct TransferStatus {
    std::string tid;
    Direction dir = Direction::Out;
    friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
  };

  // In tag order: the index of a kind is its number in JSON.
  using Kind =
      std::variant<Hello, History, SendMessage, SendFiles, CancelTransfer, RespondOffer, MarkRead,
                   UpdateConfig, AddPeer, AddFromLink, ConnectLink, UpdatePeer, ForgetPeer,
                   ForgetUnusedPeers, WebReceiveStart, WebReceiveStop, SetFocus, OpenWindow,
                   CheckForUpdate, InstallUpdate, Quit, WebReceiveStatus, TransferStatus>;

  Request() : kind(Hello{}) {}  // hello from a "cli" front end
  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  Request(K&& k) : kind(std::forward<K>(k)) {}

  Kind kind;

  friend bool operator==(const Request&, const Request&) = default;
};

inline constexpr std::array<std::string_view, 23> kRequestTags = {"hello",
                                                                  "history",
                                                                  "send_message",
                                                                  "send_files",
                                                                  "cancel_transfer",
                                                                  "respond_offer",
                                                                  "mark_read",
                                                                  "update_config",
                                                                  "add_peer",
                                                                  "add_from_link",
                                                                  "connect_link",
                                                                  "update_peer",
                                                                  "forget_peer",
                                                                  "forget_unused_peers",
                                                                  "web_receive_start",
                                                                  "web_receive_stop",
                                                                  "set_focus",
                                                                  "open_window",
                                                                  "check_for_update",
                                                                  "install_update",
                                                                  "quit",
                                                                  "web_receive_status",
                                                                  "transfer_status"};
static_assert(kRequestTags.size() == std::variant_size_v<Request::Kind>);

inline std::string_view request_tag(const Request& r) { return kRequestTags[r.kind.index()]; }

// One line of the front end's side of the socket.
struct RequestLine {
  std::uint64_t id = 0;  // the call's number, echoed by the reply
  Request req;

  friend bool operator==(const RequestLine&, const RequestLine&) = default;
};

// Appends {"id":N,"req":{...}} and one newline byte to `out`.
void append_request_line(std::string& out, std::uint64_t id, const Request& request);

// Reads one request line, without its line end: an object (or array) whose
// "id" is an unsigned 64-bit integer and whose "req" reads as a Request,
// each once; other keys ignored; nothing but white space after the value.
Result<RequestLine> request_line_from_json(std::string_view text);

}  // namespace wf
