// A line a service client sends: read as a request with its id or refused
// with an error; an accepted request is written back to the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wf::Result<wf::RequestLine> line =
      wf::request_line_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!line) return 0;
  std::string written;
  wf::append_request_line(written, line->id, line->req);
  if (written.empty() || written.back() != '\n') std::abort();
  written.pop_back();
  wf::Result<wf::RequestLine> again = wf::request_line_from_json(written);
  if (!again) std::abort();
  std::string rewritten;
  wf::append_request_line(rewritten, again->id, again->req);
  rewritten.pop_back();
  if (rewritten != written) std::abort();
  return 0;
}
