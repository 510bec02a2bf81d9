#include "node/transfer_cancel.h"

#include <vector>

#include "transfer/resume_folder.h"

namespace wf {

namespace {

// Interrupted incoming transfers that a cancel meant: their folders go, with
// no lock held, and they end canceled.
void discard_interrupted(Node& node, const std::vector<TransferKey>& interrupted) {
  if (interrupted.empty()) return;
  const std::string download_dir =
      node.state.with([](const Settings& s) { return s.config.download_dir; });
  for (const TransferKey& key : interrupted) {
    remove_resume_folder(download_dir, resume_folder_name(key.sender, key.tid));
    if (std::optional<TransferSnapshot> row = node.transfers.mark_discarded(key)) {
      node.publish(Event::Transfer{std::move(*row)});
    }
  }
}

}  // namespace

void discard_partial_transfer(Node& node, const std::string& tid) {
  discard_interrupted(node, node.transfers.cancel(tid));
}

void discard_transfers_of(Node& node, const std::string& peer_id) {
  discard_interrupted(node, node.transfers.cancel_rows_of(peer_id));
}

}  // namespace wf
