// config.json as a user or a damaged disk may leave it: read, and what is
// read is saved and read back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wf::Result<wf::Config> config =
      wf::config_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const std::string written = wf::config_to_json(*config);
  wf::Result<wf::Config> again = wf::config_from_text(written);
  // The maps of the record have no order of their own, so the texts may
  // differ in member order: compare what was read.
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
