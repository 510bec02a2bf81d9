// The bytes a terminal sends: keys, escape sequences and pastes, fed to the
// decoder in two reads cut where the first input byte says, then the pause
// that ends a lone Esc.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tui/term/input_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0], bytes.size());
  wf::term::InputDecoder decoder;
  std::vector<wf::term::TerminalEvent> events;
  decoder.feed(bytes.substr(0, cut), events);
  decoder.feed(bytes.substr(cut), events);
  decoder.flush(events);
  return 0;
}
