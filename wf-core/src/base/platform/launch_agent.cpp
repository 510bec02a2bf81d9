/*
 * Installs or removes the per-user file that starts a program at login, and builds that file's
 * text. kLaunchd picks the form: set_launch_agent() gets the location from launch_agent_path(),
 * then writes either a property list or a systemd unit, and the unit also needs a link to take
 * effect. The program's path goes through the escaping that its format needs before it is placed
 * in the text. No state is kept between calls; whether the agent is installed is read from the
 * file system each time.
 */
#include "platform/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/unique_fd.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "util/utf8.h"

namespace wf::platform {

namespace {

// Which form this system uses. Both forms are compiled everywhere, so that
// neither breaks unseen on the other system.
#if defined(__APPLE__)
constexpr bool kLaunchd = true;
#else
constexpr bool kLaunchd = false;
#endif

// The systemd folder that enables a unit for every login session.
constexpr std::string_view kWantsFolder = "default.target.wants";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. Replacing "&" with "&amp;" would otherwise find
  // its own ampersand again and never finish.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void append_hex_escape(std::string& out, unsigned char byte) {
  // Holds the backslash, the "x", two hex digits and the terminating NUL.
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  out += escaped;
}

// The folder that holds the user's own systemd units.
std::optional<std::string> systemd_user_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG base directory rules require, and the home folder is
  // used instead.
  if (config != nullptr && config[0] == '/') return join_path(config, "systemd/user");
  auto home = home_dir();
  if (!home) return std::nullopt;
  return join_path(*home, ".config/systemd/user");
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

Status remove_if_present(const std::string& path) {
  // A file that is already gone counts as removed, so uninstalling twice succeeds, and so does a
  // first install with no older link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::last_os_error();
  return ok_status();
}

// Replaces the whole content of `path` in place, as the system's own tools
// do with these files.
Status write_whole_file(const std::string& path, std::string_view text) {
  WF_TRY_ASSIGN(const int fd, open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  const UniqueFd owned(fd);
  return write_all(fd, text);
}

// The link that enables the unit at `unit_path`, beside it.
std::string wants_link_for(const std::string& unit_path) {
  // For a unit at "/h/systemd/user/net.wobblefern.service" this gives
  // "/h/systemd/user/default.target.wants/net.wobblefern.service".
  return join_path(join_path(folder_of(unit_path), kWantsFolder), kLaunchAgentLabel);
}

Status enable_unit(const std::string& unit_path) {
  const std::string link = wants_link_for(unit_path);
  WF_TRY(create_dir_all(folder_of(link), 0777));
  // symlink() fails with EEXIST rather than replace an entry, so an older link has to go first.
  WF_TRY(remove_if_present(link));
  if (::symlink(unit_path.c_str(), link.c_str()) != 0) return Error::last_os_error();
  return ok_status();
}

}  // namespace

std::string escape_plist_text(std::string_view path) {
  std::string text = utf8_lossy(path);
  replace_all(text, "&", "&amp;");
  replace_all(text, "<", "&lt;");
  replace_all(text, ">", "&gt;");
  replace_all(text, "\"", "&quot;");
  return text;
}

std::string launch_agent_plist(std::string_view label, std::string_view program) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  text += "  <key>Label</key><string>" + std::string(label) + "</string>\n";
  // The program is the only element of the array, so spaces in its path don't split it into
  // arguments.
  text += "  <key>ProgramArguments</key><array><string>" + escape_plist_text(program) +
          "</string></array>\n";
  text +=
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>ProcessType</key><string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n";
  return text;
}

std::string systemd_exec_word(std::string_view path) {
  std::string out = "\"";
  for (std::size_t at = 0; at < path.size();) {
    // Valid stretches are copied character by character, and a length of zero means the byte at
    // this position is ill-formed. With "a", 0xFF, "b" the loop copies "a", writes "\xff" and goes
    // on with "b".
    const std::size_t valid = valid_utf8_prefix(path.substr(at));
    if (valid == 0) {
      append_hex_escape(out, static_cast<unsigned char>(path[at++]));
      continue;
    }
    for (const char c : path.substr(at, valid)) {
      // Bytes of multi-byte characters are 0x80 and above, which a signed char would hold as
      // negative and the test for control bytes would then catch.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\\' || c == '"') {
        out += '\\';
        out += c;
      } else if (c == '%') {
        out += "%%";
      } else if (byte < 0x20 || byte == 0x7f) {
        append_hex_escape(out, byte);
      } else {
        out += c;
      }
    }
    at += valid;
  }
  out += '"';
  return out;
}

std::string systemd_unit_text(std::string_view program) {
  // WantedBy names the target whose ".wants" folder holds the link that enable_unit() makes, so
  // the two must change together.
  return "[Unit]\n"
         "Description=Wobblefern service\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         systemd_exec_word(program) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::string> launch_agent_path() {
  if (kLaunchd) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return join_path(join_path(*home, "Library/LaunchAgents"),
                     std::string(kLaunchAgentLabel) + ".plist");
  }
  auto folder = systemd_user_folder();
  if (!folder) return std::nullopt;
  return join_path(*folder, kLaunchAgentLabel);
}

bool launch_agent_installed() {
  auto path = launch_agent_path();
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0;
}

Status set_launch_agent(bool install, std::string_view program) {
  auto path = launch_agent_path();
  if (!path) return Error("no home directory", ErrorKind::NotFound);
  if (!install) {
    // The link first: a unit left behind without it starts nothing.
    if (!kLaunchd) WF_TRY(remove_if_present(wants_link_for(*path)));
    return remove_if_present(*path);
  }
  WF_TRY(create_dir_all(folder_of(*path), 0777));
  if (kLaunchd) return write_whole_file(*path, launch_agent_plist(kLaunchAgentLabel, program));
  // The unit is written before it is linked, so a failed write returns without enabling anything.
  WF_TRY(write_whole_file(*path, systemd_unit_text(program)));
  return enable_unit(*path);
}

}  // namespace wf::platform
