// Where the service socket lies: in the data folder while the path fits in
// 100 bytes, else under a hashed name in the user's own folder wf-<uid> of
// XDG_RUNTIME_DIR, TMPDIR or /tmp, each taken only when its joined path
// fits.
#include "ipc/socket_path.h"

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoped_env.h"

namespace wf {
namespace {

// An absolute path of `length` bytes.
std::string folder(std::size_t length, char fill) {
  std::string path(length, fill);
  path[0] = '/';
  return path;
}

TEST(SocketPath, FollowsLengthAndEnvironment) {
  const std::string fits = folder(92, 'd');  // wf.sock makes 100 bytes
  const std::string too_long = folder(93, 'd');
  const std::string hashed = "wf-e1fe9ed074318e7e.sock";  // FNV-1a of too_long
  const std::string mine = "wf-" + std::to_string(::getuid()) + "/";
  const std::string fallback = "/tmp/" + mine;
  // With "/", the user's folder and the name, 100 bytes.
  const std::string folder75 = folder(75 - mine.size(), 'r');
  const std::string folder76 = folder(76 - mine.size(), 'r');

  struct Case {
    const char* what;
    std::string data_dir;
    std::optional<std::string> xdg_runtime_dir;
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"exactly 100 bytes in the data folder", fits, "/run/user/1", "/t", fits + "/wf.sock"},
      {"a trailing slash gets no second one", fits + "/", "/run/user/1", "/t", fits + "/wf.sock"},
      {"nothing set: the fallback", too_long, std::nullopt, std::nullopt, fallback + hashed},
      {"XDG_RUNTIME_DIR first", too_long, "/run/user/1000", "/t",
       "/run/user/1000/" + mine + hashed},
      {"XDG_RUNTIME_DIR empty: the working folder", too_long, "", "/t", mine + hashed},
      {"XDG_RUNTIME_DIR at 100 bytes", too_long, folder75, "/t", folder75 + "/" + mine + hashed},
      {"XDG_RUNTIME_DIR too long: not TMPDIR", too_long, folder76, "/t", fallback + hashed},
      {"TMPDIR when XDG_RUNTIME_DIR is unset", too_long, std::nullopt, "/var/tmp/",
       "/var/tmp/" + mine + hashed},
      {"TMPDIR too long", too_long, std::nullopt, folder76, fallback + hashed},
      {"TMPDIR empty: the working folder", too_long, std::nullopt, "", mine + hashed},
      // Hashed as if the stray byte were U+FFFD.
      {"not UTF-8", folder(92, 'd') + "\xFF", std::nullopt, std::nullopt,
       fallback + "wf-fb917acb083cd9bb.sock"},
      {"relative folder", "data", std::nullopt, std::nullopt, "data/wf.sock"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(socket_path(c.data_dir), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace wf
