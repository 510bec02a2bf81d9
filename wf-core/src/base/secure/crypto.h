// The cryptographic primitives of the secure channel, from OpenSSL's
// libcrypto: BLAKE2s-256 and HMAC over it, X25519, and ChaCha20-Poly1305.
//
// The free functions are stateless and safe for concurrent use. A ChaChaPoly
// object holds one key for one direction: external synchronization required.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/result.h"

namespace wf {

using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kAeadTagSize = 16;

// Unkeyed BLAKE2s with a 32-byte output (RFC 7693).
Digest32 blake2s_256(Bytes data);
// BLAKE2s-256 of the concatenation of two inputs.
Digest32 blake2s_256(Bytes first, Bytes second);
// HMAC (RFC 2104) with BLAKE2s-256, whose block is 64 bytes.
Digest32 hmac_blake2s(Bytes key, Bytes data);

// X25519 (RFC 7748) of a private scalar and a peer's public u-coordinate.
// Fails when the result is all zeros (a low-order public key).
Result<Key32> x25519(const Key32& private_key, const Key32& public_key);
// The public key of an X25519 private key.
Key32 x25519_public_key(const Key32& private_key);
// A new X25519 private key: 32 bytes from the system's random source.
Result<Key32> generate_x25519_private_key();

// ChaCha20-Poly1305 AEAD (RFC 8439) with a key fixed at construction. The
// cipher context is set up once; each message only sets its nonce, so a
// stream of messages costs no allocation and no key schedule.
class ChaChaPoly {
 public:
  enum class Direction { Seal, Open };

  ChaChaPoly(const Key32& key, Direction direction);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // REQUIRES: Direction::Seal; `out` has room for plaintext.size() + 16
  // bytes and is either plaintext.data() or does not overlap it.
  // Writes the ciphertext followed by the tag.
  void seal(const Nonce12& nonce, Bytes ad, Bytes plaintext, std::uint8_t* out);

  // REQUIRES: Direction::Open; `out` has room for ciphertext.size() - 16
  // bytes and is either ciphertext.data() or does not overlap it.
  // `ciphertext` ends with the tag. False when it is shorter than a tag or
  // does not authenticate; `out` then holds no usable bytes.
  bool open(const Nonce12& nonce, Bytes ad, Bytes ciphertext, std::uint8_t* out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  [[maybe_unused]] Direction direction_;  // checked by assertions only
};

// The nonce of a Noise cipher state: four zero bytes, then the counter in
// little-endian order.
Nonce12 noise_nonce(std::uint64_t counter);

}  // namespace wf
