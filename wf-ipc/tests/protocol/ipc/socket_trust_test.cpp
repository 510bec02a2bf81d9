// Which sockets the client trusts: its user's own socket, in a folder where
// nobody else can swap it, served by a process of the same user.
#include "ipc/socket_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ipc/ipc_client.h"
#include "ipc/scripted_server.h"

namespace wf {
namespace {

TEST(SocketTrust, SocketAndFolderMustBeTheUsers) {
  const uid_t me = ::getuid();
  const auto chmod_dir = [](mode_t mode) {
    return [mode](const std::string& dir) { ASSERT_EQ(::chmod(dir.c_str(), mode), 0); };
  };
  const auto listen_at = [](const char* name) {
    return [name](const std::string& dir) {
      return std::optional<testing::ScriptedServer>(std::in_place, dir + "/" + name);
    };
  };
  // A socket in the user's own folder "real", reached through the link
  // "linked" to it, which then belongs to `owner`.
  const auto in_real = [](const std::string& dir) {
    EXPECT_EQ(::mkdir((dir + "/real").c_str(), 0700), 0);
    return std::optional<testing::ScriptedServer>(std::in_place, dir + "/real/wf.sock");
  };
  const auto linked_by = [](uid_t owner) {
    return [owner](const std::string& dir) {
      const std::string link = dir + "/linked";
      ASSERT_EQ(::symlink("real", link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
    };
  };
  struct Case {
    const char* what;
    bool needs_root;  // to give a file to another user
    uid_t uid;        // the user the socket must belong to
    // What lies in the folder: a listening socket, or nothing.
    std::function<std::optional<testing::ScriptedServer>(const std::string& dir)> make;
    std::function<void(const std::string& dir)> change;
    bool trusted;
    const char* through = "";  // the socket is checked in this folder of `dir`
  };
  const auto none = [](const std::string&) { return std::optional<testing::ScriptedServer>(); };
  const auto unchanged = [](const std::string&) {};
  const Case cases[] = {
      {"own folder", false, me, listen_at("wf.sock"), unchanged, true},
      {"folder others may read", false, me, listen_at("wf.sock"), chmod_dir(0755), true},
      {"folder others may write", false, me, listen_at("wf.sock"), chmod_dir(0707), false},
      {"folder its group may write", false, me, listen_at("wf.sock"), chmod_dir(0770), false},
      // Others may add entries, but not remove or rename this user's.
      {"shared folder with the sticky bit", false, me, listen_at("wf.sock"), chmod_dir(01777),
       true},
      {"socket of another user", false, me + 1, listen_at("wf.sock"), unchanged, false},
      {"folder of another user", true, me, listen_at("wf.sock"),
       [](const std::string& dir) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); }, false},
      {"a file, not a socket", false, me, none,
       [](const std::string& dir) {
         const platform::UniqueFd made(
             ::open((dir + "/wf.sock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
       },
       false},
      {"a link to the user's socket", false, me, listen_at("real.sock"),
       [](const std::string& dir) {
         ASSERT_EQ(::symlink("real.sock", (dir + "/wf.sock").c_str()), 0);
       },
       false},
      // A link to the folder is judged by its owner, who may point it
      // elsewhere at any time, then by where it leads.
      {"the user's link to the user's folder", false, me, in_real, linked_by(me), true, "/linked"},
      {"another user's link to the user's folder", true, me, in_real, linked_by(65534), false,
       "/linked"},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    testing::SocketDir dir;
    std::optional<testing::ScriptedServer> server = c.make(dir.path());
    c.change(dir.path());
    Status checked = check_socket_owner(dir.path() + c.through + "/wf.sock", c.uid);
    EXPECT_EQ(checked.ok(), c.trusted) << c.what;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message(), kServiceNotRunning) << c.what;
    }
    ::chmod(dir.path().c_str(), 0700);  // so that it can be cleaned up
  }
}

TEST(SocketTrust, MissingSocketGivesTheSystemsError) {
  testing::SocketDir dir;
  Status checked = check_socket_owner(dir.path() + "/wf.sock", ::getuid());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "No such file or directory (os error 2)");
}

TEST(SocketTrust, PeerMustRunAsTheUser) {
  testing::SocketPair pair;
  Result<uid_t> peer = peer_uid(pair.fds[0].get());
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ(*peer, ::getuid());
  EXPECT_TRUE(check_peer(pair.fds[0].get(), ::getuid()).ok());
  Status other = check_peer(pair.fds[0].get(), ::getuid() + 1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), kServiceNotRunning);
}

TEST(SocketTrust, ParentFolder) {
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"wf-0123456789abcdef.sock", "."},
      {"/wf.sock", "/"},
      {"/tmp/wf-1000/wf-0123456789abcdef.sock", "/tmp/wf-1000"},
      {"data/wf.sock", "data"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_folder(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace wf
