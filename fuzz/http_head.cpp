// The head of a request a browser (or anyone) sends to the upload server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wf::parse_request_head(text);
  (void)wf::parse_content_length(text);
  return 0;
}
