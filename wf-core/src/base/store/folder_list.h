// The entries of one folder, read in one go so that no folder stays open
// while its entries are worked on (a deep tree then needs one descriptor,
// not one per level).
//
// Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace wf {

struct FolderEntry {
  enum class Kind { File, Folder, Link, Other, Unknown };
  std::string name;           // raw bytes of the name, never "." or ".."
  Kind kind = Kind::Unknown;  // what the listing tells; Unknown where it does not
};

// The entries of `path` in the order the system lists them. A folder that
// cannot be opened fails with the system's error; an entry that cannot be
// read ends the listing early without an error.
Result<std::vector<FolderEntry>> list_folder(const std::string& path);

}  // namespace wf
