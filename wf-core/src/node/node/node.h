// The peer node: one shared record per running node, holding what the node
// is (options, identity, data folder), its settings and saved state, the
// owners of its live state (the device table and the transfer book), the
// stop signal and the event broadcast through which every change reaches
// the front ends.
//
// Every lock is held only for a short section that never waits. Order: the
// discovery lock may be held while the state lock is taken (to build the
// identity that a name change announces); the state lock may be held while
// the chat store's lock or a lock of the device table or the transfer book
// is taken (state first); the owners' own orders are in
// node/device_table.h and node/transfer_book.h. Every other lock is
// released before the next one is taken.
//
// The record lives while any holder remains: the front end and every task
// the node started hold a shared reference. Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "async/broadcast.h"
#include "async/cancellation_token.h"
#include "async/guarded.h"
#include "async/notify.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task_list.h"
#include "discovery/beacon_loop.h"
#include "discovery/dnssd.h"
#include "identity/identity.h"
#include "identity/local_info.h"
#include "ipc/event.h"
#include "node/chosen_devices.h"
#include "node/device_table.h"
#include "node/greeting_places.h"
#include "node/lock_file.h"
#include "node/shared_event.h"
#include "node/transfer_book.h"
#include "platform/platform.h"
#include "secure/frame.h"
#include "secure/frame_memory.h"
#include "store/chat_history.h"
#include "store/settings.h"
#include "store/state_saver.h"
#include "store/store_events.h"
#include "transfer/send.h"
#include "util/result.h"
#include "web/session.h"
#include "web/web_host.h"

namespace wf {

inline constexpr std::uint32_t kProtocolVersion = 2;

// Connections greeted at once, in all and from one source address; a
// connection beyond either bound makes an older greeting give way
// (node/greeting_places.h).
inline constexpr std::size_t kMaxGreetings = 64;
inline constexpr std::size_t kMaxGreetingsPerAddress = 8;
// The memory of the frames that all connections together are putting
// together from their pieces (secure/frame_memory.h): room for one frame
// of the largest size and others beside it. When it is full, the frames
// fed longest ago are dropped with their connections.
inline constexpr std::size_t kFrameMemory = 24 << 20;
// Frames waiting to be sent on a session: a peer that lets this many pile
// up (it does not read) is disconnected.
inline constexpr std::size_t kMaxQueuedFrames = 1024;
// Events the broadcast holds for front ends that have yet to read them, by
// count and by their size as service lines: a front end that stops reading
// pins no more than this.
inline constexpr std::size_t kEventCapacity = 1024;
inline constexpr std::size_t kMaxHeldEventBytes = 8 << 20;
// How long the sender of a transfer has for its offer after the greeting:
// for the offer to arrive whole and, with its room among the offers held
// in memory, be taken in (the user's time to answer is
// NodeOptions::consent_timeout, 60 s).
inline constexpr std::chrono::seconds kOfferTimeout{30};

struct NodeOptions {
  std::optional<std::string> data_dir;      // absent: the default data folder
  std::optional<std::string> initial_name;  // display name for a first start
  std::string platform = std::string(platform::platform_name());
  DeviceKind kind = DeviceKind::Computer;
  bool beacons = true;    // UDP beacon socket and loop
  bool broadcast = true;  // beacons also to broadcast addresses
  bool mdns = true;       // DNS-SD registration and browsing
  bool listen = true;     // TCP listener and accept loop
  bool lock = true;       // the data folder's exclusive lock
  // The lock outlives stop_node(): only the end of the process releases it.
  // For a program whose process ends once its node has stopped (the
  // service): however long that end takes (a thread stuck in a read it
  // cannot leave), no other node starts on the folder while it lasts.
  bool lock_until_exit = false;
  bool persist = true;  // write settings and saved state to the data folder
  // How long an incoming offer waits for the user's answer; tests shorten it.
  std::chrono::milliseconds consent_timeout{60000};
  // How long the sender of a transfer has for its offer (kOfferTimeout);
  // tests change it.
  std::chrono::milliseconds offer_timeout{kOfferTimeout};
  // How long a running transfer, either way, waits on the other side (its
  // data, or room for ours) before it ends as interrupted; tests shorten it.
  std::chrono::milliseconds transfer_idle_limit{kTransferIdleLimit};
  // How long the sender of a transfer waits for each confirmation of a
  // file (kConfirmTimeout); tests shorten it.
  std::chrono::milliseconds confirm_timeout{kConfirmTimeout};
  std::size_t max_greetings = kMaxGreetings;                        // tests lower it
  std::size_t max_greetings_per_address = kMaxGreetingsPerAddress;  // tests lower it
  std::size_t max_queued_frames = kMaxQueuedFrames;                 // tests lower it
  // What incoming offers may hold in memory (transfer/held_offers.h);
  // tests lower it.
  HeldOfferLimits held_offers;
  // The figures the browser upload server starts with; tests shorten its
  // windows.
  WebServerLimits web_limits;
  // The waits of the connection schedule (the tie-break wait, the delays
  // before dialling again); tests put a stand-in here to see each delay
  // asked for without living through it.
  std::function<asio::awaitable<void>(Clock::duration)> schedule_wait = sleep_for;
  // The outbox's clock for the starts of its attempts, and its wait for the
  // earliest start of the next attempt when the device's return ends a
  // pause early; tests put stand-ins here to set the time and to see each
  // wait asked for without living through it.
  std::function<Clock::time_point()> attempt_clock = [] { return Clock::now(); };
  std::function<asio::awaitable<void>(Clock::duration)> attempt_wait = sleep_for;
  // Called with each event the node publishes, on the publishing task,
  // once its subscribers have it; tests use it to act at the very moment
  // of a publication. Must not wait.
  std::function<void(const Event&)> published;
};

// The discovery switches (beacons, broadcast, DNS-SD) of a node started
// for the user: on when "WF_NO_DISCOVERY" is unset, empty or "0", off for
// any other value.
bool discovery_from_environment();

// Why a start failed: the data folder is in use by another node, or an I/O
// error.
class StartError {
 public:
  enum class Kind { Io, AlreadyRunning };

  static StartError already_running() {
    return StartError(Kind::AlreadyRunning, Error(std::string(kText)));
  }
  static StartError io(Error e) { return StartError(Kind::Io, std::move(e)); }

  Kind kind() const { return kind_; }
  bool is_already_running() const { return kind_ == Kind::AlreadyRunning; }
  // "Wobblefern is already running", or the I/O error.
  const Error& error() const { return error_; }
  std::string text() const { return error_.full_text(); }

 private:
  static constexpr std::string_view kText = "Wobblefern is already running";
  StartError(Kind kind, Error e) : kind_(kind), error_(std::move(e)) {}

  Kind kind_;
  Error error_;
};

// The running discovery sources, as start-up left them: what the node uses
// to announce a new identity and to stop discovery.
struct DiscoveryHandles {
  // The beacon loop's commands; absent without beacons.
  std::optional<QueueSender<BeaconCommand>> beacon;
  std::uint16_t udp_port = 0;         // the beacon socket's port (with `beacon` only)
  std::unique_ptr<MdnsService> mdns;  // absent without DNS-SD
};

class Node final : public std::enable_shared_from_this<Node>, public StoreEvents, public WebHost {
 public:
  // Use start_node(). Public for make_shared.
  Node(RuntimeHandle runtime, NodeOptions options, Identity identity, std::string data_dir,
       Settings settings, std::string chats_dir, std::optional<LockFile> lock_file,
       std::uint16_t tcp_port);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const RuntimeHandle runtime;
  const NodeOptions options;
  const Identity identity;
  const std::string data_dir;

  Guarded<Settings> state;
  ChatStore chats;
  // What the node knows of the other devices while it runs.
  DeviceTable devices;
  // Every incoming and outgoing transfer until it is forgotten, the offers
  // awaiting the user's answer, and what the transfers share.
  TransferBook transfers;
  // The devices the user sent something to, as far as the node knows
  // (node/chosen_devices.h).
  SentToNotes sent_to;
  const CancellationToken shutdown;  // the node-wide stop signal
  Notify manual_wake;                // wakes the dialer of manual addresses
  // Filled once by start-up; taken out by stop_node().
  Guarded<std::optional<DiscoveryHandles>> discovery;
  Guarded<WebSession> web;  // the browser upload server
  // Accepted connections between their accept and their welcome.
  GreetingPlaces greetings;
  // Shared by the readers of every connection, accepted or dialled.
  const std::shared_ptr<FrameMemory> frame_memory;
  const std::uint16_t tcp_port;  // bound TCP port; 0 when not listening
  std::atomic<bool> peers_publish_pending{false};

  // Hands `event` to every current subscriber, with its service line
  // written once for all of them; dropped when there is none. Never waits,
  // never fails.
  void publish(Event event);
  // A receiver of every event published from now on.
  EventReceiver subscribe();

  // StoreEvents: the store's entries and failures become events.
  void publish_entry(ChatEntry entry) override;
  void publish_log(std::string message) override;

  // Start-up only: adds `warning` to the startup warnings and publishes it
  // as a log event (while nobody can be subscribed yet, so the warnings are
  // kept for a front end to show).
  void add_startup_warning(std::string warning);
  // Start-up only: adds `notice` to the data folder notices and, as
  // add_startup_warning() does, to the startup warnings.
  void add_data_folder_notice(std::string notice);
  // The warnings of start-up ("TCP port {} is busy; using {} instead.").
  // Complete once start_node() has returned.
  const std::vector<std::string>& startup_warnings() const { return startup_warnings_; }
  // What start-up found wrong with the files of the data folder (a file
  // that does not read, kept aside, and what is in use instead), one line
  // each naming the file and where its bytes are kept; a front end whose
  // node runs in its own process shows them to the user.
  const std::vector<std::string>& data_folder_notices() const { return data_folder_notices_; }

  // Asks for a save of state.json 500 ms from now (none while `persist` is
  // off); returns at once.
  void schedule_state_save();
  // A save of state.json is asked for and not done yet.
  bool state_save_pending() const;

  // Starts `task` on the node's runtime. The node keeps track of it so that
  // stop_node() can end what is still running.
  AbortHandle spawn(asio::awaitable<void> task) override;

  // WebHost: what the browser upload server reaches of the node.
  Guarded<WebSession>& web_session() override { return web; }
  asio::any_io_executor web_executor() override { return runtime.executor(); }
  const CancellationToken& stop_signal() override { return shutdown; }
  void publish_web_state(WebReceiveState now) override;
  std::string display_name() override;
  std::string download_dir() override;
  ReservedNames& download_names() override { return transfers.reserved_names(); }
  SpaceClaims& download_space() override { return transfers.space_claims(); }

 private:
  friend asio::awaitable<void> stop_node(std::shared_ptr<Node> node);

  Guarded<std::optional<LockFile>> lock_file_;  // closing it releases the lock
  StateSaver saver_;                            // the debounced save of state.json
  std::vector<std::string> startup_warnings_;
  std::vector<std::string> data_folder_notices_;
  Broadcast<SharedEvent> events_;  // bounded by kEventCapacity and kMaxHeldEventBytes
  TaskList tasks_;
};

// This device's announced identity, copied under the state lock.
LocalInfo local_info(Node& node);
// A copy of the current settings.
Config current_config(Node& node);

// Starts a node on its data folder: the lock, the identity, the settings,
// the "chats" and "outbox" folders, the TCP listener (any free port when the
// configured one cannot be bound, with a warning), the record and its tasks.
asio::awaitable<Result<std::shared_ptr<Node>, StartError>> start_node(RuntimeHandle runtime,
                                                                      NodeOptions options);

// Stops a node in order: the stop signal fires, "bye" goes to every chat
// session and the session table is emptied, discovery stops (the beacon
// loop says goodbye, waited for at most 1 s; the DNS-SD worker withdraws
// the registration), state.json is saved, and the
// data folder's lock is released (with `lock_until_exit`, left to the end
// of the process). Tasks that have not ended a moment later
// (a peer that does not answer "bye" by closing) are aborted, so no task of
// the node runs once this returns.
asio::awaitable<void> stop_node(std::shared_ptr<Node> node);

}  // namespace wf
