// The selection scan: one chosen folder holding 10,000 small files spread
// over 1,000 folders (100 folders of 10 folders, 10 files each), scanned
// cold and warm. Prints files per second; asserts nothing.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "transfer/scan.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOuter = 100;
constexpr int kInner = 10;
constexpr int kFilesPerFolder = 10;

// Joins the letter and the number without padding: 'd' and 7 give "d7".
std::string numbered(char prefix, int n) {
  std::string name(1, prefix);
  name += std::to_string(n);
  return name;
}

// Names repeat between folders, so only the whole path tells two files apart: d0/e0/f3.txt and
// d0/e1/f3.txt both exist.
void make_tree(const std::filesystem::path& top) {
  for (int i = 0; i < kOuter; ++i) {
    for (int j = 0; j < kInner; ++j) {
      const auto folder = top / numbered('d', i) / numbered('e', j);
      // Creates the outer folder too, on the first inner folder that needs it.
      std::filesystem::create_directories(folder);
      for (int k = 0; k < kFilesPerFolder; ++k) {
        // The stream is a temporary, closed at the end of the statement, so the text is written
        // out before the scan starts. File 3 holds "small file 3" and a newline, 13 bytes.
        std::ofstream(folder / (numbered('f', k) + ".txt")) << "small file " << k << '\n';
      }
    }
  }
}

}  // namespace

int main() {
  const auto made = wf::bench::make_temp_folder();
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = *made;
  make_tree(root / "tree");
  const std::vector<std::string> paths = {(root / "tree").string()};

  for (const char* round : {"first", "second", "third"}) {
    const auto start = Clock::now();
    auto job = wf::scan_selection("tid", "peer", "Peer", paths);
    // Taken before the result is checked or printed, so only the scan is timed.
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!job.ok()) {
      std::fprintf(stderr, "scan failed: %s\n", job.error().message().c_str());
      return 1;
    }
    std::printf("scan (%s run): %zu files, %zu folders in %.1f ms: %.0f files/s\n", round,
                job->files.size(), job->dirs.size(), s * 1000, job->files.size() / s);
  }
  std::filesystem::remove_all(root);
  return 0;
}
