// Large files for end-to-end transfer tests: written from a seeded stream of
// pseudo-random bytes (nothing a sparse or compressing file system could
// shortcut, and a misplaced block never matches by chance), compared byte
// for byte, and the bytes a receiver holds in its partial folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace wf::testing {

// Files are written and compared a block of at most 1 MiB at a time: a
// small file costs only its own size (a test may write and compare
// thousands of them on a machine that gives it a fraction of a core).
inline constexpr std::uint64_t kFileBlock = 1 << 20;

// Writes `size` bytes of the splitmix64 stream that starts at `seed`.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size,
                              std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  // Whole words of the stream: the last one is cut where the file ends.
  std::vector<char> block((std::min(size, kFileBlock) + 7) / 8 * 8);
  std::uint64_t state = seed;
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const std::uint64_t length = std::min<std::uint64_t>(block.size(), size - at);
    for (std::size_t i = 0; i < length; i += 8) {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      std::memcpy(&block[i], &z, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(length));
  }
}

// Both files exist and hold the same bytes.
inline bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code a_error, b_error;
  const std::uintmax_t size = std::filesystem::file_size(a, a_error);
  if (a_error || size != std::filesystem::file_size(b, b_error) || b_error) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  const std::size_t block = std::max<std::uint64_t>(std::min<std::uint64_t>(size, kFileBlock), 1);
  std::vector<char> p(block), q(block);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

// The download folder `downloads` holds one item, whatever day its name
// carries: a copy of `original` whose name ends with "__" and its name.
inline ::testing::AssertionResult holds_one_copy_of(const std::filesystem::path& downloads,
                                                    const std::filesystem::path& original) {
  std::vector<std::filesystem::path> received;
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
    received.push_back(entry.path());
  }
  if (received.size() != 1) {
    return ::testing::AssertionFailure() << received.size() << " items in " << downloads;
  }
  if (!received[0].filename().string().ends_with("__" + original.filename().string())) {
    return ::testing::AssertionFailure() << "received as " << received[0];
  }
  if (!same_content(received[0], original)) {
    return ::testing::AssertionFailure() << received[0] << " differs from " << original;
  }
  return ::testing::AssertionSuccess();
}

// The bytes of every ".part" file under a download folder's partial folder.
inline std::uint64_t partial_bytes(const std::filesystem::path& partial) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(partial, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".part") continue;
    std::error_code size_error;  // a file that just went counts as empty
    const std::uint64_t size = it->file_size(size_error);
    if (!size_error) total += size;
  }
  return total;
}

}  // namespace wf::testing
