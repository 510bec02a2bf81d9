/*
 * Asks uname for the node name, giving empty text on failure.
 */
#include "store/host_name.h"

#include <sys/utsname.h>

namespace wf {

std::string host_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

}  // namespace wf
