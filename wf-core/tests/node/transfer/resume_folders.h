// Resume folders made for a test as a transfer makes them.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "store/atomic_file.h"
#include "transfer/resume_folder.h"
#include "util/result.h"

namespace wf::testing_support {

// The resume folder `name` of the download folder `dl`, made as a transfer
// makes it (the download folder too, when it is missing).
inline Result<platform::OpenFolder> create_resume_folder(const std::string& dl,
                                                         std::string_view name) {
  WF_TRY(create_dir_all(dl, 0777));
  WF_TRY_ASSIGN(const platform::OpenFolder download, platform::open_folder(dl));
  return open_resume_folder(download, name, true);
}

}  // namespace wf::testing_support
