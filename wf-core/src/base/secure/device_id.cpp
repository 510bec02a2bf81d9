/*
 * Hashes the public key and renders 128 digest bits as 26 five-bit characters.
 */
#include "secure/device_id.h"

#include "store/ids_and_text.h"

namespace wf {

std::string device_id_from_key(const Key32& public_key) {
  const Digest32 digest = blake2s_256(public_key);
  return base32_id(std::span<const std::uint8_t, 16>(digest.data(), 16));
}

}  // namespace wf
