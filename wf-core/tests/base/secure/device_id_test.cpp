#include "secure/device_id.h"

#include <gtest/gtest.h>

#include "store/ids_and_text.h"

namespace wf {
namespace {

TEST(DeviceId, IsBase32OfTheFirstHalfOfTheKeysBlake2sDigest) {
  // Expected texts computed independently: the first 16 bytes of
  // hashlib.blake2s(key) in lower-case unpadded base32.
  struct Case {
    const char* public_key_hex;
    const char* device_id;
  };
  const Case cases[] = {
      {"8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "cvwdfhe4vhpkpvon2lcolq5sl4"},
      {"de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "acfoihcqeqymuacb2qur52s4em"},
  };
  for (const Case& c : cases) {
    Key32 key{};
    const auto bytes = hex_decode(c.public_key_hex).value();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    EXPECT_EQ(device_id_from_key(key), c.device_id);
  }
}

}  // namespace
}  // namespace wf
