// One line of a conversation's history file, as a damaged or edited file
// may hold it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/chat_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)wf::read_chat_line(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
