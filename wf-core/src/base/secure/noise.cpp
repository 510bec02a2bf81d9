/*
 * Runs the XX handshake as a walk over token lists, then seals and opens transport messages.
 * write_message and read_message follow the same tokens for a step, so both sides feed the same
 * bytes into h_ and the same secrets into ck_. Each key exchange replaces the cipher key, and h_
 * is the associated data of the handshake's sealed parts. After three messages split derives two
 * keys from ck_ for the transport, whose cipher keeps no counter of its own.
 */
#include "secure/noise.h"

#include <cstring>
#include <limits>

#include <openssl/crypto.h>

namespace wf {

namespace {

constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();

Error noise_error(const char* what) { return Error(what, ErrorKind::InvalidData); }

Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// HKDF of the Noise framework with two outputs.
std::pair<Digest32, Digest32> hkdf2(const Digest32& chaining_key, Bytes input_key_material) {
  const Digest32 temp = hmac_blake2s(chaining_key, input_key_material);
  const std::uint8_t one = 0x01;
  const Digest32 out1 = hmac_blake2s(temp, Bytes(&one, 1));
  // The 32 bytes of the first output, then the counter byte 2: the second output is chained to the
  // first.
  std::uint8_t second_input[33];
  std::memcpy(second_input, out1.data(), out1.size());
  second_input[32] = 0x02;
  const Digest32 out2 = hmac_blake2s(temp, second_input);
  return {out1, out2};
}

}  // namespace

// The tokens of XX, message by message:
//   -> e
//   <- e, ee, s, es
//   -> s, se
std::span<const HandshakeState::Token> HandshakeState::tokens_of(int step) {
  static constexpr Token kFirst[] = {Token::E};
  static constexpr Token kSecond[] = {Token::E, Token::EE, Token::S, Token::ES};
  static constexpr Token kThird[] = {Token::S, Token::SE};
  switch (step) {
    case 0: return kFirst;
    case 1: return kSecond;
    // Step 2; both callers turn away a finished handshake before asking.
    default: return kThird;
  }
}

HandshakeState::HandshakeState(const Options& options)
    : initiator_(options.initiator),
      s_private_(options.static_private),
      s_public_(x25519_public_key(options.static_private)),
      e_private_(options.ephemeral_private) {
  // The protocol name is longer than the hash, so it is hashed.
  h_ = blake2s_256(bytes_of(kNoiseProtocolName));
  ck_ = h_;
  // Mixed in even when empty. If the two sides pass different prologues, their h_ differ and the
  // first sealed part, the static key in message 2, fails to decrypt.
  mix_hash(options.prologue);
}

HandshakeState::~HandshakeState() {
  // A plain memset could be optimised away here, as the members are not read again.
  OPENSSL_cleanse(s_private_.data(), s_private_.size());
  if (e_private_) OPENSSL_cleanse(e_private_->data(), e_private_->size());
  OPENSSL_cleanse(ck_.data(), ck_.size());
  OPENSSL_cleanse(cipher_.k.data(), cipher_.k.size());
}

void HandshakeState::mix_hash(Bytes data) { h_ = blake2s_256(h_, data); }

void HandshakeState::mix_key(Bytes input_key_material) {
  auto [ck, k] = hkdf2(ck_, input_key_material);
  ck_ = ck;
  // A new key restarts the nonce at 0. In message 2 the static key is sealed at 0 under the ee key
  // and the payload at 0 under the es key; message 3 then seals its static key at 1 under that es
  // key.
  cipher_ = Cipher{true, k, 0};
}

Status HandshakeState::mix_dh(const Key32& private_key, const Key32& public_key) {
  auto shared = x25519(private_key, public_key);
  if (!shared) return noise_error("key exchange failed");
  mix_key(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return {};
}

Status HandshakeState::mix_dh_token(Token t) {
  // The first letter names the initiator's key, the second the
  // responder's (e ephemeral, s static); each side brings its private half
  // and the peer's public one.
  switch (t) {
    case Token::EE: return mix_dh(*e_private_, remote_ephemeral_);
    // The side that needs remote_static_ has it by now: s comes before es in message 2, which the
    // initiator reads, and before se in message 3, which the responder reads.
    case Token::ES:
      return initiator_ ? mix_dh(*e_private_, *remote_static_)
                        : mix_dh(s_private_, remote_ephemeral_);
    case Token::SE:
      return initiator_ ? mix_dh(s_private_, remote_ephemeral_)
                        : mix_dh(*e_private_, *remote_static_);
    default: return {};
  }
}

Result<std::size_t> HandshakeState::encrypt_and_hash(Bytes plaintext, std::span<std::uint8_t> out) {
  const std::size_t n = plaintext.size() + (cipher_.has_key ? kAeadTagSize : 0);
  if (n > out.size()) return noise_error("message too long");
  if (!cipher_.has_key) {
    // No key exists before the first exchange, so the payload of message 1 travels in the clear,
    // yet still enters h_ below.
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
  } else {
    if (cipher_.n == kReservedNonce) return noise_error("nonce exhausted");
    ChaChaPoly(cipher_.k, ChaChaPoly::Direction::Seal)
        .seal(noise_nonce(cipher_.n), h_, plaintext, out.data());
    ++cipher_.n;
  }
  // Hashes the bytes as sent, tag included, and only after sealing, which needs the h_ from before
  // this part.
  mix_hash(out.first(n));
  return n;
}

Result<std::size_t> HandshakeState::decrypt_and_hash(Bytes ciphertext,
                                                     std::span<std::uint8_t> out) {
  if (!cipher_.has_key) {
    if (ciphertext.size() > out.size()) return noise_error("message too long");
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    mix_hash(ciphertext);
    return ciphertext.size();
  }
  if (ciphertext.size() < kAeadTagSize) return noise_error("message too short");
  const std::size_t n = ciphertext.size() - kAeadTagSize;
  if (n > out.size()) return noise_error("message too long");
  if (cipher_.n == kReservedNonce) return noise_error("nonce exhausted");
  // The ciphertext enters the hash after decryption: keep the hash input
  // before `out` may overwrite it.
  const Digest32 next_h = blake2s_256(h_, ciphertext);
  // Opens with the h_ from before this ciphertext, as the sender sealed it; on failure the nonce
  // and the hash stay unchanged.
  if (!ChaChaPoly(cipher_.k, ChaChaPoly::Direction::Open)
           .open(noise_nonce(cipher_.n), h_, ciphertext, out.data())) {
    return noise_error("decryption failed");
  }
  ++cipher_.n;
  h_ = next_h;
  return n;
}

// With empty payloads the three messages take 32, 96 and 64 bytes: an ephemeral key is 32, a
// sealed static key 48, and an empty payload 16 once there is a key. An error midway leaves step_
// alone while h_, ck_ and the cipher may have advanced, so the handshake cannot be resumed after
// one.
Result<std::size_t> HandshakeState::write_message(Bytes payload, std::span<std::uint8_t> out) {
  if (!is_write_turn()) return noise_error("not this side's turn to write");
  std::size_t pos = 0;
  for (Token t : tokens_of(step_)) {
    switch (t) {
      case Token::E: {
        if (!e_private_) {
          auto fresh = generate_x25519_private_key();
          if (!fresh) return fresh.error();
          e_private_ = *fresh;
        }
        e_public_ = x25519_public_key(*e_private_);
        if (out.size() - pos < e_public_.size()) return noise_error("message too long");
        std::memcpy(out.data() + pos, e_public_.data(), e_public_.size());
        pos += e_public_.size();
        mix_hash(e_public_);
        break;
      }
      case Token::S: {
        WF_TRY_ASSIGN(std::size_t n, encrypt_and_hash(s_public_, out.subspan(pos)));
        pos += n;
        break;
      }
      default: WF_TRY(mix_dh_token(t)); break;
    }
  }
  WF_TRY_ASSIGN(std::size_t n, encrypt_and_hash(payload, out.subspan(pos)));
  ++step_;
  return pos + n;
}

Result<std::size_t> HandshakeState::read_message(Bytes message,
                                                 std::span<std::uint8_t> payload_out) {
  // is_write_turn() is also false once finished, so that case needs its own check.
  if (is_finished() || is_write_turn()) return noise_error("not this side's turn to read");
  std::size_t pos = 0;
  for (Token t : tokens_of(step_)) {
    switch (t) {
      case Token::E:
        if (message.size() - pos < remote_ephemeral_.size())
          return noise_error("message too short");
        std::memcpy(remote_ephemeral_.data(), message.data() + pos, remote_ephemeral_.size());
        pos += remote_ephemeral_.size();
        mix_hash(remote_ephemeral_);
        break;
      case Token::S: {
        const std::size_t n = 32 + (cipher_.has_key ? kAeadTagSize : 0);
        if (message.size() - pos < n) return noise_error("message too short");
        // Decrypted into a local first, so that remote_static_ is set only once the tag has been
        // verified.
        Key32 key{};
        WF_TRY(decrypt_and_hash(message.subspan(pos, n), key));
        remote_static_ = key;
        pos += n;
        break;
      }
      default: WF_TRY(mix_dh_token(t)); break;
    }
  }
  WF_TRY_ASSIGN(std::size_t n, decrypt_and_hash(message.subspan(pos), payload_out));
  ++step_;
  return n;
}

// Reads ck_ without changing it, so repeated calls give the same keys. The swap makes one side's
// send key the other's recv key.
TransportKeys HandshakeState::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  // k1 protects what the initiator sends, k2 what the responder sends.
  return initiator_ ? TransportKeys{k1, k2} : TransportKeys{k2, k1};
}

Result<std::size_t> TransportCipher::encrypt(std::uint64_t nonce, Bytes plaintext,
                                             std::uint8_t* out) {
  if (plaintext.size() > kNoiseMaxPlaintext) return noise_error("message too long");
  if (nonce == kReservedNonce) return noise_error("nonce exhausted");
  // Nothing but the nonce orders the messages, so the caller must not repeat one under this key;
  // `out` needs 16 bytes beyond the plaintext.
  aead_.seal(noise_nonce(nonce), {}, plaintext, out);
  return plaintext.size() + kAeadTagSize;
}

Result<std::size_t> TransportCipher::decrypt(std::uint64_t nonce, Bytes ciphertext,
                                             std::uint8_t* out) {
  if (ciphertext.size() < kAeadTagSize) return noise_error("message too short");
  if (nonce == kReservedNonce) return noise_error("nonce exhausted");
  if (!aead_.open(noise_nonce(nonce), {}, ciphertext, out)) return noise_error("decryption failed");
  return ciphertext.size() - kAeadTagSize;
}

}  // namespace wf
