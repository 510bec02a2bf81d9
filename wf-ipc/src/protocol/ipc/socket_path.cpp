#include "ipc/socket_path.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "store/dirs.h"
#include "util/utf8.h"

namespace wf {

namespace {

// Longer paths do not fit a socket address on every platform (macOS holds
// 104 bytes with the terminating zero).
constexpr std::size_t kMaxSocketPath = 100;

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Set counts, even when empty: an empty folder puts the socket in the
// working folder.
std::optional<std::string_view> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The user's own folder inside `shared`: the socket never lies directly in
// a folder others may write to, where another user could take its name
// first. The service makes it private (0700) and refuses one that another
// user owns or could write to (ServiceSocket::bind).
std::string user_folder(std::string_view shared) {
  return join_path(shared, "wf-" + std::to_string(::getuid()));
}

}  // namespace

std::string socket_path(std::string_view data_dir) {
  std::string in_data_dir = join_path(data_dir, "wf.sock");
  if (in_data_dir.size() <= kMaxSocketPath) return in_data_dir;

  char name[32];
  std::snprintf(name, sizeof name, "wf-%016llx.sock",
                static_cast<unsigned long long>(fnv1a64(utf8_lossy(data_dir))));

  // The first variable that is set decides; a later one is not consulted
  // when the first gives too long a path.
  std::optional<std::string_view> folder = env_var("XDG_RUNTIME_DIR");
  if (!folder) folder = env_var("TMPDIR");
  if (folder) {
    std::string path = join_path(user_folder(*folder), name);
    if (path.size() <= kMaxSocketPath) return path;
  }
  return join_path(user_folder("/tmp"), name);
}

}  // namespace wf
