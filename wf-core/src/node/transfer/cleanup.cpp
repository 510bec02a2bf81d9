#include "transfer/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/files.h"
#include "store/ids_and_text.h"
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
      // Its head alone: the record of a large offer lists megabytes of paths.
      if (std::optional<PartialMeta> meta = read_record_head(*entry)) created = meta->created;
    }
    // Wide arithmetic: a damaged record may hold any 64-bit time.
    if (static_cast<__int128>(now_ms) - created > kPartialMaxAgeMs) remove_entry(*partial, name);
  }
  remove_partial_folder_if_empty(*download);
}

}  // namespace wf
