// Small helpers for the benchmarks that run in rounds: the median of a
// round's figures, and what kind of file system a folder is on.
#pragma once

#include <sys/vfs.h>

#include <algorithm>
#include <string>
#include <vector>

namespace wf::bench {

// The median of `v`; 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "tmpfs", "ext4" (which the kernel reports as ext2/3/4 alike), "xfs",
// "btrfs", or the file system's number in hex.
inline std::string file_system_of(const std::string& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

}  // namespace wf::bench
