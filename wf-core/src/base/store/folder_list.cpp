/*
 * Reads a whole folder into memory and closes it before returning, with the system's entry types
 * translated into the listing's own kinds. Entries are not examined further, so a link is reported
 * as a link.
 */
#include "store/folder_list.h"

#include <dirent.h>

#include <string_view>

namespace wf {

namespace {

FolderEntry::Kind kind_of(unsigned char type) {
  switch (type) {
    case DT_REG: return FolderEntry::Kind::File;
    case DT_DIR: return FolderEntry::Kind::Folder;
    case DT_LNK: return FolderEntry::Kind::Link;
    // Some file systems report no type; Other means a known one, such as a socket.
    case DT_UNKNOWN: return FolderEntry::Kind::Unknown;
    default: return FolderEntry::Kind::Other;
  }
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Error::last_os_error();
  std::vector<FolderEntry> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), kind_of(e->d_type)});
  }
  ::closedir(dir);
  return entries;
}

}  // namespace wf
