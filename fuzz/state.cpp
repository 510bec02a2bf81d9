// state.json as a damaged disk or an edit may leave it: read, and what is
// read is saved and read back to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wf::Result<wf::State> state =
      wf::state_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  const std::string written = wf::state_to_json(*state);
  wf::Result<wf::State> again = wf::state_from_text(written);
  // The maps of the record have no order of their own, so the texts may
  // differ in member order: compare what was read.
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
