// The JSON reader on any text: it gives a value or an error, never a crash,
// and what it reads survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wf::Result<wf::json::Value> value = wf::json::parse(text);
  if (!value) return 0;
  std::string written = wf::json::to_compact(*value);
  wf::Result<wf::json::Value> again = wf::json::parse(written);
  if (!again || wf::json::to_compact(*again) != written) std::abort();
  return 0;
}
