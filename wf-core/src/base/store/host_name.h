// This computer's host name as the system reports it (the node name of
// uname), the one platform query behind the default device names.
#pragma once

#include <string>

namespace wf {

// The raw bytes, not necessarily UTF-8; empty when the system gives none.
std::string host_name();

}  // namespace wf
