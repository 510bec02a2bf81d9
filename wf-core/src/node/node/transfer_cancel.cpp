#include "node/transfer_cancel.h"

#include <functional>
#include <vector>

#include "transfer/resume_folder.h"

namespace wf {

namespace {

using RowChoice = std::function<std::vector<TransferKey>(const TransferTable&)>;

void discard_rows(Node& node, const RowChoice& choose) {
  // Interrupted incoming transfers: their folders go, with no lock held.
  std::vector<TransferKey> interrupted = node.transfers.with([&](TransferTable& table) {
    std::vector<TransferKey> keys;
    for (const TransferKey& key : choose(table)) {
      TransferEntry& entry = table.at(key);
      entry.cancel_token.cancel();
      if (entry.view.dir == Direction::In && entry.view.state == TransferState::Interrupted) {
        keys.push_back(key);
      }
    }
    return keys;
  });
  if (interrupted.empty()) return;

  const std::string download_dir =
      node.state.with([](const Settings& s) { return s.config.download_dir; });
  for (const TransferKey& key : interrupted) {
    remove_resume_folder(download_dir, resume_folder_name(key.sender, key.tid));
    std::optional<TransferSnapshot> published =
        node.transfers.with([&](TransferTable& table) -> std::optional<TransferSnapshot> {
          auto it = table.find(key);
          if (it == table.end()) return std::nullopt;
          it->second.view.state = TransferState::Canceled;
          it->second.view.bps = 0;
          it->second.last_published = Clock::now();
          return it->second.view;
        });
    if (published) node.publish(Event::Transfer{std::move(*published)});
  }
}

}  // namespace

std::optional<TransferKey> row_to_cancel(const TransferTable& table, const std::string& tid) {
  if (table.count(TransferKey::outgoing(tid)) != 0) return TransferKey::outgoing(tid);
  std::optional<TransferKey> chosen;
  Clock::time_point latest{};
  for (const auto& [key, entry] : table) {
    if (key.tid != tid || (chosen && entry.last_published <= latest)) continue;
    chosen = key;
    latest = entry.last_published;
  }
  return chosen;
}

void discard_partial_transfer(Node& node, const std::string& tid) {
  discard_rows(node, [&](const TransferTable& table) {
    std::vector<TransferKey> keys;
    if (std::optional<TransferKey> key = row_to_cancel(table, tid)) keys.push_back(std::move(*key));
    return keys;
  });
}

void discard_transfers_of(Node& node, const std::string& peer_id) {
  discard_rows(node, [&](const TransferTable& table) {
    std::vector<TransferKey> keys;
    for (const auto& [key, entry] : table) {
      if (entry.view.peer_id == peer_id) keys.push_back(key);
    }
    return keys;
  });
}

}  // namespace wf
