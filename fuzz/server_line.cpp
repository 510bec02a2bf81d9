// A line the service sends to a front end: read as one of its shapes or
// refused; an accepted message is written back to a line read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/server_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wf::Result<wf::ServerMsg> msg =
      wf::server_msg_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  std::string written;
  wf::append_server_line(written, *msg);
  if (written.empty() || written.back() != '\n') std::abort();
  written.pop_back();
  wf::Result<wf::ServerMsg> again = wf::server_msg_from_json(written);
  if (!again) std::abort();
  std::string rewritten;
  wf::append_server_line(rewritten, *again);
  rewritten.pop_back();
  if (rewritten != written) std::abort();
  return 0;
}
