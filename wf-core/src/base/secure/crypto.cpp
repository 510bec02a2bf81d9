/*
 * Wraps OpenSSL's EVP and HMAC calls in functions that return values and one stateful cipher
 * class. The hash and key functions create and free their OpenSSL objects within each call, so no
 * state passes between calls. ChaChaPoly instead keeps one context with its key loaded, and each
 * message supplies a nonce. A failed library call is thrown as std::bad_alloc, except where peer
 * input can cause it: there x25519 returns an Error and open returns false.
 */
#include "secure/crypto.h"

#include <unistd.h>
#include <cassert>
#include <climits>
#include <new>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace wf {

namespace {

// libcrypto fails these calls only when it cannot allocate; treat that as
// the allocator does.
void check_alloc(bool ok) {
  if (!ok) throw std::bad_alloc();
}

const EVP_MD* blake2s() { return EVP_blake2s256(); }

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Pkey private_pkey(const Key32& key) {
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
  check_alloc(p != nullptr);
  return p;
}

// EVP update lengths and HMAC's key length are int, so a larger size must not reach them.
int checked_int(std::size_t n) {
  assert(n <= static_cast<std::size_t>(INT_MAX));
  return static_cast<int>(n);
}

}  // namespace

Digest32 blake2s_256(Bytes data) { return blake2s_256(data, {}); }

Digest32 blake2s_256(Bytes first, Bytes second) {
  Digest32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check_alloc(ctx != nullptr);
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, first.data(), first.size()) == 1 &&
            EVP_DigestUpdate(ctx, second.data(), second.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  // ctx is a raw pointer, so it is freed before check_alloc can throw.
  EVP_MD_CTX_free(ctx);
  check_alloc(ok && len == out.size());
  return out;
}

Digest32 hmac_blake2s(Bytes key, Bytes data) {
  Digest32 out{};
  unsigned int len = 0;
  // HMAC() takes a null data pointer as "use a static buffer" in old
  // releases; give it a valid one for empty input.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* d = data.empty() ? &kEmpty : data.data();
  const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
  check_alloc(HMAC(blake2s(), k, checked_int(key.size()), d, data.size(), out.data(), &len) !=
                  nullptr &&
              len == out.size());
  return out;
}

Result<Key32> x25519(const Key32& private_key, const Key32& public_key) {
  Pkey self = private_pkey(private_key);
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  check_alloc(peer != nullptr);
  PkeyCtx ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
  check_alloc(ctx != nullptr);
  Key32 out{};
  std::size_t len = out.size();
  // Derivation fails when the shared secret is all zeros, which a peer's key can bring about,
  // hence a returned error and not a throw. len goes in as the room in out and comes back as the
  // bytes written.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Error("X25519 failed: low-order public key", ErrorKind::InvalidData);
  }
  return out;
}

Key32 x25519_public_key(const Key32& private_key) {
  Pkey self = private_pkey(private_key);
  Key32 out{};
  std::size_t len = out.size();
  check_alloc(EVP_PKEY_get_raw_public_key(self.get(), out.data(), &len) == 1 && len == out.size());
  return out;
}

Result<Key32> generate_x25519_private_key() {
  Key32 key{};
  if (::getentropy(key.data(), key.size()) != 0) return Error::last_os_error();
  return key;
}

Nonce12 noise_nonce(std::uint64_t counter) {
  Nonce12 n{};
  // Counter 0x0102 gives n[4] = 0x02 and n[5] = 0x01, with the rest zero.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

struct ChaChaPoly::Ctx {
  EVP_CIPHER_CTX* p = nullptr;
  // Freeing null is a no-op, so this also holds when the constructor throws before p is set.
  ~Ctx() { EVP_CIPHER_CTX_free(p); }
};

ChaChaPoly::ChaChaPoly(const Key32& key, Direction direction)
    : ctx_(std::make_unique<Ctx>()), direction_(direction) {
  ctx_->p = EVP_CIPHER_CTX_new();
  check_alloc(ctx_->p != nullptr);
  const int enc = direction == Direction::Seal ? 1 : 0;
  check_alloc(
      EVP_CipherInit_ex(ctx_->p, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, enc) == 1);
}

// Defaulted here because unique_ptr needs the complete Ctx to destroy it. A moved-from object has
// a null ctx_ and must not seal or open.
ChaChaPoly::~ChaChaPoly() = default;
ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;

void ChaChaPoly::seal(const Nonce12& nonce, Bytes ad, Bytes plaintext, std::uint8_t* out) {
  assert(direction_ == Direction::Seal);
  EVP_CIPHER_CTX* c = ctx_->p;
  int len = 0;
  // Null cipher and key keep those set in the constructor; the nonce starts a new message. Nothing
  // here tracks nonces, so the caller must never repeat one under the same key.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // A null output marks the bytes as associated data, which must go in before any plaintext.
  if (ok && !ad.empty())
    ok = EVP_EncryptUpdate(c, nullptr, &len, ad.data(), checked_int(ad.size())) == 1;
  int written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(c, out, &written, plaintext.data(), checked_int(plaintext.size())) == 1;
  }
  if (ok) ok = EVP_EncryptFinal_ex(c, out + written, &len) == 1;
  if (ok) {
    // The tag exists only after Final. For 100 bytes of plaintext it fills out[100] to out[115].
    ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plaintext.size()) == 1;
  }
  check_alloc(ok);
}

bool ChaChaPoly::open(const Nonce12& nonce, Bytes ad, Bytes ciphertext, std::uint8_t* out) {
  assert(direction_ == Direction::Open);
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is a valid length: an empty
  // message with its tag.
  if (ciphertext.size() < kAeadTagSize) return false;
  const std::size_t n = ciphertext.size() - kAeadTagSize;
  EVP_CIPHER_CTX* c = ctx_->p;
  // The context copies the tag, so it is checked in Final however the
  // plaintext overwrites the buffer.
  void* tag = const_cast<std::uint8_t*>(ciphertext.data() + n);
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), checked_int(ad.size())) != 1) {
    return false;
  }
  int written = 0;
  // This writes plaintext before the tag is verified, so out must not be used until Final
  // succeeds.
  if (n > 0 && EVP_DecryptUpdate(c, out, &written, ciphertext.data(), checked_int(n)) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(c, out + written, &len) == 1;
}

}  // namespace wf
