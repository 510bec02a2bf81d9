// A pairing link as a scanned code or a pasted text may carry it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "node/pairing_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)wf::parse_pairing_link(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
