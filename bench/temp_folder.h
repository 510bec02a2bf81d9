// A fresh folder under the system's temporary folder for one benchmark run.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace wf::bench {

// "<tmp>/<prefix>-XXXXXX" made unique by mkdtemp, or nothing when it cannot
// be made. The caller removes it.
inline std::optional<std::string> make_temp_folder(const std::string& prefix = "wf-bench") {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

}  // namespace wf::bench
