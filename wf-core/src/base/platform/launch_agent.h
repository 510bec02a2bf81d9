// Starting the service program at login, in each system's own way. macOS:
// a property list for launchd in the user's "Library/LaunchAgents" folder
// (the launch agent). Linux: a systemd user unit in the user's systemd
// folder, enabled by a link to it from default.target.wants, which is all
// that enabling a unit amounts to. Either way the file alone does it: no
// launchctl or systemctl runs, and the system reads the file at the next
// login.
//
// The text builders are pure and exist on both systems (the tests check
// both forms anywhere); the file functions act on this system's form. Safe
// to call from any thread, as long as nothing changes the environment at
// the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace wf::platform {

// The launch agent's label. On Linux it is also the unit's file name, as it
// ends in ".service" and so names a service unit as it stands.
inline constexpr std::string_view kLaunchAgentLabel = "net.wobblefern.service";

// `path` as the text of a property-list string: ill-formed UTF-8 replaced
// by U+FFFD, then "&", "<", ">" and the double quote as entities, the
// ampersand first so that the later entities keep theirs.
std::string escape_plist_text(std::string_view path);

// The property list that has launchd run `program` at login under `label`
// (which is written unescaped): ten lines, each ending with "\n".
std::string launch_agent_plist(std::string_view label, std::string_view program);

// `path` as the one word of a systemd command line that systemd reads back
// as exactly these bytes: in double quotes, with "\" and the double quote
// escaped by a backslash, "%" doubled (systemd expands "%" specifiers even
// in quotes), and control bytes and bytes that are not UTF-8 as "\xNN".
// A "$" stays as it is: systemd never substitutes variables in the
// program's path, and "$$" there would name another file.
std::string systemd_exec_word(std::string_view path);

// The systemd user unit that starts `program` at login.
std::string systemd_unit_text(std::string_view program);

// The file that starts the service at login. macOS: the home folder joined
// with "Library/LaunchAgents" and "net.wobblefern.service.plist". Linux:
// "systemd/user/net.wobblefern.service" in $XDG_CONFIG_HOME when it is set
// to an absolute path, else in the home folder's ".config". Nothing when
// that needs a home folder and there is none.
std::optional<std::string> launch_agent_path();

// Whether launch_agent_path() exists (as any kind of file, through
// symbolic links); false without a home folder or on any error.
bool launch_agent_installed();

// install true: creates the file's folder and those missing above it (mode
// 0777 before the umask) and writes this system's text for `program` to the
// file, replacing its whole content in place; on Linux it then links the
// unit from default.target.wants beside it, replacing an older link.
// install false: removes the file, and on Linux the link; one that does
// not exist is not an error. Errors: "no home directory" when there is no
// path, else the file system's error.
Status set_launch_agent(bool install, std::string_view program = {});

}  // namespace wf::platform
