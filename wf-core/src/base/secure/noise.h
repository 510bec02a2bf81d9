// The Noise protocol as the peer channel uses it: the handshake pattern XX
// with X25519, ChaCha20-Poly1305 and BLAKE2s
// ("Noise_XX_25519_ChaChaPoly_BLAKE2s"), and a transport mode in which the
// caller passes the nonce with every message, so that the two directions of
// a connection need no shared counter.
//
// Failures are errors of kind invalid data whose message is a short
// description ("decryption failed", "message too short", ...); the channel
// wraps them as "noise: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "secure/crypto.h"
#include "util/result.h"

namespace wf {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
// The largest Noise message, handshake or transport.
inline constexpr std::size_t kNoiseMaxMessage = 65535;
// The largest plaintext of one transport message.
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kAeadTagSize;

// The two keys of a finished handshake, as this side uses them.
struct TransportKeys {
  Key32 send;
  Key32 recv;
};

// One side of an XX handshake. The initiator writes messages 1 and 3, the
// responder message 2; the caller alternates write_message and
// read_message by is_write_turn() until is_finished().
// External synchronization required.
class HandshakeState {
 public:
  struct Options {
    bool initiator = false;
    Key32 static_private{};
    Bytes prologue;
    // A fixed ephemeral key instead of a fresh random one, so that known
    // vectors can be reproduced. Never set outside tests.
    std::optional<Key32> ephemeral_private;
  };

  explicit HandshakeState(const Options& options);
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  bool is_finished() const { return step_ == 3; }
  bool is_write_turn() const { return !is_finished() && ((step_ % 2 == 0) == initiator_); }

  // Writes the next handshake message carrying `payload` into `out`; gives
  // its length. REQUIRES: is_write_turn().
  Result<std::size_t> write_message(Bytes payload, std::span<std::uint8_t> out);
  // Reads the peer's next handshake message; its payload goes to
  // `payload_out` and its length is given. REQUIRES: !is_write_turn() and
  // !is_finished().
  Result<std::size_t> read_message(Bytes message, std::span<std::uint8_t> payload_out);

  // The peer's static public key, once its message carried it.
  const std::optional<Key32>& remote_static() const { return remote_static_; }
  const Digest32& handshake_hash() const { return h_; }
  // The transport keys. REQUIRES: is_finished().
  TransportKeys split() const;

 private:
  enum class Token { E, S, EE, ES, SE };
  // The tokens of the message at `step`.
  static std::span<const Token> tokens_of(int step);

  struct Cipher {
    bool has_key = false;
    Key32 k{};
    std::uint64_t n = 0;
  };

  void mix_hash(Bytes data);
  void mix_key(Bytes input_key_material);
  Status mix_dh(const Key32& private_key, const Key32& public_key);
  // The Diffie-Hellman tokens ee, es and se.
  Status mix_dh_token(Token t);
  // EncryptAndHash / DecryptAndHash of the Noise framework.
  Result<std::size_t> encrypt_and_hash(Bytes plaintext, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_and_hash(Bytes ciphertext, std::span<std::uint8_t> out);

  bool initiator_;
  int step_ = 0;  // handshake messages done: 0 to 3
  Key32 s_private_;
  Key32 s_public_;
  std::optional<Key32> e_private_;
  Key32 e_public_{};
  std::optional<Key32> remote_static_;
  Key32 remote_ephemeral_{};
  Digest32 ck_{};
  Digest32 h_{};
  Cipher cipher_;
};

// One direction of a transport: a key and the AEAD set up once. The nonce
// is the caller's message counter; 2^64 - 1 is reserved and refused.
// External synchronization required.
class TransportCipher {
 public:
  TransportCipher(const Key32& key, ChaChaPoly::Direction direction) : aead_(key, direction) {}

  // Seals `plaintext` (at most kNoiseMaxPlaintext bytes) into `out`, which
  // may be plaintext.data(); gives the ciphertext length (+16).
  Result<std::size_t> encrypt(std::uint64_t nonce, Bytes plaintext, std::uint8_t* out);
  // Opens `ciphertext` into `out`, which may be ciphertext.data(); gives
  // the plaintext length.
  Result<std::size_t> decrypt(std::uint64_t nonce, Bytes ciphertext, std::uint8_t* out);

 private:
  ChaChaPoly aead_;
};

}  // namespace wf
