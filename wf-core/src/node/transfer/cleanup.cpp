#include "transfer/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/files.h"
#include "store/helpers.h"
#include "transfer/resume_folder.h"

namespace wf {

namespace {

// Deletes the entry `name` of the partial folder as a folder tree, without
// following links: a link goes itself, a plain file is left.
void remove_entry(const platform::OpenFolder& partial, const std::string& name) {
  struct stat st {};
  if (::fstatat(partial.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
    return;
  }
  (void)platform::remove_tree_at(partial.fd(), name);
}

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
    std::optional<TransferSnapshot> published = node.transfers.with(
        [&](TransferTable& table) -> std::optional<TransferSnapshot> {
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

void clean_stale_partials(const std::string& download_dir, std::int64_t now_ms) {
  auto download = platform::open_folder(download_dir);
  if (!download) return;
  // A partial folder that is a link, or that belongs to someone else, is
  // not cleaned: what it holds is not this receiver's.
  auto partial = open_partial_folder(*download, false);
  if (!partial) return;
  auto names = platform::list_folder(*partial);
  if (!names) return;
  for (const std::string& name : *names) {
    std::int64_t created = 0;
    if (auto entry = platform::open_folder_beneath(*partial, name)) {
      if (std::optional<PartialMeta> meta = read_partial_meta(*entry)) created = meta->created;
    }
    // Wide arithmetic: a damaged record may hold any 64-bit time.
    if (static_cast<__int128>(now_ms) - created > kPartialMaxAgeMs) remove_entry(*partial, name);
  }
  // Only when it is left empty.
  ::unlinkat(download->fd(), std::string(kPartialFolderName).c_str(), AT_REMOVEDIR);
}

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
