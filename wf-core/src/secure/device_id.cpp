#include "secure/device_id.h"

#include "store/helpers.h"

namespace wf {

std::string device_id_from_key(const Key32& public_key) {
  const Digest32 digest = blake2s_256(public_key);
  return base32_id(std::span<const std::uint8_t, 16>(digest.data(), 16));
}

bool is_device_id(std::string_view text) {
  if (text.size() != 26) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int value = -1;
    if (c >= 'a' && c <= 'z') value = c - 'a';
    if (c >= '2' && c <= '7') value = 26 + (c - '2');
    if (value < 0) return false;
    // 128 bits fill 25 characters and 3 bits of the last; its 2 low bits
    // are padding and are zero in every id.
    if (i == 25 && (value & 0x3) != 0) return false;
  }
  return true;
}

}  // namespace wf
