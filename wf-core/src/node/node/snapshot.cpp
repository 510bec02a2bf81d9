#include "node/snapshot.h"

#include "async/blocking_pool.h"
#include "node/devices.h"
#include "node/incoming_offers.h"
#include "node/transfers.h"
#include "store/chat_reader.h"
#include "store/ids_and_text.h"
#include "util/version.h"

namespace wf {

asio::awaitable<Snapshot> snapshot(std::shared_ptr<Node> node) {
  Snapshot out;
  out.device_id = node->identity.device_id;
  out.fingerprint = format_fingerprint(out.device_id);
  out.version = std::string(VERSION);
  out.tcp_port = node->tcp_port;
  out.config = current_config(*node);
  out.peers = build_peer_list(*node);
  out.transfers = transfer_views(*node);
  out.offers = pending_offer_list(*node);

  LastRead last_read = node->state.with([](const Settings& s) { return s.state.last_read; });
  // A count that fails leaves every conversation read.
  out.unread = co_await run_blocking([&node, &last_read]() -> UnreadCounts {
    try {
      return count_unread_task(node->chats, last_read);
    } catch (const std::exception&) {
      return {};
    }
  });
  // The update status stays the default: a node never learns of updates.
  co_return out;
}

}  // namespace wf
