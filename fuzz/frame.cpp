// A peer's frame text: frame_from_json gives a frame or an error, and a
// frame it accepts is written back to a text it reads as the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "secure/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wf::Result<wf::Frame> frame = wf::frame_from_json(text);
  if (!frame) return 0;
  const std::string written = wf::frame_to_json(*frame);
  wf::Result<wf::Frame> again = wf::frame_from_json(written);
  if (!again || wf::frame_to_json(*again) != written) std::abort();
  return 0;
}
