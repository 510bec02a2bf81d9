// Node start-up: from a data folder to a running node.
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include "async/blocking_pool.h"
#include "node/discovery_handles.h"
#include "node/listener.h"
#include "node/manual_addresses.h"
#include "node/node.h"
#include "node/outbox.h"
#include "node/peer_events.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/folder_list.h"
#include "store/ids_and_text.h"
#include "transfer/cleanup.h"

namespace wf {

namespace {

// Removes what saves of an earlier run left behind when they were cut short
// (a crash or a kill between writing a temporary file and its rename):
// "config.tmp-<pid>", "state.tmp-<pid>", "received.tmp-<pid>" and
// "identity.tmp". Those of the outbox go when it is read.
// REQUIRES: this node holds the data folder's lock. Only a node writes
// these files, and only while it holds the lock, so every one found now is
// left by a process that is gone; whether its pid names a live process
// tells nothing (pids are used again), so none is spared.
void remove_stale_temporaries(const std::string& dir) {
  auto entries = list_folder(dir);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    const std::string_view name = entry.name;
    if (name == kIdentityTempFile || is_temp_name_for(name, kConfigFile) ||
        is_temp_name_for(name, kStateFile) || is_temp_name_for(name, kFinishedTransfersFile)) {
      ::unlink(join_path(dir, name).c_str());
    }
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Node>, StartError>> start_node(RuntimeHandle runtime,
                                                                      NodeOptions options) {
  using R = Result<std::shared_ptr<Node>, StartError>;
  const std::string dir = options.data_dir.value_or(data_dir());
  if (Status st = create_dir_all(dir); !st) co_return R(StartError::io(st.error()));

  std::optional<LockFile> lock;
  if (options.lock) {
    auto taken = LockFile::try_lock(join_path(dir, kLockFileName));
    if (!taken) co_return R(StartError::io(taken.error()));
    if (!taken->has_value()) co_return R(StartError::already_running());
    lock = std::move(*taken);
    remove_stale_temporaries(dir);
  }

  auto identity = load_or_create_identity(dir);
  if (!identity) co_return R(StartError::io(identity.error()));

  std::vector<std::string> notices;
  auto settings = load_settings(dir, options.initial_name, notices);
  if (!settings) co_return R(StartError::io(settings.error()));

  const std::string chats_dir = join_path(dir, "chats");
  for (const std::string& folder : {chats_dir, join_path(dir, "outbox")}) {
    if (Status st = create_dir_all(folder); !st) co_return R(StartError::io(st.error()));
  }

  std::optional<asio::ip::tcp::acceptor> listener;
  std::uint16_t bound_port = 0;
  const std::uint16_t configured_port = settings->config.tcp_port;
  if (options.listen) {
    auto bound = bind_tcp_listener(runtime.executor(), configured_port);
    if (!bound) bound = bind_tcp_listener(runtime.executor(), 0);
    if (!bound) co_return R(StartError::io(bound.error()));
    asio::error_code ec;
    const auto local = bound->local_endpoint(ec);
    if (ec) co_return R(StartError::io(Error::from_errno(ec.value())));
    bound_port = local.port();
    listener.emplace(std::move(*bound));
  }

  auto node = std::make_shared<Node>(runtime, std::move(options), std::move(*identity), dir,
                                     std::move(*settings), chats_dir, std::move(lock), bound_port);
  for (std::string& notice : notices) node->add_data_folder_notice(std::move(notice));
  if (node->options.persist) {
    if (auto notice =
            node->transfers.finished().load(join_path(dir, kFinishedTransfersFile), now_millis())) {
      node->add_data_folder_notice(std::move(*notice));
    }
  }

  if (bound_port != 0 && bound_port != configured_port) {
    std::string warning = "TCP port " + std::to_string(configured_port) + " is busy; using " +
                          std::to_string(bound_port) + " instead.";
    node->add_startup_warning(std::move(warning));
  }
  // Resume folders of transfers that will not come back go before the
  // first connection is taken: a transfer accepted while they are looked
  // over could lose the folder it has just made.
  const std::string download_dir = current_config(*node).download_dir;
  co_await run_blocking([&] { clean_stale_partials(download_dir, now_millis()); });
  if (listener) node->spawn(accept_loop(node, std::move(*listener)));

  // The discovery sources each hold a sending end of this queue; the loop
  // ends once none is left.
  auto [discovery_events, discovery_receiver] = make_queue<DiscoveryEvent>();
  node->spawn(peer_event_loop(node, std::move(discovery_receiver)));
  start_discovery(node, discovery_events);

  // Unsent transfers of the last run start again.
  resume_outbox(node);

  node->spawn(dial_saved_addresses(node));
  co_return R(std::move(node));
}

}  // namespace wf
